#!/usr/bin/env node
// The npm package `raptorq` (an independent RFC 6330 codec, WebAssembly) as a peer for
// corvane's own RaptorQ codec: golden vectors and live interoperability runs.
//
//   node rq_peer.js golden > ../data/fec_rq_vectors.json
//   node rq_peer.js encode <K> <seed> <repairs>     source length K*1104 from the seed;
//        prints one hex packet per line ([SBN][ESI u24 BE][symbol]), source then repair
//   node rq_peer.js decode <F>                      reads hex packets (one per line) on
//        stdin, prints the decoded object in hex, or "incomplete"
//   node rq_peer.js bench                          the package's encode and decode speed
'use strict';
const fs = require('fs');
const path = require('path');

const pkg = path.join(__dirname, 'node_modules', 'raptorq');
const T = 1104;

// The package ships an ES module that fetches its WASM by URL; load its glue by hand.
function loadRaptorq() {
  const src = fs.readFileSync(path.join(pkg, 'raptorq.js'), 'utf8')
    .replace(/^export (function|class|const|let) /gm, '$1 ')
    .replace(/^export default .*$/gm, '')
    .replace(/^export \{[^}]*\};?$/gm, '')
    .replace(/import\.meta\.url/g, '""');
  const m = { exports: {} };
  new Function('module', 'exports', src +
    '\nmodule.exports = { initSync, Encoder, Decoder };')(m, m.exports);
  m.exports.initSync(fs.readFileSync(path.join(pkg, 'raptorq_bg.wasm')));
  return m.exports;
}
const rq = loadRaptorq();

// The same generator as the C++ tests (xorshift32 bytes): seed -> data.
function sourceData(len, seed) {
  const out = new Uint8Array(len);
  let x = (seed >>> 0) || 1;
  for (let i = 0; i < len; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

const hex = (u8) => Buffer.from(u8).toString('hex');
const esiOf = (p) => (p[1] << 16) | (p[2] << 8) | p[3];
function withEsi(p, esi) {
  const q = Uint8Array.from(p);
  q[1] = (esi >> 16) & 0xff; q[2] = (esi >> 8) & 0xff; q[3] = esi & 0xff;
  return q;
}

// This package (1.7.x) labels a repair symbol with its internal symbol id (ISI) instead of
// its ESI: its repair ids start at K' (the padded block size), where RFC 6330 section 5.3.1
// numbers them from K (ISI = ESI + K' - K). The same holds for its decoder. Packets crossing
// between it and an RFC 6330 codec are relabelled here; for K = K' nothing changes.
function kPrime(transferLength) {
  const p = rq.Encoder.with_defaults(new Uint8Array(transferLength), T).encode(1);
  return esiOf(p[p.length - 1]);
}
const toRfc = (p, k, kp) => (esiOf(p) >= kp ? withEsi(p, esiOf(p) - (kp - k)) : p);
const fromRfc = (p, k, kp) => (esiOf(p) >= k ? withEsi(p, esiOf(p) + (kp - k)) : p);

function encode(k, seed, repairs) {
  const data = sourceData(k * T, seed);
  const kp = kPrime(data.length);
  return rq.Encoder.with_defaults(data, T).encode(repairs).map((p) => toRfc(p, k, kp));
}

const cmd = process.argv[2];
if (cmd === 'golden') {
  // Repair symbols of ESI K, K+1, ... for each K; the source comes from the seed.
  const cases = [[1, 4, 1], [10, 10, 2], [100, 20, 3], [1000, 20, 4]];
  const out = [];
  for (const [k, repairs, seed] of cases) {
    const packets = encode(k, seed, repairs).filter((p) => esiOf(p) >= k);
    out.push({ k, t: T, seed, repair: packets.map((p) => ({ esi: esiOf(p), symbol: hex(p.subarray(4)) })) });
  }
  process.stdout.write(JSON.stringify({
    generator: 'tests/tools/rq_peer.js golden (npm raptorq ' +
      JSON.parse(fs.readFileSync(path.join(pkg, 'package.json'))).version + ')',
    source: 'xorshift32 bytes from seed, K * t bytes',
    cases: out }, null, 1) + '\n');
} else if (cmd === 'encode') {
  const [k, seed, repairs] = process.argv.slice(3).map(Number);
  for (const p of encode(k, seed, repairs)) process.stdout.write(hex(p) + '\n');
} else if (cmd === 'decode') {
  const f = Number(process.argv[3]);
  const k = Math.ceil(f / T);
  const kp = kPrime(f);
  const dec = rq.Decoder.with_defaults(BigInt(f), T);
  const lines = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
  let result;
  for (const l of lines) {
    result = dec.decode(fromRfc(Uint8Array.from(Buffer.from(l, 'hex')), k, kp));
    if (result) break;
  }
  process.stdout.write(result ? hex(result) + '\n' : 'incomplete\n');
} else if (cmd === 'bench') {
  // The package's own speed for the same K and T as bench/fec_rq_bench.cpp: encoding (plan,
  // intermediate symbols and 10 % repair symbols) and decoding from repair symbols only.
  for (const k of [10, 100, 1000]) {
    const data = sourceData(k * T, k);
    const repairs = Math.max(1, Math.floor(k / 10));
    const gbit = (n, ms) => (n * k * T * 8 / 1e6 / ms).toFixed(3);
    let n = 0;
    let t0 = performance.now();
    while (performance.now() - t0 < 1000 || n < 3) {
      rq.Encoder.with_defaults(data, T).encode(repairs);
      n++;
    }
    const encMs = performance.now() - t0;
    const packets = rq.Encoder.with_defaults(data, T).encode(k + 2).slice(k);
    let m = 0;
    t0 = performance.now();
    while (performance.now() - t0 < 1000 || m < 3) {
      const dec = rq.Decoder.with_defaults(BigInt(data.length), T);
      let out;
      for (const p of packets) { out = dec.decode(p); if (out) break; }
      if (!out) throw new Error('npm raptorq failed to decode');
      m++;
    }
    const decMs = performance.now() - t0;
    process.stdout.write(`npm raptorq K=${k} T=${T}: encode ${gbit(n, encMs)} Gbit/s, ` +
      `repair-only decode ${gbit(m, decMs)} Gbit/s\n`);
  }
} else {
  process.stderr.write('usage: rq_peer.js golden | encode K seed repairs | decode F | bench\n');
  process.exit(2);
}
