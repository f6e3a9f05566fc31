// The dashboard page in a real headless browser (Chromium over DevTools, Firefox over
// WebDriver BiDi) against a running corvane-server with a live session of three senders:
//  1. the page connects, shows the session's stat boxes and one row of graphs per sender, and
//     both update from the feed (a screenshot is kept as a test artefact);
//  2. the server stopped mid-run turns the page to "Disconnected"; it reconnects and resumes
//     when the server is back;
//  3. the playback tab against a stand-in media server on 127.0.0.1:8889 (WHEP) and :8888
//     (HLS): the badge texts and colours, the error lines and the 2 s retries of both players.
// Usage: node dashboard_browser_test.mjs --browser chromium|firefox --server BIN --feed BIN
//        --artefacts DIR
// Ends by itself: every wait has a generous bound, and a global deadline stops a hang.

import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const puppeteer = (await import(path.join(here, 'node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js')))
  .default;

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const browserName = args.browser;
if (!['chromium', 'firefox'].includes(browserName) || !args.server || !args.feed) {
  console.error('usage: --browser chromium|firefox --server BIN --feed BIN [--artefacts DIR]');
  process.exit(2);
}
const artefacts = args.artefacts || os.tmpdir();
fs.mkdirSync(artefacts, { recursive: true });

const WAIT = 30000;        // bound of one wait for the page (only bounds a hang)
const DEADLINE = 420000;   // the whole test
const RED = 'rgb(239, 83, 80)';
const GREEN = 'rgb(129, 199, 132)';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-dashboard-'));
const children = new Set();
let browser = null;
const mediaServers = [];

function log(...a) {
  console.log(`[${browserName} ${new Date().toISOString().slice(11, 23)}]`, ...a);
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  for (const c of children) c.kill('SIGKILL');
  for (const s of mediaServers) {
    s.closeAllConnections?.();
    s.close();
  }
  fs.rmSync(work, { recursive: true, force: true });
}

const deadline = setTimeout(async () => {
  console.error(`FAIL: the test did not end within ${DEADLINE / 1000} s`);
  await cleanup();
  process.exit(1);
}, DEADLINE);

function check(cond, what) {
  if (!cond) throw new Error(what);
  log('ok:', what);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function freeUdpPort() {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function start(bin, argv, name) {
  const out = fs.openSync(path.join(work, `${name}.log`), 'a');
  const child = spawn(bin, argv, { cwd: work, stdio: ['ignore', out, out], env: { ...process.env, NO_COLOR: '1' } });
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await exited;
}

async function httpGet(url) {
  return new Promise((resolve) => {
    const req = http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', () => resolve(null));
    req.setTimeout(5000, () => req.destroy());
  });
}

async function poll(what, fn, timeout = WAIT) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// ---- the stand-in media server ----
const media = {
  whep: 'notfound',  // notfound | sdperror | badanswer
  hls: 'refuse',     // refuse | serve
  posts: [],         // times of WHEP POSTs
  options: 0,
  gets: [],          // times of playlist GETs
};
const longBody = 'SDP error: offer rejected; ' + 'x'.repeat(300);

function cors(res) {
  res.setHeader('Access-Control-Allow-Origin', '*');
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PATCH, DELETE, OPTIONS');
  res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
  res.setHeader('Access-Control-Expose-Headers', 'Location, Link');
}

async function startMedia() {
  const whepServer = http.createServer((req, res) => {
    cors(res);
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.url !== '/mystream/whep') return res.writeHead(404).end();
      if (req.method === 'OPTIONS') {
        // A preflight of the POST also arrives here; neither carries a Link header.
        if (!req.headers['access-control-request-method']) media.options++;
        return res.writeHead(204).end();
      }
      if (req.method !== 'POST') return res.writeHead(405).end();
      media.posts.push(Date.now());
      if (media.whep === 'notfound') return res.writeHead(404, { 'Content-Type': 'text/plain' }).end('no stream');
      if (media.whep === 'sdperror') return res.writeHead(400, { 'Content-Type': 'text/plain' }).end(longBody);
      // A success whose answer is no SDP at all: the browser refuses it.
      res.writeHead(201, { 'Content-Type': 'application/sdp', Location: '/mystream/whep/session-1' });
      res.end('v=0\r\nthis is not a session description\r\n');
    });
  });
  const hlsServer = http.createServer((req, res) => {
    cors(res);
    if (req.url === '/mystream/index.m3u8' && req.method === 'GET') {
      media.gets.push(Date.now());
      if (media.hls === 'refuse') return res.writeHead(503, { 'Content-Type': 'text/plain' }).end('busy');
      res.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl' });
      // A playlist whose only segment is not there: playback fails.
      return res.end('#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nmissing0.ts\n#EXT-X-ENDLIST\n');
    }
    res.writeHead(404).end();
  });
  for (const [s, port] of [[whepServer, 8889], [hlsServer, 8888]]) {
    await new Promise((resolve, reject) => {
      s.once('error', reject);
      s.listen(port, '127.0.0.1', resolve);
    });
    mediaServers.push(s);
  }
}

