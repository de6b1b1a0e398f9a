// Faults injected into the running system: the relay killed and restarted, the viewer or the
// agent killed in the middle of a transfer, a file system that refuses writes. Each scenario
// starts its own system (private Xvfb, real relay, agent, viewer and headless Chromium, see
// browser/harness.mjs), breaks one part for real and checks what the others do about it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startSystem, waitFor, canvasColors, near, sleep } from './browser/harness.mjs';

const MiB = 1 << 20;
// What the X client of the test draws, and a point inside its patch.
const PROBE = ['-bg', '1d4e6b', '100,100,300,200,e9a21f'];
const PATCH_AT = [250, 200], PATCH_RGB = 0xe9a21f;

// "1s", "32s", "1m0s", "500ms" as milliseconds.
function durationMs(text) {
  let ms = 0;
  for (const [, n, unit] of text.matchAll(/(\d+(?:\.\d+)?)(ms|h|m|s)/g)) {
    ms += Number(n) * { ms: 1, s: 1000, m: 60000, h: 3600000 }[unit];
  }
  return ms;
}

const count = (text, needle) => text.split(needle).length - 1;

// `promise`'s value, or `fallback` once `ms` have passed. The timer goes with the race: left
// pending, it would keep the test process alive that long after the last test (a minute, for
// the download's bound).
async function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Runs `fn` with a fresh system stopped afterwards, whatever happened.
async function withSystem(opts, fn) {
  const sys = await startSystem(opts);
  try {
    await fn(sys);
  } finally {
    await sys.stop();
  }
}

// Opens the page, connects to the agent and waits until the probe's patch is on the canvas;
// returns the page and the session identifier the viewer gave.
async function openSession(sys, page) {
  page = page || await sys.openPage({ viewport: { width: 1300, height: 800 } });
  const [resp] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/connect', { timeout: 30000 }),
    sys.connect(page),
  ]);
  assert.equal(resp.status(), 200, 'the viewer connected');
  const { sid } = await resp.json();
  assert.ok(sid, 'the connect reply names the session');
  await waitFor(async () => near((await canvasColors(page, [PATCH_AT]))[0], PATCH_RGB),
    { timeout: 20000, what: 'le motif du client X sur le canevas' });
  return { page, sid };
}

// The cookie the browser context got from the one-time link, for requests of the test's own.
async function cookieOf(sys) {
  const cookies = await sys.context.cookies(sys.origin);
  assert.ok(cookies.length > 0, 'the browser holds the viewer\'s cookie');
  return cookies.map((c) => `${c.name}=${c.value}`).join('; ');
}

// A request to the viewer's interface with the page's cookie and key (and its origin, which
// the viewer asks of anything that changes state).
function viewerRequest(sys, cookie, method, target, headers = {}) {
  const u = new URL(sys.origin);
  return http.request({
    host: '127.0.0.1', port: Number(u.port), method, path: target, agent: false,
    headers: { Cookie: cookie, Origin: sys.origin, 'X-Lumivantor-Key': sys.key, ...headers },
  });
}

// Hidden temporary files of uploads in `dir`.
const partsIn = (dir) => fs.readdirSync(dir).filter((n) => n.endsWith('.part'));

// Writes `bytes` of pseudo-random data to `file` without holding it all in memory.
function writeBigFile(file, bytes) {
  const block = crypto.randomBytes(MiB);
  const fd = fs.openSync(file, 'w');
  try {
    for (let off = 0; off < bytes; off += MiB) {
      block.writeUInt32BE(off / MiB, 0); // no two blocks alike
      fs.writeSync(fd, block, 0, Math.min(MiB, bytes - off));
    }
  } finally {
    fs.closeSync(fd);
  }
}

test('a relay restarted on its port gets the agent back within the agent\'s retry delay', { timeout: 120000 }, async () => {
  await withSystem({}, async (sys) => {
    const onlineBefore = count(sys.readLog(), 'en ligne sur le relais');
    const from = sys.readLog().length;
    const retries = () => [...sys.readLog().slice(from).matchAll(/nouvelle tentative dans (\S+)/g)].map((m) => m[1]);

    await sys.killRelay();
    // The registration breaks with the relay and the agent says when it tries again.
    await waitFor(() => retries().length > 0, { timeout: 10000, what: 'l\'agent qui annonce sa nouvelle tentative' });
    await sys.restartRelay();
    // The last attempt that failed before the relay was back set the delay of the next one.
    const announced = retries().at(-1);
    const delay = durationMs(announced);
    assert.ok(delay > 0, `a retry delay in the log (${announced})`);
    const margin = 5000; // the dial, TLS and the registration exchange on a busy machine
    await waitFor(() => count(sys.readLog(), 'en ligne sur le relais') > onlineBefore,
      { timeout: delay + margin, interval: 50, what: `l'agent de nouveau en ligne (tentative annoncée dans ${announced})` });
    assert.equal(sys.agent.exited, null, 'the agent kept running');
  });
});

