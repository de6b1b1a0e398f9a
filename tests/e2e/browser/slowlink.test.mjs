// A slow link between the agent and the relay: the agent runs in a network namespace of this
// test's own and reaches the relay through a veth pair shaped to 1 Mbit/s each way (tbf), as a
// machine behind a small uplink would. The page decodes VP8 with WebCodecs and says so: a large
// picture moving across the screen then comes as video, drawn in the right place and colours,
// and once the screen is still the refinement makes it exact. A page without WebCodecs says PNG
// only and gets rectangles, drawn just as well. Needs root (namespace, tc): skipped otherwise.
// This file boots its own system behind the shaped link, shared by its tests, each of which
// starts from a clean viewer on a fresh page and leaves no probe or session behind.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startSystem, waitFor, canvasColors, near, screenshot, frameReader } from './harness.mjs';

const RATE = '1mbit';
const BG = 0x303030;
// Wider than 1280: the agent sends this screen's video as pictures of half its size, which the
// page scales back up.
const SW = 1440, SH = 720;
// Drawn by lv_xprobe: red from 0 to 255 left to right, green top to bottom, blue 128; it moves
// sideways (-move) and reports where it stopped.
const RAMP = { x: 100, y: 150, w: 700, h: 420 };
const rampAt = (dx, dy) => ((((dx * 255) / (RAMP.w - 1)) | 0) << 16) | ((((dy * 255) / (RAMP.h - 1)) | 0) << 8) | 128;

const canShape = (() => {
  if (process.getuid?.() !== 0) return 'needs root (network namespace and tc)';
  try {
    execFileSync('tc', ['-V'], { stdio: 'ignore' });
    execFileSync('ip', ['-V'], { stdio: 'ignore' });
  } catch {
    return 'ip or tc missing (iproute2)';
  }
  return true;
})();
const skip = canShape === true ? false : canShape;

const tag = process.pid % 100000;
const ns = `lvsl-${process.pid}`;
const hostIf = `lvsl${tag}h`, nsIf = `lvsl${tag}n`;
const net = `10.214.${process.pid % 250}`;
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 10000 });
const inNs = (...args) => execFileSync('ip', ['netns', 'exec', ns, ...args], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 10000 });

let sys, netUp = false;

before(async () => {
  if (skip) return;
  ip('netns', 'add', ns);
  netUp = true;
  ip('link', 'add', hostIf, 'type', 'veth', 'peer', 'name', nsIf, 'netns', ns);
  ip('addr', 'add', `${net}.1/30`, 'dev', hostIf);
  ip('link', 'set', hostIf, 'up');
  inNs('ip', 'addr', 'add', `${net}.2/30`, 'dev', nsIf);
  inNs('ip', 'link', 'set', nsIf, 'up');
  inNs('ip', 'link', 'set', 'lo', 'up');
  const tbf = ['root', 'tbf', 'rate', RATE, 'burst', '4096', 'latency', '100ms'];
  execFileSync('tc', ['qdisc', 'add', 'dev', hostIf, ...tbf], { timeout: 10000 });
  inNs('tc', 'qdisc', 'add', 'dev', nsIf, ...tbf);
  sys = await startSystem({ name: 'Poste derrière un lien lent', relayHost: `${net}.1`, screen: `${SW}x${SH}x24`, agentWrap: ['ip', 'netns', 'exec', ns] });
});

beforeEach(async () => { await sys?.beginTest(); });
afterEach(async () => { await sys?.endTest(); });

after(async () => {
  await sys?.stop();
  if (netUp) {
    try { ip('netns', 'del', ns); } catch { /* already gone */ }
    try { ip('link', 'del', hostIf); } catch { /* went with the namespace */ }
  }
});

// A page whose WebSocket to the viewer goes through the test: every message the page sends is
// parsed and kept, every frame it gets is kept, and while `hold` is set, frames without video
// that come after the first video frame wait here (so that what changed since video began is
// drawn from video frames alone). The agent starts video once a frame waited for the link.
async function watchedPage({ webcodecs }) {
  const page = await sys.openPage({ fresh: true });
  const readFrame = await frameReader(page);
  const w = { page, sent: [], frames: [], hold: false, sawVideo: false, held: [] };
  if (!webcodecs) {
    await page.addInitScript(() => { delete window.VideoDecoder; delete window.EncodedVideoChunk; });
  }
  await page.routeWebSocket(/\/ws\//, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      if (typeof m === 'string') { try { w.sent.push(JSON.parse(m)); } catch { w.sent.push(null); } }
      server.send(m);
    });
    server.onMessage((m) => {
      if (typeof m === 'string') return ws.send(m);
      const buf = Buffer.from(m);
      const es = readFrame(buf).rects;
      w.frames.push(es);
      const video = es.some((e) => e.codec === 2);
      w.sawVideo ||= video;
      if (w.hold && w.sawVideo && !video) w.held.push(buf);
      else ws.send(buf);
    });
    w.release = () => {
      w.hold = false;
      for (const b of w.held.splice(0)) ws.send(b);
    };
  });
  await page.reload();
  await sys.connect(page);
  return w;
}

