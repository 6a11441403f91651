// The gallery view's two tabs against the development server: the riders' cells with their
// names, and the people found on the photos by a real face scan (stand-in models) or written
// into the library in an exact shape: tiles, merging by dragging, number suggestions and
// links, names, the scan the tab starts, opening a person's photos, and their failures.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, renameSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  afterTwoFrames,
  buildDir,
  openPage as openAnyPage,
  photoName as file,
  startServer,
  startSession,
  stopSession,
  waitUntil,
} from './support/page.mjs';
import {
  api,
  describePeople,
  describePhotos,
  eventWithPhotos,
  jobEnded,
  openEventTile,
  q,
  rows,
  sql,
  waitToast,
} from './support/photos.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const fixtures = (...args) => execFileSync(path.join(buildDir, 'vireta-fixtures'), args);

let session;
let shapes; // { eventId, ids } of "Forme": people written in an exact shape
let lonely; // "Soli": two people on one photo each

// Two people seen twice, each under a number that makes a suggestion, and two seen once.
function writeShapes(event) {
  const id = (n) => event.ids[file(n)];
  let numbers = 'BEGIN;\n';
  const confirmed = (photo, display, key) =>
    `INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at)
      VALUES (lower(hex(randomblob(16))), ${q(photo)}, ${q(event.eventId)}, ${q(display)}, ${q(key)}, 'ocr', 'confirmed', 'now');\n`;
  numbers += confirmed(id(1), '07', '7') + confirmed(id(2), '07', '7');
  numbers += confirmed(id(3), '8', '8') + confirmed(id(4), '8', '8');
  sql(session.server, numbers + 'COMMIT;\n');
  describePeople(session.server, event.eventId, [
    { id: 'p1', name: HOSTILE, photos: [id(1), id(2)] },
    { id: 'p2', photos: [id(3), id(4)] },
    { id: 'p3', photos: [id(5)] },
    { id: 'p4', key: '99', photos: [id(6)] },
  ]);
}

before(async () => {
  session = await startSession({ photos: true });
  const { server } = session;
  shapes = await eventWithPhotos(server, session.photos, 'Forme', 6);
  writeShapes(shapes);
  lonely = await eventWithPhotos(server, session.photos, 'Soli', 2);
  describePeople(server, lonely.eventId, [
    { id: 's1', photos: [lonely.ids[file(1)]] },
    { id: 's2', photos: [lonely.ids[file(2)]] },
  ]);
  // At a running event, a suggestion asks for an athlete.
  const running = await eventWithPhotos(server, session.photos, 'Maratona', 2, 'running');
  describePhotos(server, running, {
    [file(1)]: { reading: 'CONFIRMED', confirmed: ['12'] },
    [file(2)]: { reading: 'CONFIRMED', confirmed: ['12'] },
  });
  describePeople(server, running.eventId, [{ id: 'r1', photos: Object.values(running.ids) }]);
  for (const [name, discipline] of [
    ['Vuoto', 'moto'],
    ['Corsa', 'running'],
  ]) {
    const event = await eventWithPhotos(server, session.photos, name, 1, discipline);
    describePeople(server, event.eventId, []);
  }
});

after(() => stopSession(session));

// ---- the page

// The browser's profile is shared: every page says which language it wants.
const openPage = (browser, server, options = {}) =>
  openAnyPage(browser, server, { ...options, storage: { 'vireta.lang': 'it', ...options.storage } });

async function openGallery(p, eventName) {
  await openEventTile(p, eventName);
  await p.page.locator('#steps .step-pill').nth(3).click();
  await p.page.locator('section[data-view="gallery"]').waitFor();
}

async function peopleTab(p) {
  await p.page.click('#gallery-tabs [data-tab="people"]');
  await p.page.locator('#people-list').waitFor();
}

const tabCounts = (p) => p.page.locator('#gallery-tabs .tab').evaluateAll((tabs) => tabs.map((tab) => tab.textContent));

// The tiles of the people list: in the first grid, or in the disclosure block.
const tiles = (p, where) =>
  p.page.locator(`#people-list ${where === 'more' ? '.people-more' : '> .num-grid'} .num-cell`).evaluateAll((cells) =>
    cells.map((cell) => ({
      id: cell.dataset.person,
      name: cell.querySelector('.person-name').value,
      number: cell.querySelector('.person-number').value,
      count: cell.querySelector('small.muted').textContent,
      ask: cell.querySelector('.person-ask .person-question')?.textContent ?? null,
    })),
  );

const tileOfPerson = (p, id) => p.page.locator(`#people-list .num-cell[data-person="${id}"]`);

const peopleGets = (p, eventId) => p.apiCalls('GET', '/api/people?event=' + encodeURIComponent(eventId));
const until = (check, what) => waitUntil(what, check);

const posts = (p, route) => p.requests.filter((r) => r.method === 'POST' && r.path === route).map((r) => JSON.parse(r.body));

// GET "/api/job" answering a reading that runs on and on.
const jobRunning = (route) =>
  route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ running: true, kind: 'analyze', done: 1, total: 9, report: null, error: null }),
  });

// ---- people in exact shapes

