// The home view in headless Chromium against the real viewer, relays and agents: the folder
// tree and label views, search, drag and drop, favourites, the edit dialog's errors, import and
// export of the address book, and the presence dots. Each test starts from the viewer as booted
// (an empty book, its one relay) on a fresh page, and sets the book it needs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, screenshot } from './harness.mjs';
import {
  agentIds, newRelay, runAgent, api, setBook, recordRequests, rowNames, navEntries, navButton, row,
  settles, download, fillEdit,
} from './home_support.mjs';
import { useSystem } from './systems.mjs';

let sys, page, ids;
// Machine identities are only names here (none of them runs): made once per system, they serve
// every test, each of which puts them in a book of its own.
const idsOf = new WeakMap();

// Four machines: two in sub-folders of "Clients", one in "Interne", one without folder; the label
// "Comptabilité" is spelt two ways, which the page must treat as one label. The direct address is a
// closed loopback port, so that the presence probe stays on this machine.
const book = () => [
  { id: ids[0], name: 'Caisse', group: 'Clients/Dupont', tags: ['Comptabilité'], notes: 'Appeler avant; clé "bleue"', favorite: true },
  { id: ids[1], name: 'PC accueil', group: 'Clients/Martin', tags: ['Accueil', 'comptabilite'], direct: '127.0.0.1:9' },
  { id: ids[2], name: 'Serveur', group: 'Interne', tags: ['serveur'] },
  { id: ids[3], name: 'Portable direction' },
];

