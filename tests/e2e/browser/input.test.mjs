// What the page sends on its WebSocket for the inputs whose order or grouping matters: a key
// combination from the menu, Ctrl+V with the clipboard pushed first, wheel notches summed per
// animation frame, and exactly one "ack" per frame received. Each test watches a session of
// its own, on a fresh page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { waitFor, sleep } from './harness.mjs';
import { useSystem } from './systems.mjs';

let sys, page;
let sent = [];
let framesIn = 0;

describe('input', () => {
  useSystem('desk', async (s) => {
    sys = s;
    sent = [];
    framesIn = 0;
    await sys.startProbe([]);
    page = await sys.openPage({ viewport: { width: 1000, height: 700 }, clipboard: true, fresh: true });
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => {
        if (typeof f.payload === 'string') sent.push(JSON.parse(f.payload));
      });
      ws.on('framereceived', (f) => {
        if (typeof f.payload !== 'string') framesIn++;
      });
    });
    await sys.connect(page);
    await page.focus('#screen-canvas');
  });

  // The messages of the given kinds sent after `from`, without the "ack"s and pointer moves.
  const since = (from, kinds) => sent.slice(from).filter((m) => kinds.includes(m.t));

  test('a combination from the menu presses in order and releases in reverse', async () => {
    const from = sent.length;
    await page.selectOption('#b-keys', 'ControlLeft+ShiftLeft+Escape');
    await waitFor(() => since(from, ['kd', 'ku']).length >= 6, { timeout: 5000, what: 'six key messages' });
    assert.deepEqual(since(from, ['kd', 'ku']), [
      { t: 'kd', c: 'ControlLeft' }, { t: 'kd', c: 'ShiftLeft' }, { t: 'kd', c: 'Escape' },
      { t: 'ku', c: 'Escape' }, { t: 'ku', c: 'ShiftLeft' }, { t: 'ku', c: 'ControlLeft' },
    ]);
    assert.equal(await page.$eval('#b-keys', (s) => s.value), '', 'the menu is reset');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'screen-canvas');
  });

  test('Ctrl+V pushes the clipboard before the V leaves', async () => {
    await page.focus('#screen-canvas');
    await sleep(300);
    const text = 'collé depuis le navigateur ' + Date.now();
    await page.evaluate((t) => navigator.clipboard.writeText(t), text);
    const from = sent.length;
    await page.keyboard.press('Control+KeyV');
    await waitFor(() => since(from, ['kd']).some((m) => m.c === 'KeyV'), { timeout: 5000, what: 'kd KeyV' });
    const order = since(from, ['clip', 'kd']);
    const clip = order.findIndex((m) => m.t === 'clip' && m.s === text);
    const v = order.findIndex((m) => m.t === 'kd' && m.c === 'KeyV');
    assert.ok(clip >= 0, 'the clipboard text was sent: ' + JSON.stringify(order));
    assert.ok(clip < v, 'clip before kd KeyV: ' + JSON.stringify(order));
  });

  test('wheel notches within one animation frame leave as one summed message', async () => {
    const cases = [
      { name: 'pixels, down', mode: 0, dx: 0, dy: 100, want: { dx: 0, dy: -240 } },
      { name: 'lines, down and right', mode: 1, dx: 1, dy: 3, want: { dx: 96, dy: -288 } },
      { name: 'pages, up', mode: 2, dx: 0, dy: -1, want: { dx: 0, dy: 1920 } },
    ];
    for (const c of cases) {
      const from = sent.length;
      await page.evaluate(({ mode, dx, dy }) => {
        const cv = document.getElementById('screen-canvas');
        const r = cv.getBoundingClientRect();
        for (let i = 0; i < 2; i++) {
          cv.dispatchEvent(new WheelEvent('wheel', { deltaMode: mode, deltaX: dx, deltaY: dy, clientX: r.left + 10,
            clientY: r.top + 10, bubbles: true, cancelable: true }));
        }
      }, c);
      await waitFor(() => since(from, ['wh']).length >= 1, { timeout: 5000, what: c.name });
      await sleep(200);
      assert.deepEqual(since(from, ['wh']), [{ t: 'wh', ...c.want }], c.name);
    }
  });

  test('every frame received is acknowledged exactly once', async () => {
    // Keyboard and wheel activity above made the screen change; let the stream settle, then the
    // counts must agree (an ack leaves only after its frame is drawn).
    await waitFor(async () => {
      const acks = sent.filter((m) => m.t === 'ack').length;
      await sleep(300);
      return framesIn > 0 && acks === framesIn && sent.filter((m) => m.t === 'ack').length === acks;
    }, { timeout: 15000, what: 'as many acks as frames' });
    assert.ok(framesIn > 0);
  });

  // Last: it holds the agent still for a while.
  test('a machine that stops answering shows "Connexion instable…" and gets no key until it answers', async () => {
    const agent = sys.agent.pid;
    const state = () => { try { return /\) (\S)/.exec(fs.readFileSync(`/proc/${agent}/stat`, 'utf8'))[1]; } catch { return ''; } };
    const probe = sys.probe;
    const from = sent.length, probeFrom = probe.lines.length;
    await page.focus('#screen-canvas');
    process.kill(agent, 'SIGSTOP');
    try {
      await waitFor(() => state() === 'T', { timeout: 5000, what: "l'agent arrêté" });
      await page.locator('#unstable').waitFor({ state: 'visible', timeout: 6000 });
      assert.equal(await page.locator('#unstable').textContent(), 'Connexion instable…');
      for (let i = 0; i < 3; i++) await page.keyboard.press('KeyQ');
      await sleep(300);
      assert.deepEqual(since(from, ['kd', 'ku', 'text']), [], 'no key leaves for a silent machine');
    } finally {
      process.kill(agent, 'SIGCONT');
    }
    await page.locator('#unstable').waitFor({ state: 'hidden', timeout: 10000 });
    // Back: keys leave again, and only those reach the machine.
    await waitFor(async () => {
      await page.keyboard.press('KeyW');
      return probe.keys(probeFrom).some((k) => k.sym === 'w');
    }, { timeout: 10000, interval: 500, what: 'key w on the machine' });
    assert.deepEqual(probe.keys(probeFrom).filter((k) => k.sym !== 'w'), [], 'nothing typed while it was silent arrived');
    assert.ok(since(from, ['kd']).every((m) => m.c === 'KeyW'), JSON.stringify(since(from, ['kd'])));
  });
});
