// Slow and stalled WebSocket clients of the dashboard feed: starts corvane-server with a live
// session (three test peers), opens STALLED WebSocket connections that complete the handshake
// and then never read, keeps them for SECONDS, and meanwhile counts what one normal client
// receives. Prints the server's RSS before and after, and the reader's share of the ticks.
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

// A WebSocket client on a raw socket: after the 101 it either stops reading (the socket is
// paused, so the kernel buffers fill and the server's writes stall) or counts frames.
function wsConnect(port, { read }) {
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
      if (!read) {
        sock.pause();
        return resolve(client);
      }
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
          client.buf = b.slice(off + len);
        }
      });
      resolve(client);
    };
    sock.on('data', onData);
  });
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
  const reader = await wsConnect(dash, { read: true });
  const stalled = [];
  for (let i = 0; i < STALLED; i++) stalled.push(await wsConnect(dash, { read: false }));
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
  const dropped = stalled.filter((c) => c.closed).length;
  console.log(`after ${(elapsed / 1000).toFixed(1)} s: server RSS ${after.toFixed(1)} MB (peak ${peak.toFixed(1)} MB)`);
  console.log(`reader got ${got} snapshots of ${ticks.toFixed(0)} ticks (${((100 * got) / ticks).toFixed(1)}%), ` +
    `${reader.bytes} bytes in all`);
  console.log(`${dropped} of ${STALLED} stalled clients were disconnected by the server`);
  for (const c of [reader, ...stalled]) c.sock.destroy();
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
