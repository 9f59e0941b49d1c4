// The live view of `z4817 serve` in headless Chromium: a service with two boards, the page loaded
// from it, and what a person would see checked from screenshots (the pixels of a cell's picture)
// and from the page's own state (window.z4817View, the cells' data- attributes).
//
//   node tests/browser/run.mjs --tool build/tools/z4817
//
// Needs Debian's chromium and tests/browser/node_modules (scripts/setup.sh installs both).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

const { values: options } = parseArgs({
  options: {
    tool: { type: 'string', default: path.join(here, '../../build/tools/z4817') },
    chromium: { type: 'string', default: process.env.CHROMIUM || '/usr/bin/chromium' },
    keep: { type: 'boolean', default: false },  // keep the temporary folder (screenshots, roots)
  },
});

let puppeteer, PNG;
try {
  puppeteer = (await import('puppeteer-core')).default;
  ({ PNG } = require('pngjs'));
} catch (e) {
  console.error(`tests/browser/node_modules is missing or broken (${e.message}): run scripts/setup.sh`);
  process.exit(1);
}
for (const [what, file] of [['the z4817 tool', options.tool], ['chromium', options.chromium]]) {
  if (!fs.existsSync(file)) {
    console.error(`${what} is not at ${file}${what === 'chromium' ? ': run scripts/setup.sh' : ': build it first'}`);
    process.exit(1);
  }
}

const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'z4817-browser-'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------------
// The service

const services = [];
const clients = [];
// A service or client does not outlive the run, however it ends.
process.on('exit', () => {
  for (const s of services) if (!s.exited) s.child.kill('SIGKILL');
  for (const c of clients) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

// Starts `z4817 serve` on a fresh root with a free loopback port and reads its address and token
// from the line it prints.
async function startService(name, extra = []) {
  const root = path.join(temp, name);
  fs.mkdirSync(root);
  const args = ['--root', root, 'serve', '--http', '127.0.0.1:0', ...extra];
  const child = spawn(options.tool, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { name, root, child, out: '', err: '', exited: null };
  services.push(service);
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { service.err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    service.exited = { code, signal };
    resolve();
  }));
  service.stopped = exited;
  const line = /live view on (http:\/\/([^/\s]+)\/)\s+token ([0-9a-f]{32})/;
  const found = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: no address within 20 s; stdout:\n${service.out}\nstderr:\n${service.err}`)), 20000);
    child.stdout.on('data', (d) => {
      service.out += d;
      const m = line.exec(service.out);
      if (m) { clearTimeout(timer); resolve(m); }
    });
    exited.then(() => { clearTimeout(timer); reject(new Error(`${name} ended (${JSON.stringify(service.exited)}) before printing its address:\n${service.out}\n${service.err}`)); });
  });
  service.url = found[1];
  service.host = found[2];
  service.token = found[3];
  return service;
}

async function stopService(service) {
  if (service.exited) return;
  service.child.kill('SIGTERM');
  const timer = setTimeout(() => service.child.kill('SIGKILL'), 10000);
  await service.stopped;
  clearTimeout(timer);
}

// Runs a z4817 command on a service's root (it goes to the service) and resolves when it ends.
function runTool(service, args) {
  const child = spawn(options.tool, ['--root', service.root, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  clients.push(child);
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve) => child.on('exit', (code) => resolve({ code, out, err })));
  return { child, done };
}

// ---------------------------------------------------------------------------------------------
// The browser

let browser;

// Each view in a browser context (a window) of its own: a tab behind another would be hidden,
// and a hidden page asks for nothing.
async function openView(service) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1300, height: 1500, deviceScaleFactor: 1 });
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.requestsSeen = [];
  page.on('request', (r) => {
    if (r.url().startsWith('http')) page.requestsSeen.push({ url: r.url(), at: Date.now() });
  });
  // Picture requests in flight per channel (from the call of fetch until its answer comes), and
  // the most there ever were, counted around the browser's own fetch.
  await page.evaluateOnNewDocument(() => {
    const original = window.fetch;
    const inFlight = {};
    window.z4817MostInFlight = {};
    window.fetch = function (input, init) {
      const url = new URL(typeof input === 'string' ? input : input.url, location.href);
      if (url.pathname !== '/api/frame') return original.call(this, input, init);
      const key = `${url.searchParams.get('board')}/${url.searchParams.get('channel')}`;
      inFlight[key] = (inFlight[key] || 0) + 1;
      window.z4817MostInFlight[key] = Math.max(window.z4817MostInFlight[key] || 0, inFlight[key]);
      const done = () => { inFlight[key]--; };
      const answer = original.call(this, input, init);
      answer.then(done, done);
      return answer;
    };
  });
  const response = await page.goto(service.url, { waitUntil: 'load' });
  assert.equal(response.status(), 200, 'GET / of the service');
  return page;
}

const viewState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.z4817View)));

// Polls `probe` (a function of the page's state) until it returns a truthy value.
async function waitFor(page, what, probe, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    const state = await viewState(page);
    last = await probe(state);
    if (last) return last;
    if (Date.now() > deadline) {
      assert.fail(`${what}: not within ${timeoutMs} ms; the page's cells: ` +
        JSON.stringify(Object.values(state.cells).map((c) => [c.board, c.channel, c.frame, c.width, c.height, c.present, c.message, c.errors])));
    }
    await sleep(50);
  }
}

