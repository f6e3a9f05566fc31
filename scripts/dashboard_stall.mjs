// Slow and stalled WebSocket clients of the dashboard feed: starts corvane-server with a live
// session (three test peers), opens STALLED WebSocket connections that complete the handshake
// and then never read, keeps them for SECONDS, and meanwhile counts what one normal client
// receives. Prints the server's RSS before and after, and the reader's share of the ticks.
// The stalled clients are held by a small Python helper that gives each socket a small
// receive buffer before it connects: a client that never reads then stalls the server's
// writes within a few messages, as a stuck browser does once its buffers are full (with the
// kernel's default buffers a "stalled" client keeps taking the feed for about a minute).
//   node scripts/dashboard_stall.mjs <corvane-server> <corvane_session_feed> [STALLED] [SECONDS]
// Exits 1 when the reader missed updates or the server's memory grew past the bound.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [serverBin, feedBin] = process.argv.slice(2, 4).map((p) => p && path.resolve(p));
const STALLED = Number(process.argv[4] || 200);
const SECONDS = Number(process.argv[5] || 60);
const INTERVAL_MS = 10;           // a fast feed fills the stalled sockets quickly
const RSS_GROWTH_BOUND_MB = 64;   // unbounded queues would grow by gigabytes here
if (!serverBin || !feedBin) {
  console.error('usage: node dashboard_stall.mjs <corvane-server> <corvane_session_feed> [stalled] [seconds]');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-stall-'));
const children = [];

async function freePort(kind) {
  return new Promise((resolve) => {
    if (kind === 'udp') {
      const s = dgram.createSocket('udp4');
      s.bind(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    } else {
      const s = net.createServer();
      s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    }
  });
}

function rssMb(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) / 1024 : NaN;
}

// A WebSocket client on a raw socket that counts the text frames after the 101.
function wsConnect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    let head = Buffer.alloc(0);
    const client = { sock, frames: 0, bytes: 0, buf: Buffer.alloc(0), closed: false };
    sock.on('error', () => {});
    sock.on('close', () => { client.closed = true; });
    sock.once('connect', () => {
      sock.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      sock.off('data', onData);
      if (!head.slice(0, 12).toString().includes('101')) return reject(new Error(head.toString()));
      client.buf = head.slice(end + 4);
      sock.on('data', (more) => {
        client.buf = Buffer.concat([client.buf, more]);
        // Count complete server frames (unmasked): 2-byte header, 16- or 64-bit lengths.
        for (;;) {
          const b = client.buf;
          if (b.length < 2) break;
          let len = b[1] & 0x7f;
          let off = 2;
          if (len === 126) { if (b.length < 4) break; len = b.readUInt16BE(2); off = 4; }
          else if (len === 127) { if (b.length < 10) break; len = Number(b.readBigUInt64BE(2)); off = 10; }
          if (b.length < off + len) break;
          if ((b[0] & 0x0f) === 1) { client.frames++; client.bytes += len; }
          // The server pings a quiet client and drops one that never answers, as a browser does.
          if ((b[0] & 0x0f) === 9) {
            const mask = crypto.randomBytes(4);
            const pong = Buffer.from(b.slice(off, off + len).map((x, i) => x ^ mask[i % 4]));
            sock.write(Buffer.concat([Buffer.from([0x8a, 0x80 | len]), mask, pong]));
          }
          client.buf = b.slice(off + len);
        }
      });
      resolve(client);
    };
    sock.on('data', onData);
  });
}

// Opens `count` WebSocket connections that never read, each with a 4 KiB receive buffer.
// They come from loopback addresses of their own, 16 to an address, since the server lets
// one address hold only a share of the feed. end() tells which of them the server closed
// meanwhile.
const stallHelper = `
import socket, sys, os, base64
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = []
for i in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.%d.%d" % (1 + i // 16 // 250, 1 + i // 16 % 250), 0))
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
               "Sec-WebSocket-Key: " + key + "\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n").encode())
    head = b""
    while b"\\r\\n\\r\\n" not in head:
        d = s.recv(1)
        if not d: sys.exit("closed during the handshake")
        head += d
    if b" 101 " not in head.split(b"\\r\\n")[0]: sys.exit("refused: " + head.decode(errors="replace"))
    socks.append(s)
print("ready", flush=True)
sys.stdin.readline()
closed = 0
for s in socks:
    s.setblocking(False)
    try:
        while True:
            d = s.recv(65536)
            if not d:
                closed += 1
                break
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(closed, flush=True)
`;

