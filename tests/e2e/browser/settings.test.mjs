// The settings tab in headless Chromium against the real viewer: relays added and removed from
// their connection strings, and the install code, checked by the agent program that takes it.
// Each test starts from the viewer as booted (its one relay) on a fresh page; a test about what
// the second relay changes adds it first, as the first test does from the page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, screenshot, run, bins } from './harness.mjs';
import { newRelay, api, recordRequests, settles } from './home_support.mjs';
import { useSystem } from './systems.mjs';

let sys, page, second;

const relayLines = () => page.locator('#relay-list > div').evaluateAll((ds) => ds.map((d) => [d.children[0].textContent, d.children[1].textContent]));
const installShown = async () => ({
  code: await page.locator('#install-code').inputValue(),
  error: (await page.locator('#install-err').isVisible()) ? await page.locator('#install-err').textContent() : null,
  copy: await page.locator('#b-copy-code').isEnabled(),
});

describe('settings', () => {
  useSystem('desk', async (s) => {
    sys = s;
    // A relay the viewer does not know yet; the page only needs its connection string.
    second = await newRelay(sys, { serve: false });
    page = await sys.openPage({ viewport: { width: 1300, height: 1000 }, fresh: true });
    await page.locator('#tab-settings').click();
    await page.locator('#settings').waitFor({ state: 'visible' });
  });

  const firstAddr = () => sys.relayURI.split('?')[0];

  // The second relay in, as the first test leaves it.
  async function secondRelayAdded() {
    await api(page, 'POST', '/api/relays', { uri: second.uri });
    await page.reload();
    await page.locator('#tab-settings').click();
    await page.locator('#settings').waitFor({ state: 'visible' });
    await waitFor(async () => (await relayLines()).length === 2, { what: 'les deux relais dans la liste' });
  }

  test('a relay is added from its connection string and listed with its pinned certificate', async () => {
    // A string that is not a relay's is refused under the form with the viewer's message.
    await page.locator('#relay-uri').fill('relais-sans-port');
    await page.locator('#relay-form button').click();
    await settles(() => page.locator('#relay-err').textContent(), 'adresse de relais invalide "relais-sans-port" (attendu hôte:port)',
      'le refus sous le formulaire');
    assert.equal(await page.locator('#relay-err').isVisible(), true);

    await page.locator('#relay-uri').fill(second.uri);
    await page.locator('#relay-form button').click();
    await waitFor(async () => (await api(page, 'GET', '/api/state')).relays.length === 2, { what: 'le relais enregistré' });
    assert.deepEqual((await api(page, 'GET', '/api/state')).relays,
      [{ addr: firstAddr(), pinned: true }, { addr: second.addr, pinned: true }]);
    await settles(relayLines, [[firstAddr(), 'certificat épinglé'], [second.addr, 'certificat épinglé']], 'la liste des relais');
    assert.equal(await page.locator('#relay-uri').inputValue(), '');
    assert.equal(await page.locator('#relay-err').isVisible(), false);
  });

  test('the install code holds the relays and this viewer\'s key, as the agent reads it', async () => {
    await secondRelayAdded();
    // The code shown once the second relay is in.
    let code = '';
    await waitFor(async () => {
      const shown = await installShown();
      code = shown.code;
      return shown.copy && shown.error === null && code === (await api(page, 'GET', '/api/install-code')).code;
    }, { what: 'le code d\'installation à jour' });

    // The agent's installer takes it: both relays, pinned, and this viewer authorized.
    const dir = path.join(fs.mkdtempSync(path.join(sys.dir, 'installation-')), 'poste-installé');
    await run(bins.agent, ['init', '-code', code, '-config', dir]);
    const status = (await run(bins.agent, ['status', '-config', dir])).stdout;
    const fingerprint = await page.locator('#fingerprint').textContent();
    assert.match(fingerprint, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/);
    assert.match(status, new RegExp(`${firstAddr().replace(/\./g, '\\.')} \\(épinglé sha256/`));
    assert.match(status, new RegExp(`${second.addr.replace(/\./g, '\\.')} \\(épinglé sha256/`));
    assert.match(status, /Visionneuses autorisées \(1\)/);
    assert.ok(status.includes(fingerprint), status);
    // The key section shows the same viewer.
    assert.equal(await page.locator('#pubkey').textContent(), sys.viewerKey);

    await page.mouse.move(1290, 990);
    await screenshot(page, 'settings');
  });

  test('removing the last relay shows the install-code error in place of the code', async () => {
    await secondRelayAdded();
    const sent = recordRequests(page, '/api/relays');
    for (const addr of [second.addr, firstAddr()]) {
      await page.locator('#relay-list > div').filter({ has: page.getByText(addr, { exact: true }) }).getByRole('button', { name: 'Retirer' }).click();
      await waitFor(async () => !(await relayLines()).some(([a]) => a === addr), { what: `${addr} retiré de la liste` });
    }
    assert.deepEqual(sent.map((r) => [r.method, r.search]),
      [['DELETE', '?addr=' + encodeURIComponent(second.addr)], ['DELETE', '?addr=' + encodeURIComponent(firstAddr())]]);
    assert.equal(await page.locator('#relay-list').textContent(), 'Aucun relais : seules les connexions directes fonctionneront.');
    await settles(installShown, {
      code: '', error: 'aucun relais configuré : ajoutez d\'abord la chaîne de connexion de votre relais', copy: false,
    }, 'l\'erreur du code d\'installation');
    assert.deepEqual((await api(page, 'GET', '/api/state')).relays, []);
  });
});
