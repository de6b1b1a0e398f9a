// The remote screen page in a real session: what the browser shows, where clicks land, what
// typed keys and text become on the remote display, the clipboard both ways, the display menu,
// and the end of the agent's session when the tab closes. Each test has a session of its own,
// on a fresh page, with the X client drawn anew.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, canvasColors, near, hex, screenshot, sleep } from './harness.mjs';
import { useSystem } from './systems.mjs';

// A 1280 x 720 screen split into two monitors: left 0..639, right 640..1279.
const W = 1280, H = 720, HALF = 640;
const BG = 0x303030;
const PATCHES = [
  { x: 100, y: 100, w: 200, h: 150, rgb: 0xd02020 }, // red, left
  { x: 380, y: 430, w: 180, h: 200, rgb: 0x20c040 }, // green, left
  { x: 760, y: 120, w: 260, h: 200, rgb: 0x2040e0 }, // blue, right
  { x: 1000, y: 460, w: 200, h: 180, rgb: 0xf0e020 }, // yellow, right
];
// Points of the background on each monitor, away from the patches and the pointer.
const BACKGROUND = [[30, 30], [600, 40], [680, 680], [1250, 30]];

let sys, page, probe;

describe('session', () => {
  useSystem('monitors', async (s) => {
    sys = s;
    probe = await sys.startProbe(['-bg', hex([(BG >> 16) & 255, (BG >> 8) & 255, BG & 255]),
      ...PATCHES.map((p) => `${p.x},${p.y},${p.w},${p.h},${p.rgb.toString(16).padStart(6, '0')}`)]);
    // Smaller than the remote screen, so that "Ajuster" scales the canvas down.
    page = await sys.openPage({ viewport: { width: 1000, height: 640 }, clipboard: true, fresh: true });
    await sys.connect(page);
  });

  // What the canvas shows of the screen strip [ox, ox + width): every patch and background point
  // that lies in it, as (expected, got) pairs; waits until they all match or time runs out.
  async function expectScreen(ox, width) {
    const want = [];
    for (const p of PATCHES) {
      if (p.x >= ox && p.x + p.w <= ox + width) want.push({ at: [p.x + p.w / 2 - ox, p.y + p.h / 2], rgb: p.rgb });
    }
    for (const [x, y] of BACKGROUND) if (x >= ox && x < ox + width) want.push({ at: [x - ox, y], rgb: BG });
    assert.ok(want.length >= 3, 'the strip holds patches to look at');
    let got = [];
    try {
      await waitFor(async () => {
        got = await canvasColors(page, want.map((w) => w.at));
        return want.every((w, i) => near(got[i], w.rgb));
      }, { timeout: 10000, what: 'les couleurs dessinées par le client X' });
    } catch {
      assert.fail('canvas colours: ' + want.map((w, i) => `${w.at} want ${w.rgb.toString(16)} got ${got[i] && hex(got[i])}`).join('; '));
    }
  }

  const canvasSize = () => page.evaluate(() => {
    const c = document.getElementById('screen-canvas');
    return { width: c.width, height: c.height };
  });

  test('the canvas shows what an X client drew on the first monitor', async () => {
    assert.deepEqual(await canvasSize(), { width: HALF, height: H });
    await expectScreen(0, HALF);
  });

  test('the display menu lists both monitors and switches what the canvas shows', async () => {
    const sel = page.locator('#b-display');
    await assert.doesNotReject(sel.waitFor({ state: 'visible' }));
    const options = await sel.locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options.map((o) => o[0]), ['0', '1', '-1']);
    assert.match(options[0][1], /^Écran 1\b.*640×720/);
    assert.match(options[1][1], /^Écran 2\b.*640×720/);
    assert.equal(options[2][1], 'Tous les écrans');
    assert.equal(await sel.inputValue(), '0');

    await sel.selectOption('1');
    await expectScreen(HALF, HALF);
    assert.deepEqual(await canvasSize(), { width: HALF, height: H });

    await sel.selectOption('-1');
    await waitFor(async () => (await canvasSize()).width === W, { what: 'le canevas à la taille de tout l\'écran' });
    assert.deepEqual(await canvasSize(), { width: W, height: H });
    await expectScreen(0, W);
    await screenshot(page, 'session');
  });

  // The whole screen shown, as the display menu leaves it.
  async function showWholeScreen() {
    await page.locator('#b-display').selectOption('-1');
    await waitFor(async () => (await canvasSize()).width === W, { what: 'le canevas à la taille de tout l\'écran' });
  }

  test('clicks on the scaled-down canvas land on the matching X pixel', async () => {
    await showWholeScreen();
    assert.equal(await page.locator('#b-fit').getAttribute('aria-pressed'), 'true');
    assert.equal((await page.locator('#b-fit').textContent()).trim(), 'Ajuster');
    const box = await page.locator('#screen-canvas').evaluate((c) => {
      const r = c.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    assert.ok(box.width < W && box.height < H, `canvas scaled down (shown ${box.width} x ${box.height})`);
    const { width: cw, height: ch } = await canvasSize();

    const clamp = (v, hi) => Math.max(0, Math.min(hi - 1, v));
    // Integer page coordinates inside the canvas: fractions of it, then its first and last
    // pixels (the last must give exactly the remote's last column and row).
    const targets = [
      ['quarter', Math.round(box.left + box.width * 0.25), Math.round(box.top + box.height * 0.3)],
      ['right patch', Math.round(box.left + box.width * 0.7), Math.round(box.top + box.height * 0.8)],
      ['top-left', Math.ceil(box.left), Math.ceil(box.top)],
      ['bottom-right', Math.ceil(box.left + box.width) - 1, Math.ceil(box.top + box.height) - 1],
    ];
    for (const [name, px, py] of targets) {
      const want = {
        x: clamp(Math.round((px - box.left) * cw / box.width), cw),
        y: clamp(Math.round((py - box.top) * ch / box.height), ch),
      };
      if (name === 'bottom-right') assert.deepEqual(want, { x: W - 1, y: H - 1 });
      const from = probe.lines.length;
      await page.mouse.click(px, py);
      const press = await waitFor(() => probe.buttons(from)[0], { timeout: 10000, what: `le clic ${name} sur l'écran X` });
      assert.deepEqual(press, { b: 1, ...want }, `${name}: page (${px}, ${py})`);
      assert.deepEqual(await sys.pointer(), want, `${name}: X pointer`);
    }
  });

  test('keys typed on the canvas and "Saisir du texte" reach the X client', async () => {
    await page.locator('#screen-canvas').focus();
    let from = probe.lines.length;
    for (const k of ['KeyH', 'KeyI', 'Shift+KeyA', 'Digit4', 'Space', 'Minus']) await page.keyboard.press(k);
    const typed = (f) => probe.keys(f).map((k) => k.text).join('');
    await waitFor(() => typed(from) === 'hiA4 -', { timeout: 10000, what: 'les touches dans le client X' })
      .catch(() => assert.fail(`keys typed: ${JSON.stringify(probe.keys(from))}`));
    assert.deepEqual(probe.keys(from).filter((k) => k.text).map((k) => k.sym), ['h', 'i', 'A', '4', 'space', 'minus']);

    const text = 'Été àçé — ñ€';
    from = probe.lines.length;
    await page.getByRole('button', { name: 'Saisir du texte' }).click();
    await page.locator('#text-card').waitFor({ state: 'visible' });
    await page.locator('#text-area').fill(text);
    await page.locator('#text-card').getByRole('button', { name: 'Saisir', exact: true }).click();
    assert.equal(await page.locator('#text-card').isHidden(), true);
    await waitFor(() => typed(from) === text, { timeout: 10000, what: 'le texte saisi dans le client X' })
      .catch(() => assert.fail(`text typed: ${JSON.stringify(typed(from))} want ${JSON.stringify(text)}`));
  });

  test('the clipboard goes both ways', async () => {
    const clip = page.locator('#b-clip');
    assert.equal(await clip.isVisible(), true);
    assert.equal(await clip.getAttribute('aria-pressed'), 'true');
    const readBrowser = () => page.evaluate(() => navigator.clipboard.readText());

    // Remote to browser: copied on the X display, written to the browser's clipboard.
    const remote = 'copié à distance ✓ ' + Date.now();
    await sys.setClipboard(remote);
    await waitFor(async () => (await readBrowser()) === remote, { timeout: 10000, what: 'le texte distant dans le presse-papiers du navigateur' });

    // Browser to remote: the page pushes the local clipboard when the canvas gets the focus.
    const local = 'copié dans le navigateur ✓ ' + Date.now();
    await page.evaluate((t) => navigator.clipboard.writeText(t), local);
    await page.locator('#b-fit').focus();
    await page.locator('#screen-canvas').focus();
    await waitFor(async () => (await sys.getClipboard()) === local, { timeout: 10000, what: 'le texte du navigateur sur l\'affichage X' })
      .catch(async () => assert.fail(`X clipboard holds ${JSON.stringify(await sys.getClipboard())}`));

    // Switched off, nothing more goes out; switched on again, the current text is pushed.
    await clip.click();
    assert.equal(await clip.getAttribute('aria-pressed'), 'false');
    const later = 'après réactivation ' + Date.now();
    await page.evaluate((t) => navigator.clipboard.writeText(t), later);
    await page.locator('#b-fit').focus();
    await page.locator('#screen-canvas').focus();
    await sleep(1000);
    assert.equal(await sys.getClipboard(), local, 'nothing pushed while switched off');
    await clip.click();
    assert.equal(await clip.getAttribute('aria-pressed'), 'true');
    await waitFor(async () => (await sys.getClipboard()) === later, { timeout: 10000, what: 'le texte poussé à la réactivation' });
  });

  test('closing the tab ends the agent\'s session', async () => {
    const ended = () => (sys.readLog().match(/session terminée/g) || []).length;
    assert.match(sys.readLog(), /session ouverte : "Visionneuse de test"/);
    const before = ended();
    await page.close();
    await waitFor(() => ended() > before, { timeout: 15000, what: 'la fin de session dans le journal de l\'agent' });
    assert.match(sys.readLog(), /session terminée : "Visionneuse de test"/);
  });
});