async function stallClients(port, count) {
  const py = spawn('python3', ['-c', stallHelper, String(port), String(count)], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(py);
  const lines = [];
  let waiter = null;
  let rest = '';
  py.stdout.on('data', (d) => {
    rest += d.toString();
    let i;
    while ((i = rest.indexOf('\n')) >= 0) { lines.push(rest.slice(0, i)); rest = rest.slice(i + 1); }
    if (waiter && lines.length) { const w = waiter; waiter = null; w(lines.shift()); }
  });
  const nextLine = () => new Promise((r) => { if (lines.length) r(lines.shift()); else waiter = r; });
  if ((await nextLine()) !== 'ready') throw new Error('stalled clients did not connect');
  return { end: async () => { py.stdin.write('end\n'); return Number(await nextLine()); } };
}

async function main() {
  const dash = await freePort('tcp');
  const prom = await freePort('tcp');
  const udp = await freePort('udp');
  fs.writeFileSync(path.join(work, 'server.toml'),
    `[server]\nlisten_address = "127.0.0.1"\nlisten_port = ${udp}\n[server.security]\ntransport = "udp"\n` +
    `[server.metrics]\nprometheus_port = ${prom}\nwebsocket_port = ${dash}\nwebsocket_interval_ms = ${INTERVAL_MS}\n`);
  const log = fs.openSync(path.join(work, 'server.log'), 'a');
  const server = spawn(serverBin, ['-c', 'server.toml'], { cwd: work, stdio: ['ignore', log, log] });
  children.push(server);
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((r) => { const s = net.connect(dash, '127.0.0.1', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); });
    if (ok) break;
    await sleep(100);
  }
  children.push(spawn(feedBin, [`127.0.0.1:${udp}`, '77'], { stdio: 'ignore' }));
  await sleep(3000);  // the session is up and its snapshot published

  const before = rssMb(server.pid);
  const reader = await wsConnect(dash);
  const stalled = await stallClients(dash, STALLED);
  console.log(`${STALLED} stalled clients connected; server RSS ${before.toFixed(1)} MB before`);
  const start = Date.now();
  const startFrames = reader.frames;
  let peak = before;
  while (Date.now() - start < SECONDS * 1000) {
    await sleep(1000);
    peak = Math.max(peak, rssMb(server.pid));
  }
  const elapsed = Date.now() - start;
  const after = rssMb(server.pid);
  const got = reader.frames - startFrames;
  const ticks = elapsed / INTERVAL_MS;
  const dropped = await stalled.end();
  console.log(`after ${(elapsed / 1000).toFixed(1)} s: server RSS ${after.toFixed(1)} MB (peak ${peak.toFixed(1)} MB)`);
  console.log(`reader got ${got} snapshots of ${ticks.toFixed(0)} ticks (${((100 * got) / ticks).toFixed(1)}%), ` +
    `${reader.bytes} bytes in all`);
  console.log(`${dropped} of ${STALLED} stalled clients were disconnected by the server`);
  reader.sock.destroy();
  let fail = false;
  if (got < 0.9 * ticks) { console.error('FAIL: the reader missed updates'); fail = true; }
  if (peak - before > RSS_GROWTH_BOUND_MB) { console.error('FAIL: server memory grew without bound'); fail = true; }
  return fail ? 1 : 0;
}

let rc = 1;
try {
  rc = await main();
} catch (e) {
  console.error('FAIL:', e.message);
}
for (const c of children) c.kill('SIGKILL');
fs.rmSync(work, { recursive: true, force: true });
process.exit(rc);
