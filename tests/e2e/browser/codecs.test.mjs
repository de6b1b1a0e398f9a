// PNG beside JPEG in a real session: the page announces that it decodes PNG, the agent then
// marks its frames and sends the flat parts of the screen as lossless palette PNG and a picture
// beside them as JPEG, in the same frames; the page draws both and still acknowledges every
// frame once. The WebSocket between the page and the viewer is watched from Playwright, and
// its frames read with the page's own reader. Each test watches a session of its own, on a
// fresh page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, canvasColors, near, hex, screenshot, frameReader } from './harness.mjs';
import { useSystem } from './systems.mjs';

const BG = 0x303030;
const FLAT = { x: 100, y: 100, w: 300, h: 200, rgb: 0x1e90c8 };
// Drawn by lv_xprobe: red from 0 to 255 left to right, green top to bottom, blue 128.
const RAMP = { x: 640, y: 160, w: 512, h: 384 };
const rampAt = (x, y) => ((((x - RAMP.x) * 255 / (RAMP.w - 1)) | 0) << 16) | ((((y - RAMP.y) * 255 / (RAMP.h - 1)) | 0) << 8) | 128;
const rgbOf = (v) => [(v >> 16) & 255, (v >> 8) & 255, v & 255];

let sys, page, readFrame;
let frames = [];  // the binary messages the page received, as Buffers
let sent = [];    // the text messages it sent, parsed

describe('codecs', () => {
  useSystem('desk', async (s) => {
    sys = s;
    frames = [];
    sent = [];
    await sys.startProbe(['-bg', hex(rgbOf(BG)), `${FLAT.x},${FLAT.y},${FLAT.w},${FLAT.h},${FLAT.rgb.toString(16)}`,
      `${RAMP.x},${RAMP.y},${RAMP.w},${RAMP.h},ramp`]);
    page = await sys.openPage({ viewport: { width: 1400, height: 900 }, fresh: true });
    readFrame = await frameReader(page);
    page.on('websocket', (ws) => {
      ws.on('framereceived', (f) => { if (typeof f.payload !== 'string') frames.push(Buffer.from(f.payload)); });
      ws.on('framesent', (f) => {
        if (typeof f.payload !== 'string') return;
        try { sent.push(JSON.parse(f.payload)); } catch { sent.push(null); }
      });
    });
    await sys.connect(page);
  });

  const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

  test('the page asks for PNG and gets marked frames mixing PNG and JPEG', async () => {
    const cfgs = sent.filter((m) => m && m.t === 'cfg');
    assert.ok(cfgs.length >= 1, 'the page sent its settings');
    // PNG always; VP8 too where the browser decodes it (slowlink.test.mjs covers video).
    for (const c of cfgs) assert.ok(c.codecs.includes('png') && c.codecs.every((n) => n === 'png' || n === 'vp8'), `${c.codecs}`);

    // The first frame may leave before the settings arrive; from the first marked one on, all are.
    const mixed = await waitFor(() => frames.map(readFrame).find((f) => f.marked &&
      f.rects.some((r) => r.codec === 1) && f.rects.some((r) => r.codec === 0)), { timeout: 20000, what: 'une trame PNG et JPEG' });
    const parsed = frames.map(readFrame);
    const first = parsed.findIndex((f) => f.marked);
    assert.ok(parsed.slice(first).every((f) => f.marked), 'every frame after the first marked one is marked');
    for (const r of mixed.rects) {
      assert.ok(r.codec === 0 || r.codec === 1, `codec ${r.codec}`);
      if (r.codec === 1) assert.ok(r.data.subarray(0, 8).equals(PNG_SIGNATURE), 'a PNG image');
      else assert.deepEqual([...r.data.subarray(0, 2)], [0xff, 0xd8], 'a JPEG image');
    }
    // The picture goes as JPEG, the flat patch as PNG.
    const inside = (r, x, y) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
    const codecsAt = (x, y) => parsed.slice(first).flatMap((f) => f.rects).filter((r) => inside(r, x, y)).map((r) => r.codec);
    const onRamp = codecsAt(RAMP.x + 200, RAMP.y + 150), onFlat = codecsAt(FLAT.x + 150, FLAT.y + 100);
    assert.ok(onRamp.length > 0 && onRamp.every((c) => c === 0), `the ramp is JPEG (${onRamp})`);
    assert.ok(onFlat.length > 0 && onFlat.every((c) => c === 1), `the flat patch is PNG (${onFlat})`);
  });

  test('the canvas shows the PNG parts exactly and the JPEG picture closely', async () => {
    const exact = [[FLAT.x + 150, FLAT.y + 100, FLAT.rgb], [FLAT.x + 3, FLAT.y + 3, FLAT.rgb], [30, 30, BG], [600, 650, BG]];
    const ramp = [[RAMP.x + 60, RAMP.y + 50], [RAMP.x + 256, RAMP.y + 192], [RAMP.x + 450, RAMP.y + 330]];
    let got = [];
    try {
      await waitFor(async () => {
        // Single pixels where the colour is flat (it must be exact), small blocks on the ramp.
        got = [...await canvasColors(page, exact.map(([x, y]) => [x, y]), 1),
          ...await canvasColors(page, ramp, 5)];
        return exact.every(([, , rgb], i) => hex(got[i]) === hex(rgbOf(rgb))) &&
          ramp.every(([x, y], i) => near(got[exact.length + i], rampAt(x, y), 12));
      }, { timeout: 20000, what: 'les couleurs exactes et la rampe' });
    } catch {
      assert.fail('canvas: ' + [...exact.map(([x, y, rgb], i) => `(${x},${y}) want ${hex(rgbOf(rgb))} got ${got[i] && hex(got[i])}`),
        ...ramp.map(([x, y], i) => `(${x},${y}) want ~${hex(rgbOf(rampAt(x, y)))} got ${got[exact.length + i] && hex(got[exact.length + i])}`)].join('; '));
    }
    await screenshot(page, 'codecs');
    assert.deepEqual(page.lvErrors, []);
  });

  test('every frame is acknowledged once', async () => {
    // Nothing changes on the screen any more: frames stop once the refinement is done, and then
    // the page has sent exactly one acknowledgement for each.
    const acks = () => sent.filter((m) => m && m.t === 'ack').length;
    await waitFor(async () => {
      const n = frames.length;
      await new Promise((r) => setTimeout(r, 1500));
      return frames.length === n && acks() === n;
    }, { timeout: 30000, what: `un accusé par trame (${frames.length} trames, ${acks()} accusés)` });
  });
});
