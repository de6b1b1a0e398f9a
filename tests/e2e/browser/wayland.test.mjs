// The remote screen page against the agent on a Wayland desktop: a headless GNOME session
// (Mutter, PipeWire, WirePlumber on a bus of their own) with lv_wlprobe drawing known colours
// and reporting the presses it gets. The agent is started with the session's variables and no
// DISPLAY, and must pick GNOME's remote desktop by itself. Each test has a session of its own,
// on a fresh page, with the Wayland client drawn anew. Skipped only when Mutter (or the rest of
// a GNOME session) is not installed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, canvasColors, near, hex, screenshot } from './harness.mjs';
import { useSystem } from './systems.mjs';
import { missingSessionProgram } from './wayland_session.mjs';

const W = 1280, H = 720;
const BG = 0x203040;
const PATCHES = [
  { x: 80, y: 60, w: 220, h: 160, rgb: 0xe02020 },    // red, top left
  { x: 900, y: 90, w: 300, h: 180, rgb: 0x20c040 },   // green, top right
  { x: 500, y: 470, w: 240, h: 200, rgb: 0x2040e0 },  // blue, bottom middle
];
// Background points away from the patches and from every place a test clicks (the agent draws
// the pointer into the picture where it rests).
const BACKGROUND = [[20, 700], [640, 30], [1260, 700], [420, 300]];

const missing = missingSessionProgram();

describe('Wayland', { skip: missing ? `${missing} n'est pas installé : pas de session GNOME à tester` : false }, () => {
  let sys, page, probe;
  useSystem('wayland', async (s) => {
    sys = s;
    probe = await sys.startProbe(['-bg', hex([(BG >> 16) & 255, (BG >> 8) & 255, BG & 255]),
      ...PATCHES.map((p) => `${p.x},${p.y},${p.w},${p.h},${p.rgb.toString(16).padStart(6, '0')}`)]);
    // Smaller than the remote screen, so that the canvas is scaled down.
    page = await sys.openPage({ viewport: { width: 1000, height: 640 }, fresh: true });
    await sys.connect(page);
  });

  const canvasBox = () => page.locator('#screen-canvas').evaluate((c) => {
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, cw: c.width, ch: c.height };
  });

  test('the agent runs the GNOME desktop and the canvas shows what the Wayland client drew', async () => {
    const log = sys.readLog();
    assert.match(log, /bureau : gnome \(XDG_SESSION_TYPE=wayland, GNOME \(Mutter\) répond\)/, log);
    assert.doesNotMatch(log, /bureau : x11/);
    const box = await canvasBox();
    assert.deepEqual([box.cw, box.ch], [W, H], 'the canvas has the monitor\'s size');

    const want = [
      ...PATCHES.map((p) => ({ at: [p.x + p.w / 2, p.y + p.h / 2], rgb: p.rgb })),
      ...BACKGROUND.map((at) => ({ at, rgb: BG })),
    ];
    let got = [];
    try {
      await waitFor(async () => {
        got = await canvasColors(page, want.map((w) => w.at));
        return want.every((w, i) => near(got[i], w.rgb));
      }, { timeout: 10000, what: 'les couleurs dessinées par le client Wayland' });
    } catch {
      assert.fail('canvas colours: ' + want.map((w, i) => `${w.at} want ${w.rgb.toString(16)} got ${got[i] && hex(got[i])}`).join('; '));
    }
    // A patch's edges where the client put them: just inside is its colour, just outside the
    // background.
    const red = PATCHES[0];
    const edges = await canvasColors(page, [[red.x + 4, red.y + 4], [red.x - 5, red.y + 4], [red.x + red.w + 4, red.y + red.h - 4],
      [red.x + red.w - 5, red.y + red.h - 5]], 3);
    assert.ok(near(edges[0], red.rgb) && near(edges[3], red.rgb), `inside the red patch: ${edges.map(hex)}`);
    assert.ok(near(edges[1], BG) && near(edges[2], BG), `outside the red patch: ${edges.map(hex)}`);
    await screenshot(page, 'wayland');
  });

  test('clicks on the scaled-down canvas land on the matching pixel of the Wayland client', async () => {
    const box = await canvasBox();
    assert.ok(box.width < W && box.height < H, `canvas scaled down (shown ${box.width} x ${box.height})`);
    const clamp = (v, hi) => Math.max(0, Math.min(hi - 1, v));
    const targets = [
      ['left', 0, Math.round(box.left + box.width * 0.1), Math.round(box.top + box.height * 0.55)],
      ['blue patch, right button', 2, Math.round(box.left + box.width * 0.47), Math.round(box.top + box.height * 0.8)],
      ['top-left', 0, Math.ceil(box.left), Math.ceil(box.top)],
      ['bottom-right', 0, Math.ceil(box.left + box.width) - 1, Math.ceil(box.top + box.height) - 1],
    ];
    for (const [name, button, px, py] of targets) {
      const want = {
        x: clamp(Math.round((px - box.left) * W / box.width), W),
        y: clamp(Math.round((py - box.top) * H / box.height), H),
      };
      if (name === 'bottom-right') assert.deepEqual(want, { x: W - 1, y: H - 1 });
      const from = probe.lines.length;
      await page.mouse.click(px, py, { button: button === 2 ? 'right' : 'left' });
      const press = await waitFor(() => probe.buttons(from)[0], { timeout: 10000, what: `le clic ${name} dans le client Wayland` });
      assert.deepEqual(press, { b: button === 2 ? 3 : 1, ...want }, `${name}: page (${px}, ${py})`);
    }
  });
});