const cellSelector = (board, channel) => `section.cell[data-board="${board}"][data-channel="${channel}"]`;

// The cells' pictures as the screen shows them, decoded ({ width, height, data (RGBA) } each),
// cut from one screenshot of the whole page. `area` 'img' is the picture, 'area' its place in the
// cell whether or not a picture is there.
let shots = 0;
async function picturesOf(page, list, area = 'img') {
  const rects = await page.evaluate((cells, part) => cells.map(([b, c]) => {
    const cell = document.querySelector(`section.cell[data-board="${b}"][data-channel="${c}"]`);
    const e = cell && cell.querySelector(part === 'img' ? 'img' : '.picture');
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.left + scrollX), y: Math.round(r.top + scrollY), width: Math.round(r.width), height: Math.round(r.height) };
  }), list, area);
  const png = await page.screenshot({ type: 'png', fullPage: true });
  const name = `shot-${++shots}`;
  fs.writeFileSync(path.join(temp, `${name}.png`), png);
  const full = PNG.sync.read(Buffer.from(png));
  return rects.map((r, i) => {
    assert.ok(r && r.width > 0 && r.height > 0, `cell ${list[i].join('/')} shows its ${area} (${JSON.stringify(r)}; ${name}.png)`);
    const crop = { width: r.width, height: r.height, data: Buffer.alloc(r.width * r.height * 4) };
    for (let y = 0; y < r.height; y++) {
      full.data.copy(crop.data, y * r.width * 4, ((r.y + y) * full.width + r.x) * 4, ((r.y + y) * full.width + r.x + r.width) * 4);
    }
    return crop;
  });
}

async function pictureOf(page, board, channel, area = 'img') {
  return (await picturesOf(page, [[board, channel]], area))[0];
}

const luma = (d, i) => 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];

// Median luma of a region given in fractions of the picture.
function medianLuma(shot, { x0 = 0, x1 = 1, y0 = 0, y1 = 1 }) {
  const values = [];
  for (let y = Math.floor(shot.height * y0); y < Math.floor(shot.height * y1); y++) {
    for (let x = Math.floor(shot.width * x0); x < Math.floor(shot.width * x1); x++) {
      values.push(luma(shot.data, (y * shot.width + x) * 4));
    }
  }
  values.sort((a, b) => a - b);
  return values[values.length >> 1];
}

// Mean colour of a region given in fractions of the picture.
function meanColour(shot, { x0, x1, y0, y1 }) {
  const sum = [0, 0, 0];
  let n = 0;
  for (let y = Math.floor(shot.height * y0); y < Math.floor(shot.height * y1); y++) {
    for (let x = Math.floor(shot.width * x0); x < Math.floor(shot.width * x1); x++) {
      const i = (y * shot.width + x) * 4;
      for (let k = 0; k < 3; k++) sum[k] += shot.data[i + k];
      n++;
    }
  }
  return sum.map((s) => s / n);
}

