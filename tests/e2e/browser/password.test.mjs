// The password card, against an agent that asks for a password on top of the viewer's key.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, waitForDrawn } from './harness.mjs';
import { useSystem, PASSWORD } from './systems.mjs';

let sys;

describe('password', () => {
  useSystem('password', (s) => { sys = s; });

  test('a wrong password is refused on the card, the right one opens the session', async () => {
    const page = await sys.openPage({ fresh: true });
    const card = page.locator('#pw-card');
    const msg = page.locator('#pw-msg');
    const submit = card.getByRole('button', { name: 'Se connecter' });

    await page.locator('#quick-id').fill(sys.agentId);
    await page.locator('#quick-go').click();
    await card.waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await msg.textContent(), 'Cette machine demande un mot de passe en plus de votre clé.');

    await page.locator('#pw-input').fill(PASSWORD + 'x');
    await submit.click();
    await waitFor(async () => (await card.isVisible()) && (await msg.textContent()) === 'Mot de passe incorrect. Réessayez.',
      { timeout: 20000, what: 'le refus du mot de passe' });
    assert.equal(await page.locator('#pw-input').inputValue(), '', 'the field is emptied for the next try');
    assert.equal(await page.locator('#session').isVisible(), false);
    assert.doesNotMatch(sys.readLog(), /session ouverte/);

    await page.locator('#pw-input').fill(PASSWORD);
    await submit.click();
    await page.locator('#session').waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await card.isVisible(), false);
    assert.deepEqual(await waitForDrawn(page), { width: 1024, height: 640 });
    await waitFor(() => /session ouverte : "Visionneuse de test"/.test(sys.readLog()), { what: 'la session dans le journal de l\'agent' });
  });
});