test('a relay killed during a session ends it as "connexion perdue"; the agent serves the next viewer', { timeout: 180000 }, async () => {
  await withSystem({}, async (sys) => {
    await sys.startProbe(PROBE);
    const { page } = await openSession(sys);
    const from = sys.readLog().length;
    const onlineBefore = count(sys.readLog(), 'en ligne sur le relais');

    await sys.killRelay();
    await page.locator('#end-card').waitFor({ state: 'visible', timeout: 30000 });
    assert.match(await page.locator('#end-msg').textContent(), /^connexion perdue : \S/);
    await waitFor(() => sys.readLog().slice(from).includes('session terminée'),
      { timeout: 30000, what: 'la fin de la session dans le journal de l\'agent' });

    await sys.restartRelay();
    await waitFor(() => count(sys.readLog(), 'en ligne sur le relais') > onlineBefore,
      { timeout: 30000, what: 'l\'agent de nouveau en ligne' });
    // A new session from the same page: admitted, and the desktop drawn again.
    await page.locator('#end-home').click();
    await openSession(sys, page);
    assert.equal(await page.locator('#end-card').isHidden(), true);
  });
});

test('a viewer killed during an upload leaves no file under the destination name, and no temporary file', { timeout: 180000 }, async () => {
  await withSystem({}, async (sys) => {
    await sys.startProbe(PROBE);
    const dest = path.join(sys.dir, 'destination');
    fs.mkdirSync(dest);
    const final = path.join(dest, 'archive.bin');
    const { sid } = await openSession(sys);
    const cookie = await cookieOf(sys);

    // Watches the destination name from before the first byte until the end of the test.
    let seen = null;
    const watcher = setInterval(() => { if (!seen && fs.existsSync(final)) seen = fs.statSync(final).size; }, 5);
    const total = 200 * MiB;
    const req = viewerRequest(sys, cookie, 'POST',
      `/api/s/${sid}/upload?dir=${encodeURIComponent(dest)}&name=archive.bin&overwrite=0`,
      { 'Content-Type': 'application/octet-stream', 'Content-Length': String(total) });
    let reqError = null;
    req.on('error', (e) => { reqError = e; });
    req.on('response', (r) => r.resume());
    try {
      // Part of the body only: the rest never comes, the upload stays in progress.
      const piece = crypto.randomBytes(MiB);
      for (let i = 0; i < 24 && !reqError; i++) {
        if (!req.write(piece)) await within(new Promise((r) => req.once('drain', r)), 10000);
      }
      const tmp = await waitFor(() => {
        const p = partsIn(dest);
        return p.length === 1 && fs.statSync(path.join(dest, p[0])).size >= 8 * MiB && p[0];
      }, { timeout: 30000, what: 'le fichier temporaire de l\'envoi qui grandit' });
      assert.ok(tmp.startsWith('.archive.bin.'), `temporary name ${tmp} is hidden beside the target`);

      const from = sys.readLog().length;
      sys.viewer.killNow();
      await sys.viewer.exitPromise;
      // The agent notices the end of the session and drops what it had received.
      await waitFor(() => sys.readLog().slice(from).includes('session terminée'),
        { timeout: 30000, what: 'la fin de la session dans le journal de l\'agent' });
      await waitFor(() => partsIn(dest).length === 0, { timeout: 10000, what: 'le fichier temporaire supprimé' });
      await sleep(500); // one more look after the agent is done with the session
      assert.equal(seen, null, `nothing ever appeared as ${final}`);
      assert.deepEqual(fs.readdirSync(dest), []);
      assert.equal(sys.agent.exited, null, 'the agent kept running');
    } finally {
      clearInterval(watcher);
      req.destroy();
    }
  });
});