describe('home', () => {
  useSystem('desk', async (s) => {
    sys = s;
    if (!idsOf.has(sys)) idsOf.set(sys, await agentIds(sys, 6));
    ids = idsOf.get(sys);
    page = await sys.openPage({ fresh: true });
  });

  test('folders form a tree with counts, and folder and label entries open their views', async () => {
    await setBook(page, book());
    const nav = await navEntries(page);
    const folders = nav.filter((e) => e.kind === 'group' || e.kind === 'nogroup')
      .map(({ kind, value, label, n, indent }) => [kind, value, label, n, indent]);
    assert.deepEqual(folders, [
      ['group', 'Clients', 'Clients', '2', '8px'],
      ['group', 'Clients/Dupont', 'Dupont', '1', '22px'],
      ['group', 'Clients/Martin', 'Martin', '1', '22px'],
      ['group', 'Interne', 'Interne', '1', '8px'],
      ['nogroup', '', 'Sans dossier', '1', '8px'],
    ]);
    // One entry per label whatever its spelling, the first spelling met shown.
    assert.deepEqual(nav.filter((e) => e.kind === 'tag').map((e) => [e.label, e.n]),
      [['#Accueil', '1'], ['#Comptabilité', '2'], ['#serveur', '1']]);

    const views = [
      [navButton(page, 'group', 'Clients'), 'Clients', '2 postes', ['Caisse', 'PC accueil']],
      [navButton(page, 'group', 'Clients/Martin'), 'Clients › Martin', '1 poste', ['PC accueil']],
      [navButton(page, 'nogroup'), 'Sans dossier', '1 poste', ['Portable direction']],
      [navButton(page, 'tag', 'Comptabilité'), '#Comptabilité', '2 postes', ['Caisse', 'PC accueil']],
      // A label button of a row opens the same label view, the spelling of that row aside.
      [row(page, ids[1]).locator('.tagbtn[data-tag="comptabilite"]'), '#comptabilite', '2 postes', ['Caisse', 'PC accueil']],
    ];
    for (const [entry, title, count, names] of views) {
      await entry.click();
      await settles(async () => [await page.locator('#book-title').textContent(), await page.locator('#book-count').textContent(),
        await rowNames(page)], [title, count, names], `la vue ${title}`);
    }
    // The view is marked in the navigation.
    await navButton(page, 'group', 'Clients').click();
    assert.deepEqual((await navEntries(page)).filter((e) => e.on).map((e) => e.value), ['Clients']);
  });

  test('search: identifier without dashes, labels by prefix ignoring accents and case, every word', async () => {
    await setBook(page, book());
    const cases = [
      [ids[0].replace(/-/g, '').toLowerCase(), ['Caisse']],
      ['#COMPTA', ['Caisse', 'PC accueil']],
      ['#comptabilité', ['Caisse', 'PC accueil']],
      ['#acc', ['PC accueil']],
      ['#bilité', []],                         // a label's start, not any part of it
      ['#dupont', []],                         // "#" looks at labels only, not folders
      ['clients caisse', ['Caisse']],
      ['interne caisse', []],
      ['ACCUEIL   #compta', ['PC accueil']],
      ['127.0.0.1:9', ['PC accueil']],
      ['', ['Caisse', 'PC accueil', 'Portable direction', 'Serveur']],
    ];
    for (const [query, names] of cases) {
      await page.locator('#search').fill(query);
      await settles(() => rowNames(page), names, `recherche « ${query} »`);
      if (!names.length) {
        assert.equal(await page.locator('#rows .empty').textContent(), 'Aucun poste ne correspond à cette recherche.');
      }
    }
    // Escape empties the field and lists everything again.
    await page.locator('#search').fill('serveur');
    await settles(() => rowNames(page), ['Serveur'], 'recherche « serveur »');
    await page.locator('#search').press('Escape');
    assert.equal(await page.locator('#search').inputValue(), '');
    await settles(() => rowNames(page), ['Caisse', 'PC accueil', 'Portable direction', 'Serveur'], 'après Échap');
  });

  test('dropping three selected rows on "Sans dossier" moves them with one bulk request', async () => {
    await setBook(page, book());
    const moved = [ids[0], ids[1], ids[2]];
    for (const id of moved) await row(page, id).locator('input.sel').check();
    assert.equal(await page.locator('#sel-count').textContent(), '3 postes sélectionnés');
    const sent = recordRequests(page, '/api/machines/bulk');

    await row(page, ids[1]).dragTo(navButton(page, 'nogroup'));

    await waitFor(async () => (await api(page, 'GET', '/api/state')).machines.every((m) => !m.group),
      { what: 'les postes sans dossier dans le carnet' });
    await settles(async () => (await navEntries(page)).filter((e) => e.kind === 'group' || e.kind === 'nogroup')
      .map((e) => [e.kind, e.n]), [['nogroup', '4']], 'la navigation après le déplacement');
    assert.equal(sent.length, 1, JSON.stringify(sent));
    assert.equal(sent[0].method, 'POST');
    assert.deepEqual({ ...sent[0].body, ids: [...sent[0].body.ids].sort() }, { op: 'move', ids: [...moved].sort(), value: '' });
  });

  test('the star toggles the favourite mark, and "Favoris" lists the favourites', async () => {
    await setBook(page, book());
    const sent = recordRequests(page, '/api/machines/bulk');
    const star = row(page, ids[2]).locator('button.star');
    const favs = async () => (await api(page, 'GET', '/api/state')).machines.filter((m) => m.favorite).map((m) => m.name).sort();
    assert.equal(await star.getAttribute('aria-pressed'), 'false');

    await star.click();
    await settles(async () => [await star.getAttribute('aria-pressed'), await star.textContent(), await navButton(page, 'fav').locator('.n').textContent()],
      ['true', '★', '2'], 'l\'étoile allumée');
    assert.deepEqual(await favs(), ['Caisse', 'Serveur']);

    await navButton(page, 'fav').click();
    await settles(async () => [await page.locator('#book-title').textContent(), await rowNames(page)],
      ['Favoris', ['Caisse', 'Serveur']], 'la vue Favoris');

    await row(page, ids[2]).locator('button.star').click();
    await settles(() => rowNames(page), ['Caisse'], 'la vue Favoris sans Serveur');
    assert.deepEqual(await favs(), ['Caisse']);
    assert.deepEqual(sent.map((r) => r.body), [
      { op: 'favorite', ids: [ids[2]], value: '' },
      { op: 'unfavorite', ids: [ids[2]], value: '' },
    ]);
  });

  test('the edit dialog shows the viewer\'s refusal inside itself and stays open', async () => {
    await setBook(page, book());
    const cases = [
      // [row to edit (none: add), fields, message]
      [null, { name: 'Nouveau', id: 'abcd1efghjkmnpqr' }, 'identifiant invalide "ABCD-1EFG-HJKM-NPQR"'],
      [null, { name: 'Nouveau', id: 'ABCD-EFGH' }, 'identifiant invalide "ABCD-EFGH" : 16 caractères attendus'],
      [null, { name: 'Nouveau', id: ids[4], direct: '192.168.1.20' },
        'adresse directe invalide "192.168.1.20" (attendu hôte:port, ex. 192.168.1.20:21118)'],
      [ids[0], { id: ids[1] }, `le poste ${ids[1]} est déjà dans le carnet`],
    ];
    const was = (await api(page, 'GET', '/api/state')).machines;
    for (const [edit, fields, message] of cases) {
      if (edit) await row(page, edit).locator('[data-act=edit]').click();
      else await page.locator('#b-add').click();
      await page.locator('#edit-dlg').waitFor({ state: 'visible' });
      await fillEdit(page, fields);
      await page.locator('#e-err').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#e-err').textContent(), message);
      assert.equal(await page.locator('#edit-dlg').evaluate((d) => d.open), true);
      assert.equal(await page.locator('#toast').isVisible(), false);
      await page.locator('#e-cancel').click();
      await page.locator('#edit-dlg').waitFor({ state: 'hidden' });
    }
    assert.deepEqual((await api(page, 'GET', '/api/state')).machines, was);
    // A dialog opened again starts without the previous error.
    await page.locator('#b-add').click();
    assert.equal(await page.locator('#e-err').isVisible(), false);
    await page.locator('#e-cancel').click();
  });

  test('export (JSON and CSV) and import (the JSON export, a French CSV, a CSV without identifiers)', async () => {
    await setBook(page, book());
    await page.locator('#tab-settings').click();
    const imports = recordRequests(page, '/api/machines/import');

    // The viewer's complete export.
    const json = await download(page, () => page.locator('#b-export').click());
    assert.match(json.name, /^carnet-lumivantor-\d{4}-\d{2}-\d{2}\.json$/);
    const exported = JSON.parse(json.bytes.toString('utf8'));
    assert.equal(exported.format, 'lumivantor-carnet/1');
    assert.deepEqual(exported.machines.map((m) => [m.id, m.name, m.group ?? '', m.tags ?? []]),
      book().map((m) => [m.id, m.name, m.group ?? '', m.tags ?? []]));

    // The page's CSV: byte-order mark, headers, ";" between cells, CR LF, a notes cell quoted.
    const csv = await download(page, () => page.locator('#b-export-csv').click());
    assert.equal(csv.name, `carnet-lumivantor-${new Date().toISOString().slice(0, 10)}.csv`);
    assert.deepEqual([...csv.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = csv.bytes.toString('utf8').slice(1).split('\r\n');
    assert.deepEqual(lines, [
      'Nom;Identifiant;Dossier;Étiquettes;Notes;Adresse directe;Favori',
      `Caisse;${ids[0]};Clients/Dupont;Comptabilité;"Appeler avant; clé ""bleue""";;oui`,
      `PC accueil;${ids[1]};Clients/Martin;Accueil, comptabilite;;127.0.0.1:9;`,
      `Serveur;${ids[2]};Interne;serveur;;;`,
      `Portable direction;${ids[3]};;;;;`,
      '',
    ]);

    const importFile = async (name, mimeType, content, want) => {
      await page.locator('#import-file').setInputFiles({ name, mimeType, buffer: Buffer.from(content) });
      await settles(async () => [await page.locator('#import-msg').textContent(), await page.locator('#import-msg').getAttribute('class')],
        want, `le message d'import de ${name}`);
    };
    const stored = async () => (await api(page, 'GET', '/api/state')).machines
      .map((m) => [m.id, m.name, m.group ?? '', m.tags ?? [], m.notes ?? '', m.direct ?? '', !!m.favorite]);

    // The JSON export brings an emptied book back as it was.
    await setBook(page, []);
    await page.locator('#tab-settings').click();
    const full = book().map((m) => [m.id, m.name, m.group ?? '', m.tags ?? [], m.notes ?? '', m.direct ?? '', !!m.favorite]);
    await importFile(json.name, 'application/json', json.bytes, ['4 poste(s) ajouté(s), 0 mis à jour.', '']);
    assert.deepEqual(await stored(), full);
    await page.locator('#tab-book').click();
    await settles(() => rowNames(page), ['Caisse', 'PC accueil', 'Portable direction', 'Serveur'], 'le carnet importé');
    await page.locator('#tab-settings').click();

    // A spreadsheet's CSV: BOM, ";" separator, accented headers, "Oui", a quoted cell, an existing
    // machine merged (its labels added, its favourite mark set), a blank line skipped.
    await importFile('postes.csv', 'text/csv',
      '\ufeffNom;Identifiant;Dossier;Étiquettes;Notes;Favori\r\n'
      + `Poste compta;${ids[4].toLowerCase()};Clients/Dupont;Compta, Urgent;"Note; sur deux\nlignes";Oui\r\n`
      + ';;;;;\r\n'
      + `Serveur;${ids[2]};;Sauvegarde;;OUI\r\n`,
      ['1 poste(s) ajouté(s), 1 mis à jour.', '']);
    const after = await stored();
    assert.deepEqual(after[4], [ids[4], 'Poste compta', 'Clients/Dupont', ['Compta', 'Urgent'], 'Note; sur deux\nlignes', '', true]);
    assert.deepEqual(after[2], [ids[2], 'Serveur', 'Interne', ['Sauvegarde', 'serveur'], '', '', true]);

    // Without an identifier column the page refuses the file itself: no request at all.
    const sentBefore = imports.length;
    await importFile('sans-id.csv', 'text/csv', 'Nom;Dossier\r\nCaisse;Clients\r\n',
      ['Import impossible : colonne « Identifiant » introuvable dans le fichier CSV', 'err']);
    assert.equal(imports.length, sentBefore);
    assert.equal(sentBefore, 2);
    assert.deepEqual(await stored(), after);
  });

  test('CSV cells a spreadsheet would run as formulas are written as text, and read back as they were', async () => {
    // Each case: a machine, and the cells its CSV line must hold (name, group, labels, notes).
    const cases = [
      [{ name: '=HYPERLINK("http://x.test","ok")', group: '@Ops', tags: ['-urgent', 'b'], notes: '+33 1 23 45 67 89' },
        ['"\'=HYPERLINK(""http://x.test"",""ok"")"', "'@Ops", "'-urgent, b", "'+33 1 23 45 67 89"]],
      // Already apostrophes before a formula: one more, so that reading takes exactly one away.
      [{ name: "'=déjà du texte", notes: "''@deux" }, ["''=déjà du texte", '', '', "'''@deux"]],
      // An apostrophe elsewhere, or before other text, is left as it is.
      [{ name: "l'accueil", notes: "'note" }, ["l'accueil", '', '', "'note"]],
    ];
    const machines = cases.map(([m], i) => ({ id: ids[i], ...m }));
    await setBook(page, machines);
    await page.locator('#tab-settings').click();
    const csv = await download(page, () => page.locator('#b-export-csv').click());
    const lines = csv.bytes.toString('utf8').slice(1).split('\r\n');
    cases.forEach(([, cells], i) => {
      // (No cell of these lines holds a quoted ";".)
      const [name, , group, tags, notes] = lines[i + 1].split(';');
      assert.deepEqual([name, group, tags, notes], cells, `line ${i + 1}: ${lines[i + 1]}`);
    });

    // Our own file brings the book back unchanged.
    const fields = (list) => list.map((m) => [m.id, m.name, m.group ?? '', m.tags ?? [], m.notes ?? '']);
    await setBook(page, []);
    await page.locator('#tab-settings').click();
    await page.locator('#import-file').setInputFiles({ name: csv.name, mimeType: 'text/csv', buffer: csv.bytes });
    await settles(async () => page.locator('#import-msg').textContent(), `${cases.length} poste(s) ajouté(s), 0 mis à jour.`,
      "le message d'import");
    assert.deepEqual(fields((await api(page, 'GET', '/api/state')).machines), fields(machines));
  });

  test('presence dots: online on a relay, offline otherwise; saving a machine or adding a relay refreshes at once', async () => {
    await setBook(page, []);
    const relay2 = await newRelay(sys);
    const other = await runAgent(sys, relay2.uri, 'Atelier');
    const [never] = await agentIds(sys, 1);
    const sent = recordRequests(page, '/api/');
    const dot = async (id) => {
      const d = row(page, id).locator('.dot');
      return [await d.getAttribute('class'), await d.getAttribute('title')];
    };
    const online = ['dot online', 'En ligne'], offline = ['dot offline', 'Hors ligne'];
    // The refresh that follows a change is forced, not the 20-second poll.
    const forcedAfter = (method, path) => {
      const i = sent.findLastIndex((r) => r.method === method && r.path === path);
      return i >= 0 && sent.slice(i + 1).some((r) => r.path === '/api/presence' && r.search === '?force=1');
    };
    const add = async (fields) => {
      await page.locator('#b-add').click();
      await fillEdit(page, fields);
      await page.locator('#edit-dlg').waitFor({ state: 'hidden' });
      await waitFor(() => forcedAfter('POST', '/api/machines'), { what: 'la présence forcée après l\'enregistrement' });
    };

    // The harness's agent runs on the relay the viewer knows: green.
    await add({ name: 'Accueil', id: sys.agentId, group: 'Clients/Dupont', tags: 'accueil' });
    await settles(() => dot(sys.agentId), online, 'le point du poste en marche');

    // The second agent runs on a relay the viewer does not know yet: grey.
    await add({ name: 'Atelier', id: other.id, group: 'Clients/Martin', tags: 'atelier, Comptabilité' });
    await settles(async () => [await dot(sys.agentId), await dot(other.id)], [online, offline], 'les points avant le second relais');

    // Adding that relay in the settings turns it green at once.
    await page.locator('#tab-settings').click();
    await page.locator('#relay-uri').fill(relay2.uri);
    await page.locator('#relay-form button').click();
    await waitFor(() => forcedAfter('POST', '/api/relays'), { what: 'la présence forcée après l\'ajout du relais' });
    await page.locator('#tab-book').click();
    await settles(async () => [await dot(sys.agentId), await dot(other.id)], [online, online], 'les points après le second relais');
    assert.equal(await navButton(page, 'online').locator('.n').textContent(), '2');

    // Stopped, it is gone from its relay; the next change shows it grey, with a machine that never ran.
    await other.stop();
    await waitFor(async () => (await api(page, 'GET', '/api/presence?force=1')).status[other.id] === 'offline',
      { what: 'le poste arrêté hors ligne sur son relais' });
    await add({ name: 'Réserve', id: never, notes: 'jamais démarré' });
    await settles(async () => [await dot(sys.agentId), await dot(other.id), await dot(never)],
      [online, offline, offline], 'les points après l\'arrêt');

    // A populated book for the picture: folders, labels, both states.
    await api(page, 'POST', '/api/machines/import', { machines: book() });
    await page.reload();
    await waitFor(async () => (await page.locator('#rows .row .dot.online, #rows .row .dot.offline').count()) === 7,
      { what: 'les sept points de présence' });
    await page.mouse.move(700, 880);   // no hover effect on a row in the picture
    const file = await screenshot(page, 'home');
    assert.ok(file.endsWith('home.png'));
    await relay2.stop();
  });
});
