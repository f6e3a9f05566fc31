// A WebSocket client of the corvane-client metrics feed, built on the `ws` package (an
// implementation independent of the program's): connects to the URL, keeps every text it
// receives for the given number of milliseconds, parses each with JSON.parse and prints one
// JSON summary line: {"connected":bool,"messages":n,"parsed":n,"first_at_ms":t,
// "span_ms":t,"last":<the last message parsed>,"error":"..."}.
//
//   node ws_feed_client.mjs ws://127.0.0.1:8765/ 2000
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const WebSocket = require('ws');

const [url, forMsText] = process.argv.slice(2);
const forMs = Number(forMsText ?? 2000);
const out = { connected: false, messages: 0, parsed: 0, first_at_ms: null, span_ms: 0, last: null, error: '' };
const start = Date.now();
let firstAt = null;
let lastAt = null;

const ws = new WebSocket(url);
const done = () => {
  out.span_ms = firstAt === null ? 0 : lastAt - firstAt;
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
};
ws.on('open', () => {
  out.connected = true;
  setTimeout(() => ws.close(), forMs);
});
ws.on('message', (data, isBinary) => {
  const now = Date.now();
  if (firstAt === null) {
    firstAt = now;
    out.first_at_ms = now - start;
  }
  lastAt = now;
  out.messages += 1;
  if (isBinary) return;
  try {
    out.last = JSON.parse(data.toString('utf8'));
    out.parsed += 1;
  } catch (e) {
    out.error = String(e);
  }
});
ws.on('error', (e) => {
  out.error = String(e);
});
ws.on('close', done);
setTimeout(done, forMs + 5000);