test('a file size limit refuses an upload with the system\'s reason; the session goes on', { timeout: 180000 }, async () => {
  const limit = 4 * MiB;
  await withSystem({ agentWrap: ['prlimit', `--fsize=${limit}`, '--'] }, async (sys) => {
    await sys.startProbe(PROBE);
    const dest = path.join(sys.dir, 'destination');
    fs.mkdirSync(dest);
    const local = path.join(sys.dir, 'local');
    fs.mkdirSync(local);
    writeBigFile(path.join(local, 'trop gros.bin'), 3 * limit);
    fs.writeFileSync(path.join(local, 'petit.txt'), 'tient dans la limite\n');
    const { page } = await openSession(sys);

    await page.getByRole('button', { name: 'Fichiers' }).click();
    await page.locator('#files').waitFor({ state: 'visible' });
    await page.locator('#f-path').fill(dest);
    await page.locator('#f-path').press('Enter');
    await waitFor(async () => (await page.locator('#f-mkdir').isDisabled()) === false, { what: 'le dossier de destination ouvert' });

    const statusOf = (name) => page.locator('#f-transfers .xfer').filter({ has: page.locator('.name', { hasText: name }) })
      .locator('.status');
    await page.locator('#f-input').setInputFiles(path.join(local, 'trop gros.bin'));
    const status = await waitFor(async () => {
      const t = await statusOf('trop gros.bin').textContent();
      return t && !/%$/.test(t) && t;
    }, { timeout: 60000, what: 'la fin de l\'envoi refusé' });
    // The agent's reason, as the system words it: the write that went over the limit.
    assert.match(status, /^écriture de .+ : File too large$/);
    assert.equal(await statusOf('trop gros.bin').evaluate((e) => e.classList.contains('bad')), true);
    assert.equal(fs.existsSync(path.join(dest, 'trop gros.bin')), false, 'no partial file under the name');
    await waitFor(() => partsIn(dest).length === 0, { timeout: 10000, what: 'le fichier temporaire supprimé' });
    assert.equal(sys.agent.exited, null, 'the agent survived the write beyond the limit');

    // The same session still serves files, and the screen.
    await page.locator('#f-input').setInputFiles(path.join(local, 'petit.txt'));
    await waitFor(async () => (await statusOf('petit.txt').textContent()) === 'envoyé', { timeout: 30000, what: 'le petit envoi' });
    assert.equal(fs.readFileSync(path.join(dest, 'petit.txt'), 'utf8'), 'tient dans la limite\n');
    assert.equal(await page.locator('#end-card').isHidden(), true);
    assert.ok(near((await canvasColors(page, [PATCH_AT]))[0], PATCH_RGB));
  });
});

test('an agent killed during a download cuts the reply short of its announced length, without hanging', { timeout: 180000 }, async () => {
  await withSystem({}, async (sys) => {
    await sys.startProbe(PROBE);
    const size = 200 * MiB;
    const src = path.join(sys.dir, 'distant.bin');
    writeBigFile(src, size);
    const { sid } = await openSession(sys);
    const cookie = await cookieOf(sys);

    const req = viewerRequest(sys, cookie, 'GET', `/api/s/${sid}/download?path=${encodeURIComponent(src)}`);
    const res = await new Promise((resolve, reject) => {
      req.once('response', resolve);
      req.once('error', reject);
      req.end();
    });
    try {
      assert.equal(res.statusCode, 200);
      const announced = Number(res.headers['content-length']);
      assert.equal(announced, size, 'the reply announces the file\'s length');

      let got = 0;
      let ended = null;
      const finished = new Promise((resolve) => {
        res.on('data', (c) => { got += c.length; });
        res.once('end', () => { ended = ended || 'end'; resolve(); });
        res.once('aborted', () => { ended = ended || 'aborted'; resolve(); });
        res.once('error', (e) => { ended = ended || `error ${e.code || e.message}`; resolve(); });
        res.once('close', () => resolve());
      });
      // A few pieces in, the reading stops: the download is under way when the agent dies.
      await waitFor(() => got >= 4 * MiB, { timeout: 30000, what: 'le début du téléchargement' });
      res.pause();
      sys.agent.killNow();
      await sys.agent.exitPromise;
      res.resume();

      const outcome = await within(finished.then(() => 'ended'), 60000, 'hung');
      assert.equal(outcome, 'ended', `the reply ends (${got} of ${announced} bytes read)`);
      assert.ok(got < announced, `fewer bytes than announced (${got} < ${announced})`);
      assert.equal(res.complete, false, `the client sees the reply incomplete (${ended})`);
    } finally {
      res.destroy();
      req.destroy();
    }
  });
});