// The share of pixels that differ by more than `threshold` in any colour.
function changedShare(a, b) {
  assert.equal(a.data.length, b.data.length, 'two shots of one picture have one size');
  let changed = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    if (Math.abs(a.data[i] - b.data[i]) + Math.abs(a.data[i + 1] - b.data[i + 1]) + Math.abs(a.data[i + 2] - b.data[i + 2]) > 60) changed++;
  }
  return changed / (a.data.length / 4);
}

// The bottom third of a frame is black with the board's label, the frame number and a moving box
// drawn over it; its median is the black level. The top two thirds are the colour bars.
const BOTTOM_THIRD = { y0: 0.70, y1: 0.97 };
// Studio-range black is luma 16; brightness adds to it. A screenshot shows it either as it is
// (16) or expanded to full range (0), so both are accepted.
const blackFor = (brightness) => [Math.max(0, (brightness * 255) / 219), 16 + brightness];
function assertBlackLevel(measured, brightness, what) {
  const [full, studio] = blackFor(brightness);
  assert.ok(measured >= full - 8 && measured <= studio + 8,
    `${what}: black level ${measured.toFixed(1)}, expected ${full.toFixed(0)} to ${studio} for brightness ${brightness}`);
}

// The three sizes of each standard, largest first.
const NTSC_SIZES = ['640x480', '640x240', '320x240'];
const PAL_SIZES = ['704x576', '704x288', '352x288'];

// Screenshots the cell until its black level is the one of `brightness`, for at most 30 frames,
// and returns that level with the levels of the `others` cells in the same screenshot.
async function blackWithin(page, [board, channel], brightness, others = []) {
  const [full, studio] = blackFor(brightness);
  const start = cellOf(await viewState(page), board, channel).frame;
  for (;;) {
    const frame = cellOf(await viewState(page), board, channel).frame;
    const levels = (await picturesOf(page, [[board, channel], ...others])).map((p) => medianLuma(p, BOTTOM_THIRD));
    if ((levels[0] >= full - 8 && levels[0] <= studio + 8) || frame > start + 30) return levels;
    await sleep(100);
  }
}

const cellOf = (state, board, channel) => state.cells[`${board}/${channel}`];
const channelStateOf = (state, board, channel) =>
  state.state.boards.find((b) => b.board === board).channels.find((c) => c.channel === channel);

async function framesAfter(page, board, channel, frames) {
  const start = cellOf(await viewState(page), board, channel).frame;
  await waitFor(page, `cell ${board}/${channel} shows ${frames} newer frames than ${start}`,
    (s) => cellOf(s, board, channel).frame >= start + frames);
}

// A POST with exactly these headers (Host included, which fetch would not let us set).
function post(service, what, body, headers = {}) {
  const data = JSON.stringify(body);
  const [hostname, port] = service.host.split(':');
  return new Promise((resolve, reject) => {
    const request = http.request({
      hostname, port, method: 'POST', path: `/api/${what}`,
      headers: { Host: service.host, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data), ...headers },
    }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (d) => { text += d; });
      response.on('end', () => resolve({ status: response.statusCode, text, json: () => JSON.parse(text) }));
    });
    request.on('error', reject);
    request.end(data);
  });
}

// ---------------------------------------------------------------------------------------------

let service;
let page;
let gone;      // a service whose one board is unplugged 8 s after its start
let goneView;

