// The entry-list card of the import screen: a CSV file chosen on the card (UTF-8 with a byte
// order mark, or Windows-1252 as spreadsheets save it), the result line with at most five
// problems, and the riders' names in the event's number groups afterwards.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openPage, startSession, stopSession, tileOf } from './support/page.mjs';

let server;
let browser;

before(async () => {
  ({ server, browser } = await startSession());
});

after(() => stopSession({ server, browser }));

// An event whose photos carry these numbers confirmed, one photo each, written straight into
// the server's library: the groups of the listing are built from confirmed numbers.
async function eventWithNumbers(name, numbers) {
  const id = await server.createEvent(name, 'moto');
  const sql = numbers
    .map((number, i) => {
      const asset = `${id.slice(0, 8)}-p${i}`;
      return (
        `INSERT INTO assets (id, event_id, content_hash, import_status, created_at) ` +
        `VALUES ('${asset}', '${id}', '${asset}', 'indexed', '2024-05-01T10:00:00Z');` +
        `INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at) ` +
        `VALUES ('${asset}-n', '${asset}', '${id}', '${number}', '${number}', 'ocr', 'confirmed', '2024-05-01T10:00:00Z');`
      );
    })
    .join('');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(server.data, 'library.sqlite'), sql]);
  return id;
}

async function groups(id) {
  const response = await fetch(new URL('/api/assets?event=' + encodeURIComponent(id), server.address), {
    headers: { 'X-Vireta-Token': server.token },
  });
  assert.equal(response.status, 200);
  const listing = await response.json();
  return Object.fromEntries(listing.groups.map((group) => [group.display_number, [group.name, group.team, group.class]]));
}

async function openImportScreen(p, name) {
  await tileOf(p, name).click();
  await p.page.locator('#steps .step-pill').first().click();
  await p.page.locator('section[data-view="import"]').waitFor();
}

// Chooses the file on the card and waits until the card has handled the answer.
async function importFile(p, name, bytes) {
  const answered = p.page.waitForResponse((response) => new URL(response.url()).pathname === '/api/entry-list');
  const [chooser] = await Promise.all([p.page.waitForEvent('filechooser'), p.page.click('#entry-import')]);
  await chooser.setFiles({ name, mimeType: 'text/csv', buffer: Buffer.from(bytes) });
  await answered;
  await p.page.waitForFunction(() => !document.querySelector('#entry-import').disabled);
  return p.page.locator('#entry-result p').allTextContents();
}

// Windows-1252 bytes of a text: Latin-1 plus the few letters and signs of 0x80-0x9F used here.
function windows1252(text) {
  const extra = { '€': 0x80, Š: 0x8a, Œ: 0x8c, š: 0x9a };
  return Buffer.from([...text].map((c) => extra[c] ?? c.charCodeAt(0)));
}

test('a UTF-8 file with a byte order mark: counts, five problems and the rest, names in the groups', async () => {
  const id = await eventWithNumbers('Gara con iscritti', ['46', '7', '12']);
  const p = await openPage(browser, server);
  await openImportScreen(p, 'Gara con iscritti');
  const card = p.page.locator('#entry-card');
  assert.ok(await card.isVisible());
  assert.equal(await card.locator('h2').textContent(), 'Elenco iscritti');
  assert.equal(await p.page.getAttribute('#entry-file', 'accept'), '.csv,.txt,text/csv,text/plain');
  assert.ok(await p.page.locator('#entry-result').isHidden());
  // The card sits right after the discipline card.
  assert.equal(await p.page.evaluate(() => document.querySelector('#discipline-card').nextElementSibling.id), 'entry-card');

  const csv =
    '\uFEFFPettorale;Nome;Squadra\r\n' +
    '46;Vovid;Blu\r\n' +
    '7;Bianchi;\r\n' +
    '12345;A;\r\n' + // row 4
    'ABC;B;\r\n' +
    ';C;\r\n' +
    '99999;D;\r\n' +
    '1-2-3-4-5;E;\r\n' +
    'XYZ;F;\r\n' + // row 9: the sixth problem, not shown
    '77777;G;\r\n';
  assert.deepEqual(await importFile(p, 'iscritti.csv', Buffer.from(csv, 'utf8')), [
    'Elenco importato: 2 aggiunti, 0 aggiornati, 7 saltati.',
    'riga 4: numero non valido «12345»',
    'riga 5: numero non valido «ABC»',
    'riga 6: numero non valido «»',
    'riga 7: numero non valido «99999»',
    'riga 8: numero non valido «1-2-3-4-5»',
    '…e altri 2 problemi.',
  ]);
  assert.equal(await p.page.locator('#entry-result .entry-problem').count(), 6);
  const posted = JSON.parse(p.apiCalls('POST', '/api/entry-list')[0].body);
  assert.equal(posted.event_id, id);
  assert.ok(posted.csv.startsWith('Pettorale;Nome;Squadra\r\n'), 'the byte order mark is consumed by decoding');
  assert.deepEqual(await groups(id), { 7: ['Bianchi', null, null], 12: [null, null, null], 46: ['Vovid', 'Blu', null] });
  const reloads = p.requests.filter((r) => r.path.startsWith('/api/assets?event='));
  assert.ok(reloads.length >= 2, 'the event was loaded again after the import');

  // The same file again is a new choice: the input was cleared.
  const again = await importFile(p, 'iscritti.csv', Buffer.from(csv, 'utf8'));
  assert.equal(again[0], 'Elenco importato: 0 aggiunti, 0 aggiornati, 9 saltati.');
  assert.equal(p.apiCalls('POST', '/api/entry-list').length, 2);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('a Windows-1252 file keeps its accented names', async () => {
  const id = await eventWithNumbers('Gara francese', ['5', '8']);
  const p = await openPage(browser, server);
  await openImportScreen(p, 'Gara francese');
  const bytes = windows1252('numero;nome;squadra\r\n5;Zoë Citroën;Škoda Œuvre €\r\n8;Ðorðe;\r\n');
  assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  assert.deepEqual(await importFile(p, 'iscritti.csv', bytes), ['Elenco importato: 2 aggiunti, 0 aggiornati, 0 saltati.']);
  assert.deepEqual(await groups(id), { 5: ['Zoë Citroën', 'Škoda Œuvre €', null], 8: ['Ðorðe', null, null] });
  await p.page.close();
});

test('a refused file shows the server sentence and leaves the last result', async () => {
  await eventWithNumbers('Gara rifiutata', ['3']);
  const p = await openPage(browser, server);
  await openImportScreen(p, 'Gara rifiutata');
  const shown = await importFile(p, 'buono.csv', Buffer.from('numero,nome\n3,Rossi\n'));
  assert.deepEqual(shown, ['Elenco importato: 1 aggiunti, 0 aggiornati, 0 saltati.']);

  assert.deepEqual(await importFile(p, 'cattivo.csv', Buffer.from('Nr.;Nome\n3;Bianchi\n')), shown);
  assert.ok(
    await p.page.locator('.toast.error', { hasText: 'Manca la colonna del numero (numero, pettorale, number, bib, #).' }).isVisible(),
  );
  await p.page.close();
});
