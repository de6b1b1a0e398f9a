// The page's authority is bound to its own origin: the cookie, which the browser sends to every
// port of 127.0.0.1, is not enough without the key that the page keeps in its origin's storage.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { waitFor, waitForDrawn } from './harness.mjs';
import { useSystem } from './systems.mjs';
import { setBook } from './home_support.mjs';

let sys;

// A request of our own to the viewer, as another local user's program would replay it.
function replay(port, method, target, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.setTimeout(15000, () => req.destroy(new Error('pas de réponse')));
    req.end(body);
  });
}

describe('guard', () => {
  useSystem('desk', (s) => { sys = s; });

  test('a reload and a tab opened by "Onglet" keep the key; the cookie seen by another port does not open a session', async () => {
    const page = await sys.openPage();
    await setBook(page, [{ name: 'Poste gardé', id: sys.agentId }]);  // reloads the page (F5)
    const viewerPort = Number(new URL(sys.origin).port);

    // The tab opened by "Onglet" has the key through its opener's storage alone.
    await page.evaluate(() => localStorage.removeItem('lumivantor.access-key'));
    let tab;
    try {
      [tab] = await Promise.all([page.context().waitForEvent('page', { timeout: 15000 }),
        page.locator('#rows .row [data-act=tab]').first().click()]);
      await tab.locator('#session').waitFor({ state: 'visible', timeout: 20000 });
      assert.deepEqual(await waitForDrawn(tab), { width: 1280, height: 720 });
    } finally {
      await page.evaluate((k) => localStorage.setItem('lumivantor.access-key', k), sys.key);
      if (tab) await tab.close();
    }

    // A page on another port of 127.0.0.1 receives the viewer's cookie from the browser...
    const seen = [];
    const other = http.createServer((req, res) => {
      seen.push(req.headers.cookie || '');
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>autre</title>');
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const stranger = await page.context().newPage();
    try {
      await stranger.goto(`http://127.0.0.1:${other.address().port}/`, { timeout: 15000 });
      const cookie = seen.find((c) => c.includes('lumivantor_ui='));
      assert.ok(cookie, `le cookie n'est pas parvenu à l'autre port : ${JSON.stringify(seen)}`);
      // ... but with it, even with the page's Origin, nothing opens.
      const forged = await replay(viewerPort, 'POST', '/api/connect',
        { Cookie: cookie, Origin: sys.origin, 'Content-Type': 'application/json' }, JSON.stringify({ id: sys.agentId }));
      assert.equal(forged.status, 403, forged.text);
      const state = await replay(viewerPort, 'GET', '/api/state', { Cookie: cookie });
      assert.equal(state.status, 403, state.text);
      // Nor can that page read the key: its storage is its own origin's.
      assert.equal(await stranger.evaluate(() => localStorage.getItem('lumivantor.access-key')
        ?? sessionStorage.getItem('lumivantor.access-key')), null);
    } finally {
      await stranger.close();
      await new Promise((r) => other.close(r));
    }
    // The page itself still works.
    await waitFor(async () => (await page.locator('#rows .row').count()) === 1, { what: 'le carnet de la page' });
  });
});
