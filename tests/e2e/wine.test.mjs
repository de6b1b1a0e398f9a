// The Windows agent from end to end: lumivantor-agent.exe under Wine, set up from the install
// code of the Linux viewer, online on the Linux relay, and driven from the viewer's page in
// headless Chromium. A Windows program of ours (lv_wprobe.exe) covers the Wine screen with
// known colours and reports the clicks it receives; files go into the Wine prefix's C: drive
// and come back. The prefix, the Xvfb and every process are the test's own.
//
//   LV_WIN_BUILD   the Windows cross build (default build/win), with lumivantor-agent.exe and
//                  lv_wprobe.exe built
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSystem, waitFor, canvasColors, near, hex, run, Proc, screenshot } from './browser/harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const winBuild = path.resolve(repo, process.env.LV_WIN_BUILD || 'build/win');
const agentExe = path.join(winBuild, 'cmd/lumivantor-agent/lumivantor-agent.exe');
const probeExe = path.join(winBuild, 'tests/e2e/lv_wprobe.exe');

const W = 1024, H = 640;
const BG = 0x1d4e6b;
const PATCHES = [
  { x: 100, y: 100, w: 300, h: 200, rgb: 0xe9a21f },
  { x: 600, y: 350, w: 250, h: 180, rgb: 0x2fb35a },
];
const BACKGROUND = [[30, 30], [980, 40], [500, 600]];

// The Wine prefix's path for a file of ours: Wine shows the whole Unix tree as drive Z:.
const winePath = (p) => 'Z:' + p.replaceAll('/', '\\');

let sys, page, probe, prefix, keeper;
let wineEnv;

before(async () => {
  for (const f of [agentExe, probeExe]) {
    if (!fs.existsSync(f)) throw new Error(`${f} introuvable : construisez-le avec scripts/build-windows lumivantor-agent lv_wprobe`);
  }
  prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'lv-wine-e2e-'));
  wineEnv = { WINEPREFIX: prefix, WINEARCH: 'win64', WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  sys = await startSystem({
    screen: `${W}x${H}x24`,
    name: 'Poste Windows',
    agentBin: agentExe,
    agentWrap: ['wine'],
    agentEnv: wineEnv,
    agentPath: winePath,
    installCode: true,
    probeCmd: ['wine', probeExe],
    // A fresh prefix on the test's display. Wine ends its system programs a few seconds after
    // the last ordinary program and one starting meanwhile gets a second, dying set: so wait
    // for the set wineboot started to go, keep the server, and keep one idle program up.
    beforeAgent: async (s) => {
      await run('wineboot', ['-i'], { env: s.agentEnv, timeout: 300000 });
      await run('wineserver', ['-w'], { env: s.agentEnv, timeout: 120000, allowFail: true });
      await run('wineserver', ['-p'], { env: s.agentEnv, timeout: 30000 });
      keeper = s.track(new Proc('wine cmd', 'wine', ['cmd'], { env: s.agentEnv, stdio: ['pipe', 'ignore', 'ignore'] }));
    },
  });
  probe = await sys.startProbe(['-bg', hex([(BG >> 16) & 255, (BG >> 8) & 255, BG & 255]),
    ...PATCHES.map((p) => `${p.x},${p.y},${p.w},${p.h},${p.rgb.toString(16).padStart(6, '0')}`)]);
  page = await sys.openPage({ viewport: { width: 1300, height: 860 } });
  await sys.connect(page);
});

after(async () => {
  await sys?.stop();
  if (wineEnv) await run('wineserver', ['-k'], { env: { ...process.env, ...wineEnv }, timeout: 30000, allowFail: true }).catch(() => {});
  if (prefix && !process.env.LV_KEEP_TMP) fs.rmSync(prefix, { recursive: true, force: true });
});

test('the agent was set up from the viewer\'s install code and speaks as a Windows machine', async () => {
  assert.match(sys.installCode, /^LVT\d+-/);
  // Its configuration went where we asked, through drive Z:, and it came online on our relay.
  assert.ok(fs.existsSync(path.join(sys.dir, 'agent', 'agent.key')), 'the agent key is in the folder given as Z:\\…');
  assert.match(sys.readLog(), new RegExp(`en ligne sur le relais 127\\.0\\.0\\.1:${sys.relayPort}`));
  // The session's file panel starts at the drives of a Windows machine.
  await page.getByRole('button', { name: 'Fichiers' }).click();
  await page.locator('#files').waitFor({ state: 'visible' });
  await waitFor(async () => (await page.locator('#f-list .frow').evaluateAll((rows) => rows.map((r) => r.dataset.name)))
    .some((n) => /^[A-Z]:\\?$/.test(n)), { timeout: 20000, what: 'les lecteurs de la machine Windows' });
  const drives = await page.locator('#f-list .frow').evaluateAll((rows) => rows.map((r) => r.dataset.name));
  assert.ok(drives.some((n) => n.startsWith('C:')), `drive C: listed among ${drives}`);
});