before(async () => {
  browser = await puppeteer.launch({
    executablePath: options.chromium,
    headless: true,
    pipe: true,
    userDataDir: path.join(temp, 'chromium'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  [service, gone] = await Promise.all([
    startService('two-boards', ['--boards', '2']),
    startService('unplugged', ['--boards', '1', '--sim-fault', 'unplug-after=8']),
  ]);
  [page, goneView] = await Promise.all([openView(service), openView(gone)]);
});

after(async () => {
  if (browser) await browser.close();
  await Promise.all(services.map(stopService));
  for (const s of services) {
    if (s.exited && s.exited.code !== 0 && s.exited.signal !== 'SIGTERM') {
      console.error(`${s.name} ended with ${JSON.stringify(s.exited)}:\n${s.err}`);
      process.exitCode = 1;
    }
  }
  if (options.keep) console.log(`kept ${temp}`);
  else fs.rmSync(temp, { recursive: true, force: true });
});

test('the page shows the eight channels of two boards live, each with its figures', { timeout: 60000 }, async () => {
  const cells = [];
  for (const board of [0, 1]) for (const channel of [1, 2, 3, 4]) cells.push([board, channel]);
  await waitFor(page, 'every cell shows a picture', (s) =>
    cells.every(([b, c]) => cellOf(s, b, c) && cellOf(s, b, c).picture));
  const first = await viewState(page);
  const shotsBefore = await picturesOf(page, cells);
  await waitFor(page, 'every cell shows three newer frames', (s) =>
    cells.every(([b, c]) => cellOf(s, b, c).frame >= cellOf(first, b, c).frame + 3));
  const now = await viewState(page);
  const shotsAfter = await picturesOf(page, cells);

  for (const [i, [b, c]] of cells.entries()) {
    const cell = cellOf(now, b, c);
    const stream = channelStateOf(now, b, c).stream;
    // The picture has the size the service says it streams, one of NTSC's.
    assert.ok(NTSC_SIZES.includes(`${stream.width}x${stream.height}`), `cell ${b}/${c} streams ${stream.width}x${stream.height}`);
    assert.deepEqual([cell.width, cell.height], [stream.width, stream.height], `cell ${b}/${c}'s picture size`);
    // What the cell shows, and the service's state the page holds at that moment.
    const [dom, served] = await page.$eval(cellSelector(b, c), (e, board, channel) => [{
      frame: Number(e.dataset.frame), picture: e.dataset.picture, text: e.innerText,
    }, window.z4817View.state.boards.find((x) => x.board === board).channels.find((x) => x.channel === channel)], b, c);
    assert.equal(dom.picture, 'live');
    assert.ok(dom.frame >= cellOf(first, b, c).frame + 3, `cell ${b}/${c}: data-frame ${dom.frame}`);
    assert.match(dom.text, new RegExp(`frame ${dom.frame}\\b`));
    assert.match(dom.text, new RegExp(`${served.rate.toFixed(2)} frames/s`));
    assert.match(dom.text, new RegExp(`\\b${served.dropped} dropped`));
    // The video status: an NTSC input has 525 lines.
    assert.match(dom.text, /NTSC, 525 lines/);
    if (served.label) assert.ok(dom.text.includes(served.label), `cell ${b}/${c} shows its label ${served.label}`);

    // The picture itself: the colour bars on top (white at the left, blue at the right) and a
    // bottom third that moves from frame to frame.
    const shot = shotsAfter[i];
    const white = meanColour(shot, { x0: 0.02, x1: 0.12, y0: 0.1, y1: 0.5 });
    const blue = meanColour(shot, { x0: 0.88, x1: 0.98, y0: 0.1, y1: 0.5 });
    assert.ok(white.every((v) => v > 150), `cell ${b}/${c}: the white bar is ${white.map(Math.round)}`);
    assert.ok(blue[2] > blue[0] + 60 && blue[2] > blue[1] + 60, `cell ${b}/${c}: the blue bar is ${blue.map(Math.round)}`);
    assertBlackLevel(medianLuma(shot, BOTTOM_THIRD), 0, `cell ${b}/${c}`);
    // A few frames apart, the moving box can stand almost where it stood: a live picture
    // differs from the first shot within a few more looks, a frozen one never does.
    let changed = changedShare(shotsBefore[i], shot);
    for (let look = 0; look < 20 && changed <= 0.002; look++) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      changed = changedShare(shotsBefore[i], await pictureOf(page, b, c));
    }
    assert.ok(changed > 0.002, `cell ${b}/${c}: the picture changed between frames`);
  }
  // One picture request at a time per channel.
  assert.deepEqual(await page.evaluate(() => window.z4817MostInFlight), Object.fromEntries(cells.map(([b, c]) => [`${b}/${c}`, 1])));
  assert.deepEqual(page.problems, []);
});

test("moving channel 1's brightness slider lifts the black level of its next frames only", { timeout: 60000 }, async () => {
  const slider = `${cellSelector(0, 1)} input[name="brightness"]`;
  const range = await page.$eval(slider, (e) => [Number(e.min), Number(e.max), Number(e.value)]);
  // The driver's brightness runs from -127 to 127 and starts at 0.
  assert.deepEqual(range, [-127, 127, 0]);
  assertBlackLevel(medianLuma(await pictureOf(page, 0, 1), BOTTOM_THIRD), 0, 'before');

  // A person moves the slider with the keyboard: 60 steps to the right.
  await page.focus(slider);
  for (let i = 0; i < 60; i++) await page.keyboard.press('ArrowRight');
  await waitFor(page, 'the service holds brightness 60', (s) =>
    channelStateOf(s, 0, 1).controls.find((c) => c.name === 'brightness').value === 60 &&
    !cellOf(s, 0, 1).errors.brightness);
  // Frames already on their way when the control changed still show the old black; within a
  // second's frames the new one shows.
  const [lifted, beside, other] = await blackWithin(page, [0, 1], 60, [[0, 2], [1, 1]]);
  assertBlackLevel(lifted, 60, 'after brightness 60');
  // The channel beside it and the same channel of the other board keep their black.
  assertBlackLevel(beside, 0, 'channel 2');
  assertBlackLevel(other, 0, 'board 1 channel 1');

  // Reset puts the driver's default back, and the picture follows.
  await page.click(`${cellSelector(0, 1)} button[name="reset-brightness"]`);
  await waitFor(page, 'brightness back at 0', (s) =>
    channelStateOf(s, 0, 1).controls.find((c) => c.name === 'brightness').value === 0);
  assert.equal(await page.$eval(slider, (e) => Number(e.value)), 0);
  const [reset] = await blackWithin(page, [0, 1], 0);
  assertBlackLevel(reset, 0, 'after reset');
});

test('a channel streams the size chosen, and switching it to PAL streams the PAL size', { timeout: 60000 }, async () => {
  const cell = cellSelector(0, 3);
  assert.deepEqual(await page.$$eval(`${cell} select[name="size"] option`, (o) => o.map((e) => e.value)), NTSC_SIZES);
  await page.select(`${cell} select[name="size"]`, '640x480');
  await page.click(`${cell} button[name="apply"]`);
  await waitFor(page, 'cell 0/3 shows a 640x480 picture', (s) =>
    cellOf(s, 0, 3).width === 640 && cellOf(s, 0, 3).height === 480);
  await waitFor(page, 'the service streams channel 3 at 640x480', (s) => {
    const c = channelStateOf(s, 0, 3);
    return c.stream.width === 640 && c.stream.height === 480;
  });
  await framesAfter(page, 0, 3, 2);
  const before = await pictureOf(page, 0, 3);

  await page.select(`${cell} select[name="standard"]`, 'PAL');
  // The same place in PAL's sizes: 704x576.
  await waitFor(page, 'cell 0/3 shows a 704x576 picture', (s) =>
    cellOf(s, 0, 3).width === 704 && cellOf(s, 0, 3).height === 576);
  await waitFor(page, 'the service streams channel 3 in PAL', (s) => {
    const c = channelStateOf(s, 0, 3);
    return c.standard === 'PAL' && c.stream.width === 704 && c.stream.height === 576;
  });
  const state = await viewState(page);
  assert.deepEqual(cellOf(state, 0, 3).errors, {});
  assert.deepEqual(await page.$$eval(`${cell} select[name="size"] option`, (o) => o.map((e) => e.value)), PAL_SIZES);
  assert.equal(await page.$eval(`${cell} select[name="size"]`, (e) => e.value), '704x576');
  // The video status follows: PAL has 625 lines.
  await waitFor(page, 'cell 0/3 reports PAL status', async () =>
    /PAL, 625 lines/.test(await page.$eval(`${cell} .status`, (e) => e.textContent)));
  await framesAfter(page, 0, 3, 2);
  const after = await pictureOf(page, 0, 3);
  // On screen the cell keeps its width, so the picture's shape shows the new size.
  assert.ok(Math.abs(before.width / before.height - 640 / 480) < 0.03, `NTSC shape ${before.width}x${before.height}`);
  assert.ok(Math.abs(after.width / after.height - 704 / 576) < 0.03, `PAL shape ${after.width}x${after.height}`);
  const white = meanColour(after, { x0: 0.02, x1: 0.12, y0: 0.1, y1: 0.5 });
  assert.ok(white.every((v) => v > 150), `the PAL picture's white bar is ${white.map(Math.round)}`);
  // Its neighbour stays NTSC.
  assert.equal(channelStateOf(state, 0, 4).standard, 'NTSC');
  assert.ok(NTSC_SIZES.includes(`${cellOf(state, 0, 4).width}x${cellOf(state, 0, 4).height}`));
});

test('snapshot and record write files into the captures folder and show their names', { timeout: 60000 }, async () => {
  const cell = cellSelector(1, 4);
  await page.click(`${cell} button[name="snapshot"]`);
  const snap = await waitFor(page, 'the snapshot file name', (s) => cellOf(s, 1, 4).file);
  assert.match(snap, /^captures\/[^/]+\.jpg$/);
  assert.equal(await page.$eval(`${cell} output.file`, (e) => e.textContent), snap);
  const jpeg = fs.readFileSync(path.join(service.root, snap));
  assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8], 'a JPEG file');

  await page.click(`${cell} button[name="record"]`);
  const recording = await waitFor(page, 'the recording file name', (s) => cellOf(s, 1, 4).recording);
  assert.match(recording, /^captures\/[^/]+\.mkv$/);
  assert.equal(await page.$eval(`${cell} button[name="record"]`, (e) => e.textContent), 'stop recording');
  await framesAfter(page, 1, 4, 10);
  await page.click(`${cell} button[name="record"]`);
  await waitFor(page, 'the recording stopped', (s) => !cellOf(s, 1, 4).recording && !cellOf(s, 1, 4).errors.record);
  const mkv = fs.readFileSync(path.join(service.root, recording));
  assert.deepEqual([...mkv.subarray(0, 4)], [0x1a, 0x45, 0xdf, 0xa3], 'a Matroska file');
  assert.ok(mkv.length > 10000, `the recording holds frames (${mkv.length} bytes)`);
});

