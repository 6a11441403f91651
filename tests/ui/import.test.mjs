// Imports from the page: a typed path, the folder picker and files dropped on the window, each
// followed through the job bar to the report and the event's counters on the home screen.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { centre, openPage, photoFolder, startSession, stopSession, tileOf, watchJobBar } from './support/page.mjs';

const PHOTOS = 12;

let server;
let browser;
let photos;

before(async () => {
  ({ server, browser, photos } = await startSession({ photos: true }));
});

after(() => stopSession({ server, browser, photos }));

async function openEventTile(p, name) {
  await tileOf(p, name).click();
  await p.page.locator('section[data-view="import"]').waitFor();
}

// The import's report: the read-now dialog for an import that created photos.
async function closeImportPrompt(p, title) {
  const prompt = p.page.locator('#import-prompt');
  await prompt.waitFor({ timeout: 60_000 });
  assert.equal(await prompt.locator('h2').textContent(), title);
  await prompt.locator('button', { hasText: 'Più tardi' }).click();
  await prompt.waitFor({ state: 'detached' });
}

async function homeChips(p, name) {
  await p.page.click('#top-logo');
  const tile = tileOf(p, name);
  await tile.waitFor();
  return tile.locator('.chip').allTextContents();
}

test('a typed path imports outside the app; a blank path sends nothing', async () => {
  const folder = photoFolder(photos, 'typed', PHOTOS);
  const id = await server.createEvent('Percorso scritto');
  const p = await openPage(browser, server, { inApp: false });
  await openEventTile(p, 'Percorso scritto');
  assert.ok(await p.page.locator('#pick-folder').isHidden());
  assert.ok(await p.page.locator('#import-next').isHidden());

  await p.page.click('#dropzone summary');
  await p.page.fill('#folder-path', '   ');
  await p.page.click('#path-form button[type="submit"]');
  await p.page.locator('.toast.error', { hasText: 'Scrivi il percorso della cartella, oppure trascinala nella finestra.' }).waitFor();
  assert.equal(p.apiCalls('POST', '/api/import').length, 0);

  await p.page.fill('#folder-path', `  ${folder} `);
  await p.page.press('#folder-path', 'Enter');
  await closeImportPrompt(p, `${PHOTOS} foto importate in «Percorso scritto»`);
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/import')[0].body), { event_id: id, path: folder });
  assert.ok(await p.page.locator('#import-next').isVisible());
  assert.deepEqual(await homeChips(p, 'Percorso scritto'), ['Da leggere', `${PHOTOS} foto`]);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('the folder picker: the shell answers, the job bar follows the import to its end', async () => {
  const folder = photoFolder(photos, 'picked', PHOTOS);
  const id = await server.createEvent('Cartella scelta');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Cartella scelta');
  await watchJobBar(p.page);

  await p.page.click('#pick-folder');
  assert.equal((await p.posted()).at(-1), 'pick-folder');
  await p.shell.setFolder(folder);
  assert.equal(await p.page.inputValue('#folder-path'), folder);
  await closeImportPrompt(p, `${PHOTOS} foto importate in «Cartella scelta»`);
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/import')[0].body), { event_id: id, path: folder });

  const bar = await p.page.evaluate(() => window.__jobbar);
  assert.ok(bar.some((seen) => seen.shown), 'the bar showed');
  assert.equal(bar.at(-1).shown, false, 'the bar hides at the end');
  for (const seen of bar.filter((s) => s.shown && s.label)) assert.equal(seen.label, 'Importazione in corso…');
  for (const seen of bar.filter((s) => s.shown && s.count)) assert.match(seen.count, new RegExp(`^\\d+ di ${PHOTOS} foto$`));
  assert.ok(p.apiCalls('GET', '/api/job').length >= 1);

  // A second import of the same folder creates nothing and says so.
  await p.shell.setFolder(folder);
  await p.page.locator('.toast.info', { hasText: `0 foto nuove importate, ${PHOTOS} già presenti.` }).waitFor({ timeout: 60_000 });
  assert.deepEqual(await homeChips(p, 'Cartella scelta'), ['Da leggere', `${PHOTOS} foto`]);
  await p.page.close();
});

test('files dropped on an event tile import into that event', async () => {
  const folder = photoFolder(photos, 'dropped', PHOTOS);
  await server.createEvent('Altro evento');
  const target = await server.createEvent('Evento bersaglio');
  const p = await openPage(browser, server);
  const other = await centre(tileOf(p, 'Altro evento'));
  const aimed = await centre(tileOf(p, 'Evento bersaglio'));

  await p.shell.dragging(true);
  assert.ok(await p.page.locator('#home-tiles.dragging').isVisible());
  await p.shell.dragOver(other.x, other.y);
  await p.shell.dragOver(aimed.x, aimed.y);
  assert.deepEqual(await p.page.locator('#home-tiles .over .tile-name').allTextContents(), ['Evento bersaglio']);
  assert.ok(await p.page.locator('#drop-overlay').isHidden());

  await p.shell.drop([folder], aimed.x, aimed.y);
  await closeImportPrompt(p, `${PHOTOS} foto importate in «Evento bersaglio»`);
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/import')[0].body), { event_id: target, paths: [folder] });
  assert.equal(await p.page.textContent('#event-name'), 'Evento bersaglio');
  assert.deepEqual(await homeChips(p, 'Evento bersaglio'), ['Da leggere', `${PHOTOS} foto`]);
  assert.deepEqual(await homeChips(p, 'Altro evento'), ['Vuoto', '0 foto']);
  assert.equal(await p.page.locator('#home-tiles.dragging, #home-tiles .over').count(), 0);
  await p.page.close();
});

test('a photo dropped on the new-event tile makes an event named after its folder', async () => {
  const name = '<img src=x onerror=alert(1)>';
  const folder = photoFolder(photos, name, 1);
  const p = await openPage(browser, server);
  const fresh = await centre(p.page.locator('[data-drop-event="__new__"]'));

  await p.shell.dragging(true);
  await p.shell.dragOver(fresh.x, fresh.y);
  assert.ok(await p.page.locator('[data-drop-event="__new__"].over').isVisible());
  await p.shell.drop([path.join(folder, 'IMG_0001.jpg')], fresh.x, fresh.y);
  await p.page.locator('#name-dialog').waitFor();
  assert.equal(await p.page.inputValue('#name-input'), name);
  assert.equal(await p.page.textContent('#name-ok'), 'Crea e importa');
  await p.page.click('#name-ok');

  await closeImportPrompt(p, `1 foto importata in «${name}»`);
  const created = (await server.events()).find((event) => event.name === name);
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/import')[0].body), {
    event_id: created.id,
    paths: [path.join(folder, 'IMG_0001.jpg')],
  });
  assert.deepEqual(await homeChips(p, name), ['Da leggere', '1 foto']);
  assert.equal(await p.page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(p.alerts, []);
  await p.page.close();
});

test('a drop between tiles asks for the event; cancelling imports nothing', async () => {
  const p = await openPage(browser, server);
  const heading = await centre(p.page.locator('section[data-view="home"] h1'));
  await p.shell.dragging(true);
  await p.shell.drop(['/nowhere/photos'], heading.x, heading.y);
  const dialog = p.page.locator('#where-dialog');
  await dialog.waitFor();
  const events = await server.events();
  assert.deepEqual(await dialog.locator('#where-list button').allTextContents(), [
    ...events.map((event) => event.name),
    '＋ Nuovo evento',
  ]);
  await p.page.click('#where-cancel');
  await dialog.waitFor({ state: 'hidden' });
  // Nothing dropped, or a drop in rider mode, never reaches the server either.
  await p.shell.drop([], heading.x, heading.y);
  assert.equal(p.apiCalls('POST', '/api/import').length, 0);
  await p.page.close();
});

test('on the import screen the overlay names the open event and a drop imports into it', async () => {
  const folder = photoFolder(photos, 'overlay', 2);
  const id = await server.createEvent('Evento aperto');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Evento aperto');
  await p.shell.dragging(true);
  assert.ok(await p.page.locator('#drop-overlay').isVisible());
  assert.equal(await p.page.textContent('#drop-target'), "nell'evento «Evento aperto». Cartelle e foto, anche RAW.");
  assert.ok(await p.page.locator('#dropzone.over').isVisible());
  await p.shell.dragging(false);
  assert.ok(await p.page.locator('#drop-overlay').isHidden());

  await p.shell.dragging(true);
  await p.shell.drop([folder], 10, 10);
  assert.ok(await p.page.locator('#drop-overlay').isHidden());
  await closeImportPrompt(p, '2 foto importate in «Evento aperto»');
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/import')[0].body), { event_id: id, paths: [folder] });
  await p.page.close();
});