test('the frame shows the colours of the Wine window', async () => {
  const want = [
    ...PATCHES.map((p) => ({ at: [p.x + p.w / 2, p.y + p.h / 2], rgb: p.rgb })),
    ...BACKGROUND.map((at) => ({ at, rgb: BG })),
  ];
  let got = [];
  try {
    await waitFor(async () => {
      const size = await page.evaluate(() => {
        const c = document.getElementById('screen-canvas');
        return [c.width, c.height];
      });
      if (size[0] !== W || size[1] !== H) return false;
      got = await canvasColors(page, want.map((w) => w.at));
      return want.every((w, i) => near(got[i], w.rgb));
    }, { timeout: 20000, what: 'les couleurs de la fenêtre Wine' });
  } catch {
    assert.fail('canvas colours: ' + want.map((w, i) => `${w.at} want ${w.rgb.toString(16)} got ${got[i] && hex(got[i])}`).join('; '));
  }
  await screenshot(page, 'wine-session');
});

test('a click on the canvas lands at the same pixel of the Wine window', async () => {
  const box = await page.locator('#screen-canvas').evaluate((c) => {
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  const clamp = (v, hi) => Math.max(0, Math.min(hi - 1, v));
  // Inside the first patch, on the background, and the canvas's last pixel.
  const targets = [
    ['patch', box.left + box.width * (250 / W), box.top + box.height * (200 / H)],
    ['background', box.left + box.width * 0.9, box.top + box.height * 0.1],
    ['bottom-right', Math.ceil(box.left + box.width) - 1, Math.ceil(box.top + box.height) - 1],
  ];
  for (const [name, fx, fy] of targets) {
    const px = Math.round(fx), py = Math.round(fy);
    const want = {
      x: clamp(Math.round((px - box.left) * W / box.width), W),
      y: clamp(Math.round((py - box.top) * H / box.height), H),
    };
    const from = probe.lines.length;
    await page.mouse.click(px, py);
    const press = await waitFor(() => probe.buttons(from)[0], { timeout: 15000, what: `le clic ${name} dans la fenêtre Wine` });
    assert.deepEqual(press, { b: 1, ...want }, `${name}: page (${px}, ${py})`);
  }
  // A right click is button 3 there too.
  const from = probe.lines.length;
  await page.mouse.click(Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2), { button: 'right' });
  const press = await waitFor(() => probe.buttons(from)[0], { timeout: 15000, what: 'le clic droit dans la fenêtre Wine' });
  assert.equal(press.b, 3);
});

test('a file uploads into the Wine prefix\'s C: drive and downloads back byte for byte', async () => {
  const destUnix = path.join(prefix, 'drive_c', 'users', 'Public', 'Reçus du visionneur');
  fs.mkdirSync(destUnix, { recursive: true });
  const destWin = 'C:\\users\\Public\\Reçus du visionneur';
  const local = path.join(sys.dir, 'à envoyer');
  fs.mkdirSync(local);
  const name = 'données été.bin';
  const bytes = crypto.randomBytes(3 * 1024 * 1024 + 123);
  fs.writeFileSync(path.join(local, name), bytes);

  await page.locator('#f-path').fill(destWin);
  await page.locator('#f-path').press('Enter');
  await waitFor(async () => (await page.locator('#f-path').inputValue()) === destWin
    && (await page.locator('#f-mkdir').isDisabled()) === false, { timeout: 20000, what: 'le dossier de destination ouvert' });

  await page.locator('#f-input').setInputFiles(path.join(local, name));
  const status = page.locator('#f-transfers .xfer').filter({ has: page.locator('.name', { hasText: name }) }).locator('.status');
  await waitFor(async () => (await status.textContent()) === 'envoyé', { timeout: 60000, what: 'l\'envoi terminé' });
  const landed = path.join(destUnix, name);
  assert.ok(fs.existsSync(landed), `${landed} exists`);
  assert.ok(fs.readFileSync(landed).equals(bytes), 'the file on drive C: has the bytes sent');

  // Back from the Windows side, through the listing's download link.
  const row = page.locator(`.frow[data-name="${name}"]`);
  await waitFor(async () => (await row.count()) === 1, { timeout: 20000, what: 'le fichier envoyé dans la liste' });
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), row.getByText('Télécharger').click()]);
  assert.equal(download.suggestedFilename(), name);
  assert.ok(fs.readFileSync(await download.path()).equals(bytes), 'the download has the bytes sent');
});
