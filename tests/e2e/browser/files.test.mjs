// The file panel of a session: listing a folder of the agent's machine, creating a folder,
// uploading (with the replace confirmation) and downloading, checked byte for byte on disk.
// Each test has folders of its own on both sides and a session of its own, on a fresh page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, screenshot, answerNextDialog } from './harness.mjs';
import { useSystem } from './systems.mjs';

let sys, page, remote, local;
let serial = 0;
const names = (p) => p.locator('#f-list .frow').evaluateAll((rows) => rows.map((r) => r.dataset.name).sort());

describe('files', () => {
  useSystem('desk', async (s) => {
    sys = s;
    const dir = fs.mkdtempSync(path.join(sys.dir, `fichiers-${++serial}-`));
    // The agent's side: a folder of ours with a text file, a binary file and a subfolder.
    remote = path.join(dir, 'distant');
    fs.mkdirSync(path.join(remote, 'sous-dossier'), { recursive: true });
    fs.writeFileSync(path.join(remote, 'notes.txt'), 'ancienne version\n');
    fs.writeFileSync(path.join(remote, 'données.bin'), crypto.randomBytes(300 * 1024 + 17));
    // The browser's side: what the operator picks to send.
    local = path.join(dir, 'local');
    fs.mkdirSync(local);
    fs.writeFileSync(path.join(local, 'notes.txt'), 'nouvelle version, plus longue\n');
    fs.writeFileSync(path.join(local, 'image brute.raw'), crypto.randomBytes(700 * 1024 + 3));

    // Something on the remote screen, so that the screenshot shows the panel beside it.
    await sys.startProbe(['-bg', '1d4e6b', '80,80,400,260,e9a21f']);
    page = await sys.openPage({ viewport: { width: 1300, height: 800 }, fresh: true });
    await sys.connect(page);
  });

  // The panel open on the test's remote folder, as the first test leaves it.
  async function panelAtRemote() {
    await page.getByRole('button', { name: 'Fichiers' }).click();
    await page.locator('#files').waitFor({ state: 'visible' });
    await waitFor(async () => (await page.locator('#f-path').inputValue()) === 'Ordinateur', { what: 'le niveau le plus haut' });
    await page.locator('#f-path').fill(remote);
    await page.locator('#f-path').press('Enter');
    await waitFor(async () => (await names(page)).length === 3, { what: 'la liste du dossier' });
  }

  test('the panel lists a folder typed in the path field', async () => {
    await page.getByRole('button', { name: 'Fichiers' }).click();
    await page.locator('#files').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#b-files').getAttribute('aria-pressed'), 'true');
    // The first opening lists the top level.
    await waitFor(async () => (await page.locator('#f-path').inputValue()) === 'Ordinateur', { what: 'le niveau le plus haut' });
    assert.equal(await page.locator('#f-mkdir').isDisabled(), true);

    await page.locator('#f-path').fill(remote);
    await page.locator('#f-path').press('Enter');
    await waitFor(async () => (await names(page)).length === 3, { what: 'la liste du dossier' });
    assert.deepEqual(await names(page), ['données.bin', 'notes.txt', 'sous-dossier']);
    assert.equal(await page.locator('#f-path').inputValue(), remote);
    assert.equal(await page.locator('#f-mkdir').isDisabled(), false);
    // Folders have no download link; files have one.
    assert.equal(await page.locator('.frow[data-name="sous-dossier"] a[download]').count(), 0);
    assert.equal(await page.locator('.frow[data-name="notes.txt"] a[download]').textContent(), 'Télécharger');
  });

  test('"Nouveau dossier" creates the folder on the agent\'s disk', async () => {
    await panelAtRemote();
    const dialog = answerNextDialog(page, 'Créé depuis la page');
    await page.getByRole('button', { name: 'Nouveau dossier' }).click();
    assert.deepEqual(await dialog, { type: 'prompt', message: 'Nom du nouveau dossier :' });
    await waitFor(async () => (await names(page)).includes('Créé depuis la page'), { what: 'le nouveau dossier dans la liste' });
    assert.ok(fs.statSync(path.join(remote, 'Créé depuis la page')).isDirectory());
  });

  test('uploading two files, one replacing an existing file after confirmation', async () => {
    await panelAtRemote();
    const dialog = answerNextDialog(page, true);
    await page.locator('#f-input').setInputFiles([path.join(local, 'notes.txt'), path.join(local, 'image brute.raw')]);
    assert.deepEqual(await dialog, { type: 'confirm', message: '« notes.txt » existe déjà sur la machine distante. Le remplacer ?' });

    const rows = page.locator('#f-transfers .xfer');
    await waitFor(async () => {
      const st = await rows.evaluateAll((rs) => rs.map((r) => [r.querySelector('.name').textContent, r.querySelector('.status').textContent]));
      return st.length === 2 && st.every(([, s]) => s === 'envoyé') && st;
    }, { timeout: 30000, what: 'les deux envois terminés' });
    for (const n of ['notes.txt', 'image brute.raw']) {
      assert.ok(fs.readFileSync(path.join(remote, n)).equals(fs.readFileSync(path.join(local, n))), `${n} arrived intact`);
    }
    await waitFor(async () => (await names(page)).includes('image brute.raw'), { what: 'le fichier envoyé dans la liste' });
    await screenshot(page, 'files');
  });

  test('downloading a file gives its exact bytes', async () => {
    await panelAtRemote();
    const row = page.locator('.frow[data-name="données.bin"]');
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 20000 }), row.getByText('Télécharger').click()]);
    assert.equal(download.suggestedFilename(), 'données.bin');
    const saved = await download.path();
    assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(path.join(remote, 'données.bin'))));
  });

  // Asks for the top-level listing ("Ordinateur" typed, then Enter) and holds its reply back, then
  // runs `body` with `release`, which lets the reply through and resolves once it has arrived.
  async function withTopListingHeld(body) {
    let letGo;
    const held = new Promise((r) => { letGo = r; });
    const isTop = (u) => u.pathname.endsWith('/ls') && u.searchParams.get('path') === '';
    await page.route(isTop, async (route) => { await held; await route.continue(); });
    const release = async () => {
      const [finished] = await Promise.all([
        page.waitForEvent('requestfinished', { predicate: (r) => isTop(new URL(r.url())), timeout: 10000 }),
        letGo(),
      ]);
      assert.ok(finished, 'the held listing came back');
    };
    try {
      await page.locator('#f-path').fill('Ordinateur');
      await page.locator('#f-path').press('Enter');
      await body(release);
    } finally {
      letGo();
      await page.unroute(isTop);
    }
  }

  test('a listing that comes back while a path is being typed leaves the typed text alone', async () => {
    await panelAtRemote();
    // The reply to the top-level listing arrives after the path was typed, before Enter.
    await withTopListingHeld(async (release) => {
      await page.locator('#f-path').fill(remote);
      await release();
      await waitFor(async () => (await page.locator('#f-list').textContent()) !== 'Chargement…', { what: 'la liste du haut' });
      assert.equal(await page.locator('#f-path').inputValue(), remote, 'the typed path is still there');
      await page.locator('#f-path').press('Enter');
      await waitFor(async () => (await names(page)).includes('sous-dossier'), { what: 'la liste du dossier saisi' });
      assert.equal(await page.locator('#f-mkdir').isDisabled(), false);
    });
  });

  test('a slow reply to an earlier listing does not replace the folder typed after it', async () => {
    await panelAtRemote();
    // The reply to the top-level listing is held until the typed folder is on screen.
    await withTopListingHeld(async (release) => {
      await page.locator('#f-path').fill(remote);
      await page.locator('#f-path').press('Enter');
      await waitFor(async () => (await names(page)).includes('sous-dossier'), { what: 'la liste du dossier saisi' });
      await release();
      // The late reply is dropped: the panel keeps showing the typed folder.
      const until = Date.now() + 700;
      while (Date.now() < until) {
        assert.equal(await page.locator('#f-path').inputValue(), remote);
        assert.ok((await names(page)).includes('sous-dossier'));
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(await page.locator('#f-mkdir').isDisabled(), false);
    });
  });
});