// Points of the ramp stopped at (x, y), and of the background where it was before.
function checkpoints(x, y) {
  const pts = [[60, 60], [350, 210], [640, 360], [200, 380]].map(([dx, dy]) => ({ at: [x + dx, y + dy], want: rampAt(dx, dy) }));
  pts.push({ at: [x >= 80 ? x - 40 : x + RAMP.w + 40, y + 200], want: BG });
  return pts;
}

// `tol` for the ramp's points, `bgTol` (default the same) for the flat background's.
async function showsPicture(page, pts, tol, bgTol = tol) {
  const got = await canvasColors(page, pts.map((p) => p.at));
  return got.every((rgb, i) => near(rgb, pts[i].want, pts[i].want === BG ? bgTol : tol)) ? got : null;
}

test('over a slow link, motion comes as video and the still screen is refined', { skip, timeout: 120000 }, async () => {
  const w = await watchedPage({ webcodecs: true });
  // The page decodes VP8 and says so.
  await waitFor(() => w.sent.some((m) => m && m.t === 'cfg'), { what: 'the settings' });
  for (const c of w.sent.filter((m) => m && m.t === 'cfg')) assert.deepEqual(c.codecs, ['png', 'vp8']);

  w.hold = true;
  const probe = await sys.startProbe(['-bg', '303030', '-move', '90', `${RAMP.x},${RAMP.y},${RAMP.w},${RAMP.h},ramp`]);
  const line = await probe.waitLine(/^still \d+ \d+$/, { timeout: 30000 });
  const [x, y] = line.split(' ').slice(1).map(Number);
  const pts = checkpoints(x, y);

  // Video only since it began (rectangles are held back): the picture where it stopped, or at
  // one of its last steps (the agent may send the very last ones as rectangles, when the link
  // estimate says JPEG fits): the ramp within 14 levels (VP8 at this rate softens it), the flat
  // background within 6 (a colour range read wrong moves it by 11).
  const steps = [0, 1, 2, 3, 4, 5].flatMap((k) => [x + 24 * k, x - 24 * k]).filter((v) => v >= 0 && v + RAMP.w <= SW);
  try {
    await waitFor(async () => {
      for (const sx of steps) if (await showsPicture(w.page, checkpoints(sx, y), 14, 6)) return sx;
      return null;
    }, { timeout: 30000, what: 'the moved picture drawn from video' });
  } catch (e) {
    await screenshot(w.page, 'slowlink-video');
    const kinds = w.frames.map((es) => (es.some((x) => x.codec === 2) ? 'V' : 'R')).join('');
    throw new Error(`${e.message} ; trames (V vidéo, R rectangles) : ${kinds} ; retenues : ${w.held.length}`);
  }
  const video = w.frames.filter((es) => es.some((e) => e.codec === 2));
  assert.ok(video.length >= 3, `video frames: ${video.length}`);
  for (const es of video) {
    // The first entry carries the frame, the others (no bytes) more rectangles to draw from it.
    assert.ok(es.every((e) => e.codec === 2), 'video entries only');
    assert.ok(es[0].data.length > 0 && es.slice(1).every((e) => e.data.length === 0), 'the frame in the first entry');
    for (const e of es) assert.ok(e.x >= 0 && e.y >= 0 && e.w > 0 && e.h > 0 && e.x + e.w <= SW && e.y + e.h <= SH, 'inside the screen');
  }
  // The moving picture changes several rows of tiles a frame: one rectangle each.
  assert.ok(video.some((es) => es.length > 1), 'rectangles drawn from one picture');
  const key = video[0][0].data;
  assert.equal(key[0] & 1, 0, 'the stream starts with a key frame');
  // Its header: start code 9d 01 2a, then the picture's width and height (14 bits each).
  assert.deepEqual([...key.subarray(3, 6)], [0x9d, 0x01, 0x2a]);
  assert.deepEqual([key.readUInt16LE(6) & 0x3fff, key.readUInt16LE(8) & 0x3fff], [SW / 2, SH / 2], 'a picture of half the size');

  // The refinement, once let through, makes the still screen exact.
  w.release();
  await waitFor(() => showsPicture(w.page, pts, 4), { timeout: 30000, what: 'the refined picture' });
  assert.deepEqual(w.page.lvErrors, []);
  await probe.stop?.();
  await w.page.close();
});

test('a page without WebCodecs asks for no video and gets rectangles', { skip, timeout: 120000 }, async () => {
  const w = await watchedPage({ webcodecs: false });
  await waitFor(() => w.sent.some((m) => m && m.t === 'cfg'), { what: 'the settings' });
  for (const c of w.sent.filter((m) => m && m.t === 'cfg')) assert.deepEqual(c.codecs, ['png']);

  const probe = await sys.startProbe(['-bg', '303030', '-move', '40', `${RAMP.x},${RAMP.y},${RAMP.w},${RAMP.h},ramp`]);
  const line = await probe.waitLine(/^still \d+ \d+$/, { timeout: 30000 });
  const [x, y] = line.split(' ').slice(1).map(Number);
  await waitFor(() => showsPicture(w.page, checkpoints(x, y), 4), { timeout: 30000, what: 'the picture, from rectangles' });
  assert.ok(w.frames.length > 3);
  assert.ok(w.frames.every((es) => es.every((e) => e.codec !== 2)), 'no video');
  assert.deepEqual(w.page.lvErrors, []);
  await w.page.close();
});