test('people: tiles in the server order, the seen-once apart, names as text, numbers as the group shows them', async () => {
  const listed = await api(session.server, 'GET', '/api/people?event=' + shapes.eventId);
  assert.deepEqual(
    listed.people.map((person) => [person.id, person.photos, person.suggestion, person.grouping_key]),
    [
      ['p1', 2, '7', null],
      ['p2', 2, '8', null],
      ['p3', 1, null, null],
      ['p4', 1, null, '99'],
    ],
  );
  assert.equal(listed.pending, 0);
  const p = await openPage(session.browser, session.server);
  await openGallery(p, 'Forme');
  assert.deepEqual(await tabCounts(p), ['Piloti2', 'Persone']);
  await peopleTab(p);
  await p.page.locator('#people-list .num-cell').first().waitFor();
  assert.deepEqual(await tabCounts(p), ['Piloti2', 'Persone2']);
  assert.equal(await p.page.locator('#people-list > p.muted').textContent(), 'Volti trovati su questo computer. Trascina un volto su un altro se è la stessa persona.');
  assert.deepEqual(await tiles(p), [
    { id: 'p1', name: HOSTILE, number: '', count: '2 foto', ask: 'È il pilota #07?' },
    { id: 'p2', name: '', number: '', count: '2 foto', ask: 'È il pilota #8?' },
  ]);
  const more = p.page.locator('#people-list .people-more');
  assert.equal(await more.evaluate((block) => block.open), false);
  assert.equal(await more.locator('summary').textContent(), 'Altre persone (2)');
  // A link whose number has no group shows the number as linked.
  assert.deepEqual(await tiles(p, 'more'), [
    { id: 'p3', name: '', number: '', count: '1 foto', ask: null },
    { id: 'p4', name: '', number: '99', count: '1 foto', ask: null },
  ]);
  // A missing face tile is an empty picture; the face is the drag handle.
  const face = tileOfPerson(p, 'p1').locator('.face-cover');
  assert.equal(await face.getAttribute('draggable'), 'true');
  assert.equal(await face.getAttribute('aria-label'), 'Vedi le foto di questa persona');
  await p.page.waitForFunction(() => document.querySelector('#people-list .face-cover img').complete);
  assert.equal(await face.locator('img').evaluate((img) => img.naturalWidth), 0);
  assert.deepEqual(p.alerts, []);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('people: everyone on one photo, nobody at all, in Italian and English, motorsport and athletes', async () => {
  const p = await openPage(session.browser, session.server);
  await openGallery(p, 'Soli');
  await peopleTab(p);
  await p.page.locator('#people-list .people-more').waitFor();
  assert.equal(await p.page.locator('#people-list > .empty').textContent(), 'Nessuno compare in più di una foto.');
  assert.equal(await p.page.locator('#people-list .people-more summary').textContent(), 'Altre persone (2)');
  assert.deepEqual(await tabCounts(p), ['Piloti0', 'Persone0']);

  for (const [event, line] of [
    ['Vuoto', 'Qui compaiono i volti delle foto nel paddock, nei box e sul podio. Chi ha il casco non si vede.'],
    ['Corsa', "Qui compaiono i volti delle foto dell'evento."],
  ]) {
    await p.page.click('#event-home');
    await openGallery(p, event);
    const empty = p.page.locator('#people-list > .empty', { hasText: 'Nessuna persona trovata' });
    await empty.waitFor();
    assert.equal(await empty.locator('p').textContent(), line, event);
  }

  await p.page.click('#event-home');
  await openGallery(p, 'Maratona');
  await tileOfPerson(p, 'r1').waitFor();
  assert.deepEqual(await tiles(p), [{ id: 'r1', name: '', number: '', count: '2 foto', ask: "È l'atleta #12?" }]);
  await p.page.close();

  const english = await openPage(session.browser, session.server, { storage: { 'vireta.lang': 'en' } });
  await openGallery(english, 'Soli');
  await peopleTab(english);
  await english.page.locator('#people-list .people-more').waitFor();
  assert.equal(await english.page.locator('#people-list .people-more summary').textContent(), 'Other people (2)');
  assert.equal(await english.page.locator('#people-list > .empty').textContent(), 'Nobody appears in more than one photo.');
  await english.page.close();
});

test('people: "No" rejects the suggestion, "Sì" links it, a typed number links, an emptied one does not; names saved trimmed', async () => {
  const p = await openPage(session.browser, session.server);
  await openGallery(p, 'Forme');
  await peopleTab(p);
  await tileOfPerson(p, 'p1').waitFor();

  await tileOfPerson(p, 'p2').locator('.person-ask button', { hasText: 'No' }).click();
  await tileOfPerson(p, 'p2').locator('.person-ask').waitFor({ state: 'detached' });
  assert.deepEqual(posts(p, '/api/people/link'), [{ person_id: 'p2', grouping_key: '8', yes: false }]);
  assert.equal(await p.page.locator('#toasts .toast.ok').count(), 0);

  const gets = peopleGets(p, shapes.eventId).length;
  await tileOfPerson(p, 'p1').locator('.person-ask button', { hasText: 'Sì' }).click();
  await waitToast(p, 'ok', 'Le foto di questa persona sono ora anche in #07.');
  await p.page.waitForFunction(() => document.querySelector('.num-cell[data-person="p1"] .person-number')?.value === '07');
  assert.deepEqual(posts(p, '/api/people/link')[1], { person_id: 'p1', grouping_key: '7', yes: true });
  assert.ok(peopleGets(p, shapes.eventId).length > gets);
  const assetsAfterLink = p.requests.findLastIndex((r) => r.path.startsWith('/api/assets?'));
  assert.ok(assetsAfterLink > p.requests.findIndex((r) => r.method === 'POST' && r.path === '/api/people/link' && r.body.includes('"p1"')));

  // Typed with spaces, Enter, then leaving: one link of 7.
  await p.page.click('#people-list .people-more summary');
  const number = tileOfPerson(p, 'p3').locator('.person-number');
  await number.fill(' 7 ');
  await number.press('Enter');
  await waitToast(p, 'ok', 'Le foto di questa persona sono ora anche in #07.');
  await p.page.waitForFunction(() => document.querySelector('.num-cell[data-person="p3"] .person-number')?.value === '07');
  await p.page.locator('#people-list > p.muted').click();
  assert.deepEqual(posts(p, '/api/people/link').slice(2), [{ person_id: 'p3', grouping_key: '7', yes: true }]);
  // An emptied number field sends nothing.
  await tileOfPerson(p, 'p4').locator('.person-number').fill('');
  await p.page.locator('#people-list > p.muted').click();
  assert.equal(posts(p, '/api/people/link').length, 3);
  assert.deepEqual(rows(session.server, "SELECT id, grouping_key, rejected_keys FROM people WHERE id IN ('p1','p2','p3','p4') ORDER BY id"), [
    { id: 'p1', grouping_key: '7', rejected_keys: '' },
    { id: 'p2', grouping_key: null, rejected_keys: '8,' },
    { id: 'p3', grouping_key: '7', rejected_keys: '' },
    { id: 'p4', grouping_key: '99', rejected_keys: '' },
  ]);

  const name = tileOfPerson(p, 'p2').locator('.person-name');
  await name.fill('  Giulia  ');
  await name.press('Tab');
  await until(() => posts(p, '/api/people/name').length, 'the name saved');
  assert.deepEqual(posts(p, '/api/people/name'), [{ person_id: 'p2', name: 'Giulia' }]);
  await until(() => rows(session.server, "SELECT name FROM people WHERE id = 'p2'")[0].name === 'Giulia', 'the name stored');
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

// Records in window.__dropMarks every change of the "drop" class of the tiles. Records come in
// batches: the class after one change is the old value of the next change of that tile.
const watchDropMarks = (p) =>
  p.page.evaluate(() => {
    window.__dropMarks = [];
    new MutationObserver((changes) => {
      changes.forEach((change, index) => {
        const next = changes.slice(index + 1).find((later) => later.target === change.target);
        const after = next ? next.oldValue || '' : change.target.className;
        const mark = [change.target.dataset.person, after.split(' ').includes('drop')];
        const last = window.__dropMarks.findLast(([id]) => id === mark[0]);
        if (last ? last[1] !== mark[1] : mark[1]) window.__dropMarks.push(mark);
      });
    }).observe(document.querySelector('#people-list'), {
      attributes: true,
      attributeFilter: ['class'],
      attributeOldValue: true,
      subtree: true,
    });
  });

// Drag events made in the page, with a drag data of the given types.
const syntheticDrop = (p, id, data) =>
  p.page.evaluate(
    ({ id, data }) => {
      const tile = document.querySelector(`.num-cell[data-person="${id}"]`);
      const transfer = new DataTransfer();
      for (const [type, value] of Object.entries(data)) transfer.setData(type, value);
      for (const type of ['dragenter', 'dragover', 'drop']) {
        tile.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    },
    { id, data },
  );

test('people: a face dragged onto another tile merges into that person once; its own tile or other drags do nothing', async () => {
  const p = await openPage(session.browser, session.server);
  await openGallery(p, 'Forme');
  await peopleTab(p);
  await tileOfPerson(p, 'p1').waitFor();
  await watchDropMarks(p);

  // Onto its own tile, and drags that carry no person: nothing.
  await tileOfPerson(p, 'p1').locator('.face-cover').dragTo(tileOfPerson(p, 'p1').locator('.num-meta'));
  await syntheticDrop(p, 'p2', { 'text/plain': 'p1' });
  await syntheticDrop(p, 'p2', { 'text/person': 'p2' });
  await p.page.waitForTimeout(200);
  assert.deepEqual(posts(p, '/api/people/merge'), []);
  const p2Marks = await p.page.evaluate(() => window.__dropMarks.filter(([id]) => id === 'p2'));
  assert.deepEqual(p2Marks, [
    ['p2', true],
    ['p2', false],
  ]);

  await p.page.evaluate(() => (window.__dropMarks = []));
  const requestsBefore = p.requests.length;
  await tileOfPerson(p, 'p2').locator('.face-cover').dragTo(tileOfPerson(p, 'p1').locator('.num-meta'));
  await waitToast(p, 'ok', 'Unite: è la stessa persona.');
  await tileOfPerson(p, 'p2').waitFor({ state: 'detached' });
  assert.deepEqual(posts(p, '/api/people/merge'), [{ from: 'p2', into: 'p1' }]);
  const later = p.requests.slice(requestsBefore).map((r) => r.method + ' ' + r.path.split('?')[0]);
  const merged = later.indexOf('POST /api/people/merge');
  assert.ok(later.indexOf('GET /api/assets', merged) > merged, later.join());
  assert.ok(later.indexOf('GET /api/people', merged) > merged, later.join());
  const marks = await p.page.evaluate(() => window.__dropMarks.filter(([id]) => id === 'p1'));
  assert.deepEqual(marks.slice(0, 1), [['p1', true]]);
  assert.equal(await p.page.locator('#people-list .drop').count(), 0);
  assert.deepEqual(await tiles(p), [{ id: 'p1', name: HOSTILE, number: '07', count: '4 foto', ask: null }]);
  await p.page.close();
});

test('people: a face opens the grid on all of that person\'s photos, with a chip that clears it; the viewer stays among them', async () => {
  const p = await openPage(session.browser, session.server);
  await openGallery(p, 'Forme');
  await peopleTab(p);
  await p.page.click('#people-list .people-more summary');
  await tileOfPerson(p, 'p4').locator('.face-cover').click();
  await p.page.locator('section[data-view="photos"]').waitFor();
  const cards = () => p.page.locator('#photo-grid .photo-card').evaluateAll((nodes) => nodes.map((n) => n.dataset.id));
  await until(async () => (await cards()).length === 1, 'one photo');
  assert.deepEqual(await cards(), [shapes.ids[file(6)]]);
  const chip = p.page.locator('#number-chips .filter-chip.person');
  assert.equal(await chip.textContent(), 'Questa persona ✕');
  assert.equal(await p.page.locator('#photo-tabs .tab[aria-pressed="true"] span').first().textContent(), 'Tutte');
  assert.equal(await p.page.locator('#photo-search').inputValue(), '');
  await chip.click();
  await until(async () => (await cards()).length === 6, 'all photos');

  // The person of four photos (two merged in): the viewer steps through those only.
  await p.page.click('#back');
  await p.page.locator('section[data-view="gallery"]').waitFor();
  await tileOfPerson(p, 'p1').locator('.face-cover').click();
  await until(async () => (await cards()).length === 4, 'four photos');
  assert.equal(await chip.locator('span').textContent(), HOSTILE);
  const shown = await cards();
  assert.deepEqual(new Set(shown), new Set([1, 2, 3, 4].map((n) => shapes.ids[file(n)])));
  await p.page.locator('#photo-grid .photo-card .thumb').first().click();
  const seen = [];
  for (let i = 0; i < 5; i += 1) {
    await p.page.locator('#lb-image').waitFor();
    seen.push(/\/view\/([^?]+)/.exec(await p.page.locator('#lb-image').getAttribute('src'))[1]);
    await p.page.keyboard.press('ArrowRight');
  }
  assert.deepEqual(seen, [...shown, shown[3]]);
  assert.deepEqual(p.alerts, []);
  await p.page.close();
});

// ---- riders

let riders; // "Piloti": #46 on photos 1 and 2, #7 on photo 3, photo 4 waiting for a decision

async function ridersEvent() {
  if (riders) return riders;
  riders = await eventWithPhotos(session.server, session.photos, 'Piloti', 5);
  describePhotos(
    session.server,
    riders,
    {
      [file(1)]: { reading: 'CONFIRMED', confirmed: ['46'] },
      [file(2)]: { reading: 'CONFIRMED', confirmed: ['46'] },
      [file(3)]: { reading: 'CONFIRMED', confirmed: ['7'] },
      [file(4)]: { reading: 'REVIEW_REQUIRED', review: ['8'] },
    },
    { 46: { name: HOSTILE, team: HOSTILE, rider_class: 'Open' } },
  );
  return riders;
}

const riderCells = (p) =>
  p.page.locator('#rider-list .num-cell').evaluateAll((cells) =>
    cells.map((cell) => ({
      plate: cell.querySelector('.plate').textContent,
      cover: Boolean(cell.querySelector('.num-cover img')),
      label: cell.querySelector('.num-cover').getAttribute('aria-label'),
      name: cell.querySelector('.rider-name').value,
      placeholder: cell.querySelector('.rider-name').placeholder,
      small: [...cell.querySelectorAll('small')].map((s) => s.textContent),
    })),
  );

const riderName = (p, plate) =>
  p.page.locator('#rider-list .num-cell', { has: p.page.locator('.plate', { hasText: new RegExp(`^${plate}$`) }) }).locator('.rider-name');

test('riders: cells in the server order, names and teams as text, a cover not among the photos leaves the plate', async () => {
  const event = await ridersEvent();
  const { groups } = await api(session.server, 'GET', '/api/assets?event=' + event.eventId);
  assert.deepEqual(
    groups.map((g) => g.display_number),
    ['7', '46'],
  );
  const hiddenCover = groups.find((g) => g.display_number === '46').cover;
  const p = await openPage(session.browser, session.server, {
    // The listing without the cover photo of #46, as when it is hidden in the list.
    before: (page) =>
      page.route('**/api/assets?*', async (route) => {
        const answer = await (await route.fetch()).json();
        answer.assets = answer.assets.filter((asset) => asset.id !== hiddenCover);
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
      }),
  });
  await openGallery(p, 'Piloti');
  await p.page.locator('#rider-list .num-cell').first().waitFor();
  assert.deepEqual(await riderCells(p), [
    { plate: '#7', cover: true, label: 'Vedi le foto di #7', name: '', placeholder: 'Nome (facoltativo)', small: ['1 foto'] },
    { plate: '#46', cover: false, label: 'Vedi le foto di #46', name: HOSTILE, placeholder: 'Nome (facoltativo)', small: [`${HOSTILE} · Open`, '2 foto'] },
  ]);
  assert.equal(await p.page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(await tabCounts(p), ['Piloti2', 'Persone']);
  assert.equal(await p.page.locator('#gallery-notice').isVisible(), true);
  assert.equal(
    await p.page.locator('#gallery-notice-text').textContent(),
    '1 foto aspetta che tu confermi il numero: finché non lo fai non sono nella galleria.',
  );
  assert.deepEqual(p.alerts, []);
  await p.page.close();
});

test('riders: a name is saved once when it changes, cleared names say so, the same name or spaces send nothing', async () => {
  const event = await ridersEvent();
  const p = await openPage(session.browser, session.server);
  await openGallery(p, 'Piloti');
  const field = riderName(p, '#7');
  const sent = () => posts(p, '/api/riders/name');
  const leave = () => p.page.locator('#gallery-tabs').click({ position: { x: 1, y: 1 } });

  await field.fill('Bruno');
  await field.press('Enter');
  await waitToast(p, 'ok', '#7 è Bruno.');
  await leave();
  await field.fill(' Bruno ');
  await leave();
  await riderName(p, '#46').fill(HOSTILE);
  await leave();
  await p.page.waitForTimeout(200);
  assert.deepEqual(sent(), [{ event_id: event.eventId, grouping_key: '7', name: 'Bruno' }]);

  await field.fill('');
  await leave();
  await waitToast(p, 'ok', 'Nome tolto da #7.');
  assert.deepEqual(sent()[1], { event_id: event.eventId, grouping_key: '7', name: '' });
  assert.equal(sent().length, 2);
  await p.page.close();
});

test('riders: a job poll redraw keeps the name being typed, its focus and caret; leaving saves it once', async () => {
  const event = await ridersEvent();
  // A reading found running at the start, that never ends: its follower reloads and redraws.
  const p = await openPage(session.browser, session.server, { before: (page) => page.route('**/api/job', jobRunning) });
  await openGallery(p, 'Piloti');
  const field = riderName(p, '#7');
  await field.click();
  await p.page.keyboard.type('Gianni');
  await p.page.keyboard.press('ArrowLeft');
  await p.page.evaluate(() => (document.activeElement.drawnBefore = true));
  // The list changes meanwhile (#7 on one more photo), so the next poll draws it again.
  describePhotos(session.server, event, { [file(5)]: { confirmed: ['7'] } });
  const reloads = p.apiCalls('GET', '/api/assets?event=' + event.eventId).length;
  await until(() => p.apiCalls('GET', '/api/assets?event=' + event.eventId).length > reloads, 'a poll reload');
  await p.page.waitForFunction(
    () => !document.activeElement.drawnBefore && document.activeElement.dataset.keep === 'rider:7',
  );
  assert.deepEqual(
    await p.page.evaluate(() => [document.activeElement.value, document.activeElement.selectionStart]),
    ['Gianni', 5],
  );
  assert.equal(await riderName(p, '#7').locator('xpath=..').locator('small').last().textContent(), '2 foto');
  await p.page.keyboard.press('End');
  await p.page.keyboard.type('no');
  await p.page.locator('#gallery-tabs').click({ position: { x: 1, y: 1 } });
  await waitToast(p, 'ok', '#7 è Giannino.');
  await p.page.waitForTimeout(200);
  assert.deepEqual(posts(p, '/api/riders/name'), [{ event_id: event.eventId, grouping_key: '7', name: 'Giannino' }]);
  await p.page.close();
});

test('riders: the cover opens the searched grid with a way back; the people tab hides the riders and the entry list', async () => {
  await ridersEvent();
  const p = await openPage(session.browser, session.server);
  await openGallery(p, 'Piloti');
  assert.equal(await p.page.locator('section[data-view="gallery"] #entry-card').isVisible(), true);
  assert.ok(
    await p.page.evaluate(() => document.querySelector('#entry-card').nextElementSibling === document.querySelector('#gallery-tabs')),
  );
  await peopleTab(p);
  assert.equal(await p.page.locator('#rider-list').isHidden(), true);
  assert.equal(await p.page.locator('#entry-card').isHidden(), true);
  assert.equal(await p.page.locator('#people-list').isVisible(), true);
  assert.equal(await p.page.locator('#gallery-tabs .tab[data-tab="people"]').getAttribute('aria-pressed'), 'true');
  await p.page.click('#gallery-tabs [data-tab="riders"]');
  assert.equal(await p.page.locator('#people-list').isHidden(), true);
  assert.equal(await p.page.locator('#entry-card').isVisible(), true);

  await p.page.locator('#rider-list .num-cover', { hasText: '#46' }).click();
  await p.page.locator('section[data-view="photos"]').waitFor();
  assert.equal(await p.page.locator('#photo-search').inputValue(), '46');
  assert.equal(await p.page.locator('#back').textContent(), '← Torna a Galleria');
  await p.page.click('#back');
  await p.page.locator('section[data-view="gallery"]').waitFor();
  await p.page.close();
});

test('riders: the notice in the plural; no groups: the empty state leads to reading the numbers', async () => {
  const event = await ridersEvent();
  const p = await openPage(session.browser, session.server);
  describePhotos(session.server, event, { [file(5)]: { reading: 'REVIEW_REQUIRED', review: ['9'] } });
  await openGallery(p, 'Piloti');
  assert.equal(
    await p.page.locator('#gallery-notice-text').textContent(),
    '2 foto aspettano che tu confermi il numero: finché non lo fai non sono nella galleria.',
  );
  await p.page.click('#gallery-check');
  await p.page.locator('section[data-view="photos"]').waitFor();

  await p.page.click('#event-home');
  await openGallery(p, 'Vuoto');
  assert.equal(await p.page.locator('#gallery-notice').isHidden(), true);
  const empty = p.page.locator('#rider-list .empty');
  assert.equal(await empty.locator('strong').textContent(), 'Nessun numero confermato ancora');
  assert.equal(await empty.locator('p').textContent(), 'Leggi i numeri o assegnali a mano nelle foto.');
  await empty.locator('button', { hasText: 'Leggi i numeri' }).click();
  await p.page.locator('section[data-view="numbers"]').waitFor();
  await p.page.close();
});

// ---- the face scan the tab starts

// A server of its own whose event "Volti" holds the nine face photos, none scanned yet; with
// `models` the stand-in face models are in the library's models folder.
async function facesServer({ models }) {
  const server = await startServer();
  if (models) fixtures('face-models', path.join(server.data, 'models'));
  const folder = path.join(session.photos, `faces-${models ? 'models' : 'bare'}`);
  fixtures('faces', folder);
  const eventId = await server.createEvent('Volti');
  await api(server, 'POST', '/api/import', { event_id: eventId, path: folder });
  await until(async () => !(await api(server, 'GET', '/api/job')).running, 'the import');
  return { server, eventId };
}

test('scan: waiting photos and no job: one scan, followed, then the people it found as square faces', async () => {
  const { server, eventId } = await facesServer({ models: true });
  try {
    assert.deepEqual(await api(server, 'GET', '/api/people?event=' + eventId), { people: [], pending: 9 });
    const p = await openPage(session.browser, server);
    await openGallery(p, 'Volti');
    assert.deepEqual(await tabCounts(p), ['Piloti0', 'Persone']);
    await peopleTab(p);
    await waitToast(p, 'ok', '9 foto con persone trovate.');
    await p.page.locator('#people-list .num-cell').nth(2).waitFor();
    assert.deepEqual(posts(p, '/api/faces/scan'), [{ event_id: eventId }]);
    const listed = (await api(server, 'GET', '/api/people?event=' + eventId)).people;
    assert.deepEqual(
      (await tiles(p)).map((tile) => [tile.id, tile.count]),
      listed.map((person) => [person.id, `${person.photos} foto`]),
    );
    assert.deepEqual(listed.map((person) => person.photos), [9, 5, 2]);
    assert.deepEqual(await tabCounts(p), ['Piloti0', 'Persone3']);
    const scanned = p.requests.findIndex((r) => r.method === 'POST' && r.path === '/api/faces/scan');
    assert.ok(p.requests.findLastIndex((r) => r.path.startsWith('/api/people?')) > scanned);
    await p.page.waitForFunction(() => [...document.querySelectorAll('#people-list .face-cover img')].every((img) => img.complete));
    const faces = await p.page.locator('#people-list .face-cover').evaluateAll((buttons) =>
      buttons.map((button) => {
        const box = button.getBoundingClientRect();
        const img = button.querySelector('img');
        return [Math.round(box.width) === Math.round(box.height), img.naturalWidth, img.naturalHeight];
      }),
    );
    assert.deepEqual(faces, [
      [true, 160, 160],
      [true, 160, 160],
      [true, 160, 160],
    ]);
    // Drawn again: no second scan.
    await p.page.click('#gallery-tabs [data-tab="riders"]');
    await peopleTab(p);
    assert.equal(posts(p, '/api/faces/scan').length, 1);

    // The real drag of the last face onto the second tile merges them.
    const [, second, third] = listed.map((person) => person.id);
    await tileOfPerson(p, third).locator('.face-cover').dragTo(tileOfPerson(p, second));
    await waitToast(p, 'ok', 'Unite: è la stessa persona.');
    assert.deepEqual(posts(p, '/api/people/merge'), [{ from: third, into: second }]);
    await tileOfPerson(p, third).waitFor({ state: 'detached' });
    assert.equal((await api(server, 'GET', '/api/people?event=' + eventId)).people.length, 2);
    await p.page.close();
  } finally {
    await server.stop();
  }
});

test('scan: without the models the job\'s error shows and no second scan starts; another job running starts none', async () => {
  const { server, eventId } = await facesServer({ models: false });
  try {
    const p = await openPage(session.browser, server);
    await openGallery(p, 'Volti');
    await peopleTab(p);
    await p.page.locator('#toasts .toast.error').first().waitFor();
    await p.page.locator('#people-list .empty', { hasText: 'Nessuna persona trovata' }).waitFor();
    await p.page.click('#gallery-tabs [data-tab="riders"]');
    await peopleTab(p);
    await p.page.waitForTimeout(300);
    assert.deepEqual(posts(p, '/api/faces/scan'), [{ event_id: eventId }]);
    // The event opened again tries once more.
    await p.page.click('#event-home');
    await openGallery(p, 'Volti');
    await until(() => posts(p, '/api/faces/scan').length === 2, 'the scan of the event opened again');
    await p.page.locator('#toasts .toast.error').nth(1).waitFor();
    await p.page.close();

    // A job that never ends, found running when the page starts.
    const busyPage = await openPage(session.browser, server, { before: (page) => page.route('**/api/job', jobRunning) });
    await openGallery(busyPage, 'Volti');
    await peopleTab(busyPage);
    await until(() => peopleGets(busyPage, eventId).length, 'the people load');
    await busyPage.page.waitForTimeout(300);
    assert.equal(await busyPage.page.locator('#people-list .empty strong').textContent(), 'Cerco le persone nelle foto…');
    assert.deepEqual(posts(busyPage, '/api/faces/scan'), []);
    await busyPage.page.close();
  } finally {
    await server.stop();
  }
});

// The nine face photos in three parts: the first imported, the second imported and then taken
// away, the third not imported yet.
async function facesInParts() {
  const server = await startServer();
  fixtures('face-models', path.join(server.data, 'models'));
  const all = path.join(session.photos, 'faces-parts');
  fixtures('faces', all);
  const [first, second, third] = ['first', 'second', 'third'].map((part) => path.join(session.photos, `faces-${part}`));
  const photos = readdirSync(all).sort();
  for (const [folder, names] of [
    [first, photos.slice(0, 4)],
    [second, photos.slice(4, 6)],
    [third, photos.slice(6)],
  ]) {
    mkdirSync(folder);
    for (const name of names) renameSync(path.join(all, name), path.join(folder, name));
  }
  const eventId = await server.createEvent('Volti a parti');
  for (const folder of [first, second]) {
    await api(server, 'POST', '/api/import', { event_id: eventId, path: folder });
    await jobEnded(server);
  }
  renameSync(second, second + ' away');
  return { server, eventId, second, third };
}

test('scan: each opening of the tab searches the photos that wait, a redraw or the scan\'s end none', async () => {
  const { server, eventId, second, third } = await facesInParts();
  const people = async () => api(server, 'GET', '/api/people?event=' + eventId);
  const reopen = async (p) => {
    await p.page.click('#gallery-tabs [data-tab="riders"]');
    await peopleTab(p);
  };
  try {
    const p = await openPage(session.browser, server);
    const answered = { '/api/people': 0, '/api/faces/scan': 0 };
    p.page.on('requestfinished', (request) => {
      const { pathname } = new URL(request.url());
      if (Object.hasOwn(answered, pathname)) answered[pathname] += 1;
    });
    // Every load of the people answered, and the page past the frame after: a scan a load asks
    // for is posted as soon as its answer is read.
    const loadsAnswered = async () => {
      await until(() => answered['/api/people'] === peopleGets(p, eventId).length, 'the people loads answered');
      await afterTwoFrames(p.page);
    };
    // Waits until the scan the page started has ended and the page shows the server's people after
    // it, those seen once included; answers how many faces the event's photos have shown so far.
    const shownAfterScans = async (scans) => {
      // Once the start is answered the job is the scan's, so its end is this scan's.
      await until(() => answered['/api/faces/scan'] === scans, `scan ${scans} started`);
      assert.equal(posts(p, '/api/faces/scan').length, scans);
      await jobEnded(server);
      const listed = (await people()).people;
      const often = listed.filter((person) => person.photos >= 2);
      const once = listed.filter((person) => !(person.photos >= 2));
      const wanted = JSON.stringify([often, once].map((part) => part.map((person) => [person.id, `${person.photos} foto`])));
      const drawn = async () =>
        JSON.stringify([await tiles(p), await tiles(p, 'more')].map((part) => part.map((tile) => [tile.id, tile.count])));
      await until(async () => (await drawn()) === wanted, `the people after scan ${scans}`);
      return rows(server, 'SELECT COUNT(*) AS n FROM faces')[0].n;
    };
    await openGallery(p, 'Volti a parti');
    await peopleTab(p);
    await waitToast(p, 'info', '2 foto lasciate per la prossima ricerca perché i loro file non sono raggiungibili.');
    const firstFound = await shownAfterScans(1);
    assert.equal((await people()).pending, 2);
    // The load after the scan's end, and the polls' redraws while it ran, started none.
    await until(() => peopleGets(p, eventId).length >= 2, 'the load after the scan');
    await loadsAnswered();
    assert.equal(posts(p, '/api/faces/scan').length, 1);

    // The photos taken away are back: opening the tab again searches them.
    renameSync(second + ' away', second);
    await reopen(p);
    const secondFound = await shownAfterScans(2);
    assert.ok(secondFound > firstFound, `${secondFound} > ${firstFound}`);
    assert.equal((await people()).pending, 0);

    // Photos imported since: the next opening searches them.
    await api(server, 'POST', '/api/import', { event_id: eventId, path: third });
    await jobEnded(server);
    assert.equal((await people()).pending, 3);
    await reopen(p);
    const thirdFound = await shownAfterScans(3);
    assert.ok(thirdFound > secondFound, `${thirdFound} > ${secondFound}`);
    assert.equal((await people()).pending, 0);

    // Nothing waits: an opening loads the people and searches nothing.
    const loads = peopleGets(p, eventId).length;
    await reopen(p);
    await until(() => peopleGets(p, eventId).length > loads, 'the load of the opening');
    await loadsAnswered();
    assert.equal(posts(p, '/api/faces/scan').length, 3);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  } finally {
    await server.stop();
  }
});

// ---- loads and failures

// Holds the answers to GET "/api/people" for this event until release() is called.
async function holdPeople(page, eventId) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await page.route(`**/api/people?event=${encodeURIComponent(eventId)}`, async (route) => {
    await released;
    await route.continue();
  });
  return release;
}

test('loads: the tab drawn twice during a load asks once; an answer for an event no longer open is dropped', async () => {
  const p = await openPage(session.browser, session.server);
  const release = await holdPeople(p.page, lonely.eventId);
  await openGallery(p, 'Soli');
  await peopleTab(p);
  await p.page.click('#gallery-tabs [data-tab="riders"]');
  await peopleTab(p);
  assert.equal(await p.page.locator('#people-list .empty strong').textContent(), 'Cerco le persone nelle foto…');
  assert.equal(peopleGets(p, lonely.eventId).length, 1);

  // Another event opened meanwhile: its people show, the late answer changes nothing.
  await p.page.click('#event-home');
  await openGallery(p, 'Forme');
  await tileOfPerson(p, 'p1').waitFor();
  release();
  await p.page.waitForTimeout(300);
  assert.equal(await tileOfPerson(p, 's1').count(), 0);
  assert.equal(await tileOfPerson(p, 'p1').count(), 1);
  assert.equal(peopleGets(p, lonely.eventId).length, 1);
  await p.page.close();
});

test('failures: a failed load shows its error and never keeps searching; refusals translated, nothing reloaded', async () => {
  const p = await openPage(session.browser, session.server, { storage: { 'vireta.lang': 'en' } });
  await p.page.route(`**/api/people?event=${lonely.eventId}`, (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Persona non trovata."}' }),
  );
  await openGallery(p, 'Soli');
  await peopleTab(p);
  await waitToast(p, 'error', 'Person not found.');
  await p.page.locator('#people-list .empty', { hasText: 'No people found' }).waitFor();
  await p.page.unroute(`**/api/people?event=${lonely.eventId}`);

  await p.page.click('#event-home');
  await openGallery(p, 'Forme');
  await tileOfPerson(p, 'p1').waitFor();
  await p.page.click('#people-list .people-more summary');
  await p.page.route('**/api/people/merge', (route) =>
    route.fulfill({
      status: 400,
      contentType: 'application/json',
      body: '{"error":"Si possono unire solo due persone diverse dello stesso evento."}',
    }),
  );
  await p.page.route('**/api/people/name', (route) =>
    route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"Persona non trovata."}' }),
  );
  const gets = p.requests.length;
  await tileOfPerson(p, 'p3').locator('.face-cover').dragTo(tileOfPerson(p, 'p4').locator('.face-cover'));
  await waitToast(p, 'error', 'Only two different people of the same event can be merged.');
  const name = tileOfPerson(p, 'p3').locator('.person-name');
  await name.fill('Carla');
  await name.press('Enter');
  await p.page.locator('#toasts .toast.error', { hasText: 'Person not found.' }).nth(0).waitFor();
  await p.page.waitForTimeout(200);
  assert.equal(await name.inputValue(), 'Carla');
  assert.deepEqual(
    p.requests.slice(gets).filter((r) => r.method === 'GET' && /^\/api\/(people|assets)\?/.test(r.path)),
    [],
  );

  // The server gone mid-merge: the page says so and keeps what it showed.
  await p.page.unroute('**/api/people/merge');
  await p.page.route('**/api/people/merge', (route) => route.abort('connectionrefused'));
  await tileOfPerson(p, 'p3').locator('.face-cover').dragTo(tileOfPerson(p, 'p4').locator('.face-cover'));
  await waitToast(p, 'error', 'Vireta is not responding. Close and reopen the app.');
  assert.equal(await tileOfPerson(p, 'p3').count(), 1);
  assert.equal(await tileOfPerson(p, 'p3').locator('.person-name').inputValue(), 'Carla');
  await p.page.close();
});