test('a channel held by another client keeps showing its frames and a refused switch says why beside it', { timeout: 60000 }, async () => {
  const capture = runTool(service, ['capture', '-c', '2', '-d', '4', '-o', path.join(temp, 'client.y4m')]);
  try {
    await waitFor(page, 'channel 2 held by the client', (s) => channelStateOf(s, 0, 2).owner === 'client');
    await framesAfter(page, 0, 2, 3);
    await page.select(`${cellSelector(0, 2)} select[name="standard"]`, 'PAL');
    const error = await waitFor(page, 'the refusal beside the standard switch', (s) => cellOf(s, 0, 2).errors.standard);
    const shown = await page.$eval(`${cellSelector(0, 2)} [data-error-for="standard"]`, (e) => e.textContent);
    assert.equal(shown, error);
    assert.ok(shown.length > 10, `a sentence: ${shown}`);
    // Refused: nothing changed, and the switch shows the channel's standard again.
    assert.equal(await page.$eval(`${cellSelector(0, 2)} select[name="standard"]`, (e) => e.value), 'NTSC');
    const state = await viewState(page);
    assert.equal(channelStateOf(state, 0, 2).standard, 'NTSC');
    assert.deepEqual([cellOf(state, 0, 2).width, cellOf(state, 0, 2).height], [640, 480]);
  } finally {
    const result = await capture.done;
    assert.equal(result.code, 0, `the client's capture: ${result.err}`);
  }
});