// ---- the page ----
async function text(page, id) {
  return page.$eval('#' + id, (e) => e.textContent);
}
async function stat(page, label) {
  return page.evaluate((l) => {
    const box = document.querySelector(`.stat[data-label="${l}"] .value`);
    return box ? box.textContent : null;
  }, label);
}
async function waitText(page, id, want, timeout = WAIT) {
  await poll(`#${id} to read "${want}"`, async () => (await text(page, id)) === want, timeout);
}
async function badge(page) {
  return page.$eval('#badge', (e) => ({ text: e.textContent, bg: getComputedStyle(e).backgroundColor, fg: getComputedStyle(e).color }));
}
// A fingerprint of every graph canvas: changes when any graph is redrawn with new samples.
async function graphsPrint(page) {
  return page.evaluate(() => [...document.querySelectorAll('#graphs canvas')].map((c) => c.toDataURL().length + ':' + c.toDataURL().slice(-64)).join('|'));
}

async function launch() {
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  if (browserName === 'chromium') {
    return puppeteer.launch({
      browser: 'chrome',
      executablePath: '/usr/bin/chromium',
      headless: true,
      userDataDir: profile,
      protocolTimeout: 120000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run', '--window-size=1400,1000'],
      defaultViewport: { width: 1400, height: 1000 },
    });
  }
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profile,
    protocolTimeout: 120000,
    defaultViewport: { width: 1400, height: 1000 },
  });
}

// The server on the ports server.toml names (the last ones picked).
const startServer = () => start(args.server, ['-c', 'server.toml'], 'server');

// The ports are picked free and handed to the server, which binds them a moment later: a
// test running beside this one can take one in between. The server then says so in its log
// (or ends, for the UDP port), and it is started again on fresh ports.
async function startServerOnFreePorts() {
  const logFile = path.join(work, 'server.log');
  for (let attempt = 1; ; ++attempt) {
    const dashPort = await freeTcpPort();
    const promPort = await freeTcpPort();
    const udpPort = await freeUdpPort();
    fs.writeFileSync(path.join(work, 'server.toml'),
      `[server]\nlisten_address = "127.0.0.1"\nlisten_port = ${udpPort}\n` +
      `[server.security]\ntransport = "udp"\n` +
      `[server.metrics]\nprometheus_port = ${promPort}\nwebsocket_port = ${dashPort}\nwebsocket_interval_ms = 250\n`);
    const logFrom = fs.existsSync(logFile) ? fs.statSync(logFile).size : 0;
    const server = startServer();
    const base = `http://127.0.0.1:${dashPort}`;
    const outcome = await poll('the dashboard port', async () => {
      if ((await httpGet(base + '/sessions'))?.status === 200) return 'up';
      const since = fs.readFileSync(logFile).subarray(logFrom).toString();
      return server.exitCode !== null || /Failed to bind/.test(since) ? 'taken' : false;
    });
    if (outcome === 'up') return { server, udpPort, base };
    if (attempt === 5) throw new Error('the server could not bind its ports in 5 attempts');
    log('a port was taken before the server bound it: again on fresh ports');
    await stop(server);
  }
}

