// What the home and settings tests need beyond harness.mjs: more machine identities, a second
// relay (and an agent on it), the address book set through the viewer's own routes, and small
// readers of what the page shows. Every process started here is tracked by the test's system, which
// stops it with the rest.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { bins, run, freePort, waitFor, Proc, canConnect } from './harness.mjs';

let serial = 0;
const scratch = (sys, what) => path.join(sys.dir, `${what}-${++serial}`);

// `n` machine identifiers made by the agent program itself (identity created, never run).
export async function agentIds(sys, n) {
  return Promise.all(Array.from({ length: n }, async () => {
    const dir = scratch(sys, 'poste');
    await run(bins.agent, ['init', '-relay', sys.relayURI, '-config', dir]);
    return (await run(bins.agent, ['id', '-config', dir])).stdout.trim();
  }));
}

// A second relay on loopback: its connection string as `lumivantor-relay info` prints it, and,
// unless `serve` is false, the relay running. The port is free when chosen; another program may
// take it before the relay listens, and then the relay stops at once and another port is tried.
export async function newRelay(sys, { serve = true } = {}) {
  for (let attempt = 1; ; attempt++) {
    const dir = scratch(sys, 'relais');
    const port = await freePort();
    const addr = `127.0.0.1:${port}`;
    await run(bins.relay, ['init', '-addr', addr, '-config', dir]);
    const info = await run(bins.relay, ['info', '-config', dir]);
    const uri = info.stdout.split('\n').map((l) => l.trim()).find((l) => l.startsWith(addr + '?'));
    if (!uri) throw new Error(`chaîne de connexion introuvable dans :\n${info.stdout}`);
    const relay = { addr, uri, stop: async () => {} };
    if (!serve) return relay;
    const p = sys.track(new Proc('relais 2', bins.relay, ['run', '-config', dir]));
    relay.stop = () => p.stop();
    let taken = false;
    await waitFor(async () => {
      if (p.exited) {
        if (attempt < 3 && /address already in use/i.test(p.out)) return (taken = true);
        throw new Error(`le second relais s'est arrêté :\n${p.out}`);
      }
      return canConnect(port);
    }, { timeout: 15000, what: 'le second relais à l\'écoute' });
    if (!taken) return relay;
  }
}

// An agent registered on `relayURI`, running on the test display until stopped.
export async function runAgent(sys, relayURI, name) {
  const dir = scratch(sys, 'agent');
  const log = `${dir}.log`;
  await run(bins.agent, ['init', '-relay', relayURI, '-name', name, '-config', dir]);
  const id = (await run(bins.agent, ['id', '-config', dir])).stdout.trim();
  const p = sys.track(new Proc(`agent ${name}`, bins.agent, ['run', '-config', dir, '-log', log], { env: sys.xenv }));
  const readLog = () => { try { return fs.readFileSync(log, 'utf8'); } catch { return ''; } };
  await waitFor(() => {
    if (p.exited) throw new Error(`l'agent ${name} s'est arrêté :\n${p.out}\n${readLog()}`);
    return readLog().includes('en ligne sur le relais');
  }, { timeout: 20000, what: `l'agent ${name} en ligne` });
  return { id, stop: () => p.stop() };
}

// Calls the viewer from inside the page (same origin, same cookie, the page's key); returns the parsed reply
// or throws with the viewer's message.
export function api(page, method, url, body) {
  return page.evaluate(async ({ method, url, body }) => {
    const opt = { method, headers: { 'X-Lumivantor-Key': localStorage.getItem('lumivantor.access-key') } };
    if (body !== undefined) { opt.headers['Content-Type'] = 'application/json'; opt.body = JSON.stringify(body); }
    const r = await fetch(url, opt);
    const j = await r.json();
    if (!r.ok || j.error) throw new Error(`${method} ${url} : ${r.status} ${j.error}`);
    return j;
  }, { method, url, body });
}

// Replaces the whole address book with `machines` (through the viewer's import), forgets the
// page's preferences and reloads the page, so every test starts from the same home view.
export async function setBook(page, machines) {
  const st = await api(page, 'GET', '/api/state');
  if (st.machines.length) await api(page, 'POST', '/api/machines/bulk', { op: 'delete', ids: st.machines.map((m) => m.id), value: '' });
  await api(page, 'DELETE', '/api/recent');
  if (machines.length) {
    const r = await api(page, 'POST', '/api/machines/import', { machines });
    assert.equal(r.added, machines.length, `import de préparation : ${JSON.stringify(r)}`);
  }
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await waitFor(() => page.evaluate((n) => document.getElementById('version').textContent !== ''
    && document.querySelectorAll('#rows .row').length === n, machines.length), { what: 'le carnet affiché' });
}

// The requests of `page` whose path starts with `prefix`, as they are sent.
export function recordRequests(page, prefix) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith(prefix)) return;
    let body = null;
    try { body = r.postDataJSON(); } catch { body = r.postData(); }
    seen.push({ method: r.method(), path: u.pathname, search: u.search, body, at: seen.length });
  });
  return seen;
}

// Reads of the rendered home view.
export const rowNames = (page) => page.locator('#rows .row .nm').allTextContents();
export const navEntries = (page) => page.locator('#nav button').evaluateAll((bs) => bs.map((b) => ({
  kind: b.dataset.kind, value: b.dataset.value, label: b.querySelector('.lbl').textContent,
  n: b.querySelector('.n')?.textContent ?? null, indent: b.style.paddingLeft, on: b.classList.contains('on'),
})));
export const navButton = (page, kind, value = '') => page.locator(`#nav button[data-kind="${kind}"][data-value="${value}"]`);
export const row = (page, id) => page.locator(`#rows .row[data-id="${id}"]`);

// Polls `read` until its value deep-equals `want` (bounded), then asserts it, so that a
// failure shows the difference with what the page last showed.
export async function settles(read, want, what, timeout = 10000) {
  let last;
  try {
    await waitFor(async () => { last = await read(); return isDeepEqual(last, want); }, { timeout, what });
  } catch { /* reported below with the difference */ }
  assert.deepEqual(last, want, what);
}
function isDeepEqual(a, b) {
  try { assert.deepEqual(a, b); return true; } catch { return false; }
}

// Clicks `trigger` and returns the download it causes: suggested name and bytes.
export async function download(page, trigger) {
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 15000 }), trigger()]);
  const file = await dl.path();
  return { name: dl.suggestedFilename(), bytes: await fsp.readFile(file) };
}

// Fills and submits the edit dialog (already open); `fields` by element id suffix.
export async function fillEdit(page, fields) {
  for (const [k, v] of Object.entries(fields)) {
    if (k === 'fav') await page.locator('#e-fav').setChecked(v);
    else await page.locator(`#e-${k}`).fill(v);
  }
  await page.locator('#edit-form button.primary').click();
}
