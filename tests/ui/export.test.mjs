// The export view: its help text from the folder prefix, the request the form sends (numbers,
// kind, destination), the folder picker of the shell, and the messages at the end of a real
// export and of a sidecar run.
import assert from 'node:assert/strict';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openPage, photoFolder, photoName, startSession, stopSession, tempDir, tileOf } from './support/page.mjs';
import { jobEnded } from './support/photos.mjs';

const PHOTOS = 3;

let session;
let folder;
const eventName = 'Gara esportata';

before(async () => {
  session = await startSession({ photos: true });
  folder = photoFolder(session.photos, 'shoot', PHOTOS);
  const id = await session.server.createEvent(eventName, 'moto');
  await call('POST', '/api/import', { event_id: id, path: folder });
  await jobEnded(session.server);
  const listing = await call('GET', '/api/assets?event=' + encodeURIComponent(id));
  for (const [i, asset] of listing.assets.entries()) {
    await call('POST', '/api/assign', { event_id: id, asset_id: asset.id, numbers: [String(40 + i)] });
  }
});

after(() => stopSession(session));

async function call(method, route, body) {
  const response = await fetch(new URL(route, session.server.address), {
    method,
    headers: { 'X-Vireta-Token': session.server.token, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const answer = await response.json();
  if (response.status !== 200) throw new Error(`${route}: ${answer.error}`);
  return answer;
}

async function openExport(options) {
  const p = await openPage(session.browser, session.server, options);
  await tileOf(p, eventName).click();
  await p.page.click('#more-btn');
  await p.page.click('#more-menu [data-more="export"]');
  await p.page.locator('section[data-view="export"]').waitFor();
  return p;
}

const exportBodies = (p) => p.apiCalls('POST', '/api/export').map((request) => JSON.parse(request.body));

async function submitAndWait(p) {
  const answered = p.page.waitForResponse((response) => new URL(response.url()).pathname === '/api/export');
  await p.page.click('#export-form button[type="submit"]');
  await answered;
  await p.page.waitForFunction(() => !document.querySelector('#export-form button[type="submit"]').disabled);
  await jobEnded(session.server);
}

test('the help follows the folder prefix, "Rider_" when none is set', async () => {
  let p = await openExport();
  const help = 'Copia le foto in una cartella per numero (Rider_46, Rider_93…). Le foto nascoste restano fuori. Gli originali non vengono spostati.';
  assert.equal(await p.page.textContent('#export-help'), help);
  await p.page.close();
  await call('POST', '/api/settings', { settings: { folder_prefix: 'Pilota_' } });
  p = await openExport();
  assert.equal(await p.page.textContent('#export-help'), help.replaceAll('Rider_', 'Pilota_'));
  await p.page.close();
  await call('POST', '/api/settings', { settings: { folder_prefix: '' } });
});

test('numbers are split at commas and spaces, the kind is sent and kept across views', async () => {
  const p = await openExport();
  const out = tempDir('out');
  await p.page.fill('#export-path', `  ${out}  `);
  await p.page.fill('#export-numbers', '#46, 93  7');
  await p.page.check('input[name="export-kind"][value="raw"]');
  await submitAndWait(p);
  await p.page.fill('#export-numbers', ',, ,');
  await p.page.click('#more-btn');
  await p.page.click('#more-menu [data-more="review"]');
  await p.page.click('#more-btn');
  await p.page.click('#more-menu [data-more="export"]');
  assert.ok(await p.page.isChecked('input[name="export-kind"][value="raw"]'));
  await submitAndWait(p);
  const [first, second] = exportBodies(p);
  assert.ok(first.event_id);
  assert.deepEqual(
    { ...first, event_id: undefined },
    { event_id: undefined, destination: out, numbers: ['46', '93', '7'], kind: 'raw' },
  );
  assert.deepEqual(second.numbers, []);
  assert.equal(second.kind, 'raw');
  await p.page.close();
});

test('"Scegli" asks the shell, whose answer fills the field; outside the app it focuses the field', async () => {
  let p = await openExport();
  await p.page.click('#pick-export');
  await p.waitForPosted('pick-export-folder');
  await p.shell.setExportFolder('/Volumes/Disco/Consegna');
  assert.equal(await p.page.inputValue('#export-path'), '/Volumes/Disco/Consegna');
  await p.page.close();

  p = await openExport({ inApp: false });
  await p.page.click('#pick-export');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'export-path');
  await p.page.close();
});

test('an empty destination sends nothing', async () => {
  const p = await openExport();
  await p.page.fill('#export-path', '');
  await p.page.click('#export-form button[type="submit"]');
  await p.page.waitForTimeout(300);
  assert.equal(exportBodies(p).length, 0);
  await p.page.close();
});

test('a destination that is not a full path shows the server\'s refusal', async () => {
  const p = await openExport();
  await p.page.fill('#export-path', 'Consegna');
  await p.page.click('#export-form button[type="submit"]');
  await p.page.locator('.toast.error', { hasText: 'Scegli la cartella dove esportare.' }).waitFor();
  await p.page.close();
});

test('a real export, then its repeat, end with their counts as "ok" messages', async () => {
  const p = await openExport();
  const out = tempDir('out');
  await p.page.fill('#export-path', out);
  await p.page.fill('#export-numbers', '');
  await p.page.check('input[name="export-kind"][value="both"]');
  await p.page.click('#export-form button[type="submit"]');
  await p.page.locator('.toast.ok', { hasText: `${PHOTOS} file esportati in ${out}.` }).waitFor({ timeout: 60_000 });
  assert.deepEqual(readdirSync(out).sort(), ['Rider_40', 'Rider_41', 'Rider_42']);
  await p.page.click('#export-form button[type="submit"]');
  await p.page
    .locator('.toast.ok', { hasText: `0 file esportati in ${out}, ${PHOTOS} già presenti.` })
    .waitFor({ timeout: 60_000 });
  await p.page.close();
});

test('sidecars beside other programs\' sidecars are left as they were', async () => {
  for (let i = 1; i <= PHOTOS; i += 1) {
    writeFileSync(path.join(folder, photoName(i).replace('.jpg', '.xmp')), '<x:xmpmeta>altro</x:xmpmeta>');
  }
  const p = await openExport();
  await p.page.click('#xmp-run');
  await p.page
    .locator('.toast.ok', {
      hasText: `0 file .xmp scritti, ${PHOTOS} lasciati com'erano (creati da un altro programma).`,
    })
    .waitFor({ timeout: 60_000 });
  await p.page.close();
});

test('"Esporta" while a reading runs shows the running job\'s refusal', async () => {
  // Unlocked photos of another event: reading them takes seconds, the click a moment.
  const reading = await session.server.createEvent('Gara da leggere', 'moto');
  await call('POST', '/api/import', { event_id: reading, path: photoFolder(session.photos, 'unread', 4) });
  await jobEnded(session.server);
  const p = await openExport();
  await p.page.fill('#export-path', tempDir('out'));
  await call('POST', '/api/analyze', { event_id: reading });
  await p.page.click('#export-form button[type="submit"]');
  await p.page.locator('.toast.error', { hasText: 'Una lettura dei numeri è già in corso. Aspetta che finisca.' }).waitFor();
  await jobEnded(session.server);
  await p.page.close();
});