test('changing requests without the run\'s token, or from another host or origin, are refused', { timeout: 60000 }, async () => {
  const body = { board: 1, channel: 2, name: 'brightness', value: 100 };
  const cases = [
    { what: 'no token', headers: {} },
    { what: 'a wrong token', headers: { 'X-Z4817-Token': '0'.repeat(32) } },
    { what: 'another page\'s origin', headers: { 'X-Z4817-Token': service.token, Origin: 'http://example.com' } },
    { what: 'another host name', headers: { 'X-Z4817-Token': service.token, Host: `example.com:${service.host.split(':')[1]}` } },
  ];
  for (const c of cases) {
    const response = await post(service, 'control', body, c.headers);
    assert.equal(response.status, 403, c.what);
    const answer = response.json();
    assert.equal(typeof answer.error, 'string', `${c.what}: an error sentence`);
    assert.ok(answer.error.length > 0, c.what);
  }
  // From inside the page, too: its own origin without the token is refused.
  const fromPage = await page.evaluate(async (b) => (await fetch('/api/control', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b),
  })).status, body);
  assert.equal(fromPage, 403);
  // Nothing changed.
  const state = await (await fetch(`${service.url}api/state`)).json();
  const brightness = state.boards[1].channels.find((c) => c.channel === 2).controls.find((c) => c.name === 'brightness');
  assert.equal(brightness.value, 0);
  // The page's own token works.
  const accepted = await post(service, 'control', { ...body, value: 0 }, { 'X-Z4817-Token': service.token });
  assert.equal(accepted.status, 200);
  assert.deepEqual(accepted.json(), { value: 0 });
});