async function main() {
  const started = await startServerOnFreePorts();
  let server = started.server;
  const { udpPort, base } = started;
  const session = 0x5eed;
  const feed = start(args.feed, [`127.0.0.1:${udpPort}`, String(session)], 'feed');
  await poll('three senders in the session list', async () => {
    const r = await httpGet(base + '/sessions');
    if (!r || r.status !== 200) return false;
    const list = JSON.parse(r.body);
    return list.length === 1 && list[0].senders.length === 3;
  });
  log('server and live session ready');
  await startMedia();

  browser = await launch();
  const page = await browser.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  await page.goto(base + '/', { waitUntil: 'load' });
  check((await page.title()) === 'UDP Corvane Dashboard', 'the page title');

  // 1. Connected, stat boxes and graphs updating.
  await waitText(page, 'statusText', 'Connected');
  check((await page.$eval('#statusDot', (e) => getComputedStyle(e).backgroundColor)) === GREEN, 'the dot is green');
  await poll('the session view', () => page.$eval('#sessionView', (e) => getComputedStyle(e).display !== 'none'));
  check((await page.$eval('#waiting', (e) => getComputedStyle(e).display)) === 'none', 'the waiting text is hidden');
  check((await stat(page, 'Session ID')) === '0x5EED', 'the Session ID box shows 0x5EED');
  check((await stat(page, 'Jitter Buff')) === '500 ms', 'the Jitter Buff box shows the session\'s 500 ms');
  await poll('three interface rows', async () => (await page.$$eval('#graphs .iface-row', (r) => r.length)) === 3);
  const titles = await page.$$eval('#graphs .panel-title', (t) => t.map((x) => x.textContent));
  check(titles.includes('02:00:00:00:00:01 (sender_id: 1)') && titles.includes('Throughput \u2014 02:00:00:00:00:03'),
    `panel titles name the interfaces (${titles.join(', ')})`);
  const total1 = await stat(page, 'Total');
  const print1 = await graphsPrint(page);
  await poll('the Total box to change', async () => (await stat(page, 'Total')) !== total1);
  await poll('the graphs to be redrawn', async () => (await graphsPrint(page)) !== print1);
  await poll('a positive bit rate', async () => /^[0-9.]+ Mbps$/.test(await stat(page, 'Bitrate')) &&
    (await stat(page, 'Bitrate')) !== '0.00 Mbps' && (await stat(page, 'Max Rate')) !== '-');
  check(/^[0-9.]+(K|M)?$/.test(await stat(page, 'Total')), `Total in short form (${await stat(page, 'Total')})`);
  check(/^[0-9.]+ MB$/.test(await stat(page, 'File Size')), 'File Size in MB');
  await sleep(2000);  // a few more samples on the graphs for the screenshot
  const shot = path.join(artefacts, `dashboard-${browserName}.png`);
  await page.screenshot({ path: shot, fullPage: true });
  log('screenshot', shot);

  // 2. Server stopped mid-run, then back.
  await stop(server);
  await waitText(page, 'statusText', 'Disconnected');
  check((await page.$eval('#statusDot', (e) => getComputedStyle(e).backgroundColor)) === RED, 'the dot is red');
  const frozen = await stat(page, 'Total');
  // Long enough for the feed's peers to notice (3 s without answers) and handshake again.
  await sleep(4500);
  check((await stat(page, 'Total')) === frozen, 'the last data stays on screen while disconnected');
  server = startServer();  // again on the same ports: the page is connected to this dashboard
  await waitText(page, 'statusText', 'Connected', 60000);
  check(true, 'reconnected after the server came back');
  // The feed's peers handshake again with the new server; the page follows the data.
  await poll('the session to resume', async () => {
    const t = await stat(page, 'Total');
    return t !== frozen;
  }, 60000);
  check(true, 'stat boxes update again after the reconnection');

  // 3. Playback tab.
  await page.click('#tabPlaybackBtn');
  check(await page.$eval('#playbackTab', (e) => getComputedStyle(e).display !== 'none'), 'the Playback tab shows');
  check(await page.$eval('#statsTab', (e) => getComputedStyle(e).display === 'none'), 'the stats tab is hidden');
  let b = await badge(page);
  check(b.text === 'Idle' && b.bg === 'rgb(51, 51, 51)' && b.fg === 'rgb(153, 153, 153)', 'badge Idle in its colours');
  check((await page.$eval('#stopBtn', (e) => e.disabled)) && !(await page.$eval('#startBtn', (e) => e.disabled)),
    'Start enabled, Stop disabled');
  check((await text(page, 'muteBtn')) === 'Unmute', 'the mute button reads Unmute');
  await page.click('#muteBtn');
  check((await text(page, 'muteBtn')) === 'Mute', 'the mute button toggles to Mute');
  await page.click('#muteBtn');

  // WHEP, no publisher: 404 on every offer, a retry every 2 s.
  media.whep = 'notfound';
  media.posts = [];
  await page.click('#startBtn');
  check((await page.$eval('#startBtn', (e) => e.disabled)) && !(await page.$eval('#stopBtn', (e) => e.disabled)),
    'Start disables itself and enables Stop');
  await waitText(page, 'playError', 'Stream not found \u2014 no publisher on this path');
  await poll('badge "Retrying in 2s..."', async () => (await badge(page)).text === 'Retrying in 2s...');
  b = await badge(page);
  check(b.bg === 'rgb(93, 74, 0)' && b.fg === 'rgb(255, 213, 79)', 'the retrying badge in the connecting colours');
  await poll('three WHEP offers', async () => media.posts.length >= 3, 60000);
  const gaps = media.posts.slice(1).map((t, i) => t - media.posts[i]);
  check(gaps.every((g) => g >= 1900), `WHEP retries wait 2 s (gaps ${gaps.join(', ')} ms)`);
  check(media.options >= 3, 'each attempt asks OPTIONS first, without a Link header');
  await page.click('#stopBtn');
  b = await badge(page);
  check(b.text === 'Idle', 'Stop shows Idle');
  check((await text(page, 'playError')) === 'Stream not found \u2014 no publisher on this path',
    'stopping the WHEP player keeps its error line');
  const after = media.posts.length;
  await sleep(3000);
  check(media.posts.length === after, 'no retry after Stop');

  // WHEP, the media server refuses the offer's SDP.
  media.whep = 'sdperror';
  media.posts = [];
  await page.click('#startBtn');
  const want = 'WHEP POST failed: 400 ' + longBody.substring(0, 200);
  await waitText(page, 'playError', want);
  await poll('two WHEP offers', async () => media.posts.length >= 2, 30000);
  await page.click('#stopBtn');

  // WHEP, a success whose answer is no valid SDP: the browser's own error, then a retry.
  media.whep = 'badanswer';
  media.posts = [];
  await page.click('#startBtn');
  await poll('an error line for the bad answer', async () => {
    const e = await text(page, 'playError');
    return e !== '' && !e.startsWith('WHEP POST failed') && !e.startsWith('Stream not found');
  });
  log('bad SDP answer shows:', await text(page, 'playError'));
  await poll('two WHEP offers', async () => media.posts.length >= 2, 30000);
  await page.click('#stopBtn');

  // Switching the mode while idle only changes the mode.
  const gets0 = media.gets.length;
  await page.select('#modeSelect', 'HLS');
  await sleep(1000);
  check(media.gets.length === gets0 && (await badge(page)).text === 'Idle', 'switching while idle starts nothing');

  // HLS, playlist refused.
  media.hls = 'refuse';
  media.gets = [];
  await page.click('#startBtn');
  await waitText(page, 'playError', 'HLS stream not available: 503');
  await poll('three playlist requests', async () => media.gets.length >= 3, 60000);
  const hgaps = media.gets.slice(1).map((t, i) => t - media.gets[i]);
  check(hgaps.every((g) => g >= 1900), `HLS retries wait 2 s (gaps ${hgaps.join(', ')} ms)`);
  check((await badge(page)).text !== 'Idle', 'the HLS player keeps trying');
  await page.click('#stopBtn');
  b = await badge(page);
  check(b.text === 'Idle' && (await text(page, 'playError')) === '', 'stopping the HLS player clears its error line');

  // HLS, playlist served but its segment missing: the browser cannot play it.
  media.hls = 'serve';
  media.gets = [];
  await page.click('#startBtn');
  await waitText(page, 'playError', 'HLS playback error', 60000);
  await poll('the playlist asked for again', async () => media.gets.length >= 2, 30000);
  check(true, 'a served playlist that cannot play retries');

  // Switching the mode while running restarts in the other mode.
  media.whep = 'notfound';
  media.posts = [];
  await page.select('#modeSelect', 'WebRTC');
  await poll('a WHEP offer after the switch', async () => media.posts.length >= 1);
  check(await page.$eval('#startBtn', (e) => e.disabled), 'the switched player is running');
  await page.click('#stopBtn');
  await page.screenshot({ path: path.join(artefacts, `playback-${browserName}.png`) });

  const parseErrors = consoleErrors.filter((e) => e.startsWith('Parse error:'));
  check(parseErrors.length === 0, `no feed message failed to parse (${parseErrors.join('; ')})`);
  await stop(feed);
  await stop(server);
}

let failed = false;
try {
  await main();
  log('PASS');
} catch (e) {
  failed = true;
  console.error(`FAIL (${browserName}):`, e.message);
  for (const f of ['server.log', 'feed.log']) {
    const p = path.join(work, f);
    if (fs.existsSync(p)) console.error(`--- ${f} (tail)\n` + fs.readFileSync(p, 'utf8').split('\n').slice(-30).join('\n'));
  }
}
clearTimeout(deadline);
await cleanup();
process.exit(failed ? 1 : 0);