test('a hidden tab asks for nothing and catches up when shown again', { timeout: 60000 }, async () => {
  const other = await page.browserContext().newPage();
  await other.bringToFront();
  await waitFor(page, 'the page hidden', async () => (await page.evaluate(() => document.visibilityState)) === 'hidden');
  await sleep(300);  // the requests in flight come back
  const count = page.requestsSeen.length;
  await sleep(1500);
  const seen = page.requestsSeen.slice(count).map((r) => r.url);
  assert.deepEqual(seen, [], 'no requests while hidden');
  await other.close();
  await page.bringToFront();
  await framesAfter(page, 1, 1, 3);
});

test('an unplugged board says so plainly and shows no frozen picture', { timeout: 60000 }, async () => {
  const view = goneView;
  try {
    // Its cells showed pictures while it was there (the page keeps the number of the last).
    await waitFor(view, 'the board streamed before it was unplugged', (s) =>
      [1, 2, 3, 4].every((c) => cellOf(s, 0, c) && cellOf(s, 0, c).frame > 0));
    const message = await waitFor(view, 'the board reported gone', (s) =>
      s.state.boards[0].present === false && [1, 2, 3, 4].every((c) => !cellOf(s, 0, c).picture) &&
      s.state.boards[0].message, 15000);
    assert.match(message, /unplugged/);
    const board = await view.$eval('section.board[data-board="0"] .message', (e) => ({ text: e.innerText, shown: !e.hidden }));
    assert.deepEqual(board, { text: message, shown: true });

    const areas = await picturesOf(view, [1, 2, 3, 4].map((c) => [0, c]), 'area');
    for (const c of [1, 2, 3, 4]) {
      const cell = await view.$eval(cellSelector(0, c), (e) => ({
        picture: e.dataset.picture,
        img: !e.querySelector('img').hidden,
        src: e.querySelector('img').getAttribute('src'),
        text: e.querySelector('.nopicture').innerText,
      }));
      assert.deepEqual(cell, { picture: 'none', img: false, src: null, text: message }, `cell 0/${c}`);
      // Where the white bar was, the empty cell's grey: no picture at all.
      const corner = meanColour(areas[c - 1], { x0: 0.02, x1: 0.12, y0: 0.05, y1: 0.3 });
      assert.ok(corner.every((v) => v < 80), `cell 0/${c} shows no picture: ${corner.map(Math.round)}`);
    }
    // A board that is gone is not asked for pictures: only the state is polled.
    const count = view.requestsSeen.length;
    await sleep(2000);
    const later = view.requestsSeen.slice(count).map((r) => new URL(r.url).pathname);
    assert.ok(later.every((p) => p === '/api/state'), `only the state: ${later}`);
    assert.ok(later.length >= 1 && later.length <= 3, `the state about once a second: ${later.length} in 2 s`);
  } finally {
    await view.close();
  }
});
