// The events home: its grid for different numbers of events, creating, renaming and removing
// events, names shown as text, and the discipline choice of the import screen.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openPage, startSession, stopSession, tileOf } from './support/page.mjs';

let server;
let browser;

before(async () => {
  ({ server, browser } = await startSession());
});

after(() => stopSession({ server, browser }));

async function layout(p) {
  return p.page.evaluate(() => {
    const grid = document.querySelector('#home-tiles');
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), right: Math.round(r.right), h: Math.round(r.height) };
    };
    const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
    return {
      classes: [...grid.classList].sort(),
      grid: box(grid),
      rem,
      tiles: [...grid.children].map((tile) => ({ ...box(tile), id: tile.dataset.dropEvent })),
    };
  });
}

const distinct = (values) => [...new Set(values)].sort((a, b) => a - b);

test('the home grid for 0, 1, 5 and 12 events', async () => {
  let p = await openPage(browser, server);
  let seen = await layout(p);
  assert.deepEqual(seen.classes, ['solo']);
  assert.equal(seen.tiles.length, 1);
  assert.equal(seen.tiles[0].id, '__new__');
  assert.ok(seen.tiles[0].right - seen.tiles[0].x <= 52 * seen.rem + 1);
  assert.ok(seen.tiles[0].h >= 16 * seen.rem - 1 && seen.tiles[0].h <= 30 * seen.rem + 1);
  await p.page.close();

  const reload = async (wanted) => {
    p = await openPage(browser, server);
    await p.page.locator('#home-tiles > *').nth(wanted).waitFor();
    return layout(p);
  };
  const create = async (n) => {
    for (let i = 0; i < n; i += 1) await server.createEvent(`Evento ${i}`);
  };

  // One event: two columns, one row, the larger type.
  await create(1);
  seen = await reload(1);
  assert.deepEqual(seen.classes, ['fill', 'roomy']);
  const [fresh, only] = seen.tiles;
  assert.equal(fresh.id, '__new__');
  assert.equal(fresh.y, only.y);
  assert.ok(Math.abs(fresh.h - only.h) <= 1);
  assert.ok(only.x > fresh.right);
  await p.page.close();

  // Five events: four columns, three rows; the last event fills the last row.
  await create(4);
  seen = await reload(5);
  assert.deepEqual(seen.classes, ['fill']);
  const rows = distinct(seen.tiles.map((tile) => tile.y));
  assert.equal(rows.length, 3);
  const near = (a, b) => Math.abs(a - b) <= 2;
  const single = seen.tiles[1].right - seen.tiles[1].x;
  const gap = seen.tiles[2].x - seen.tiles[1].right;
  assert.ok(near(4 * single + 3 * gap, seen.grid.right - seen.grid.x), 'four columns');
  const last = seen.tiles.at(-1);
  assert.equal(last.y, rows[2]);
  assert.ok(near(last.x, seen.grid.x) && near(last.right, seen.grid.right), 'the last event fills its row');
  // The new-event tile spans two rows and two columns.
  const [large, second, , third] = seen.tiles;
  assert.ok(near(large.x, seen.grid.x));
  assert.ok(near(large.right - large.x, 2 * single + gap));
  assert.ok(near(large.h, third.y + third.h - second.y));
  for (const tile of seen.tiles) assert.ok(tile.h >= 11 * seen.rem - 1);
  await p.page.close();

  // Twelve events: four full rows, no tile but the new one spans.
  await create(7);
  seen = await reload(12);
  assert.deepEqual(seen.classes, ['fill']);
  assert.equal(seen.tiles.length, 13);
  assert.equal(distinct(seen.tiles.map((tile) => tile.y)).length, 4);
  const width = seen.tiles[1].right - seen.tiles[1].x;
  for (const tile of seen.tiles.slice(1)) assert.ok(Math.abs(tile.right - tile.x - width) <= 1);
  await p.page.close();
});

test('create, rename and remove an event from the page', async () => {
  const p = await openPage(browser, server);
  const { page } = p;

  await page.locator('[data-drop-event="__new__"]').click();
  const dialog = page.locator('#name-dialog');
  await dialog.waitFor();
  assert.match(await page.inputValue('#name-input'), /^Evento del \d+ \p{L}+$/u);
  assert.equal(await page.locator('#name-ok').textContent(), 'Crea e apri');
  assert.ok(await page.locator('#name-discipline-row').isVisible());
  assert.equal(await page.inputValue('#name-discipline'), 'moto');
  await page.fill('#name-input', '  Gara di prova  ');
  await page.selectOption('#name-discipline', 'cycling');
  await page.click('#name-ok');

  await page.locator('section[data-view="import"]').waitFor();
  assert.equal(await page.textContent('#import-target'), '«Gara di prova»');
  assert.equal(await page.textContent('#event-name'), 'Gara di prova');
  assert.equal(await page.inputValue('#discipline'), 'cycling');
  let listed = (await server.events()).find((event) => event.name === 'Gara di prova');
  assert.equal(listed.discipline, 'cycling');

  // Rename.
  await page.click('#event-home');
  const tile = tileOf(p, 'Gara di prova');
  await tile.locator('.tile-menu-btn').click();
  await tile.locator('.tile-menu button', { hasText: 'Rinomina' }).click();
  await dialog.waitFor();
  assert.equal(await page.inputValue('#name-input'), 'Gara di prova');
  assert.ok(await page.locator('#name-discipline-row').isHidden());
  await page.fill('#name-input', 'Gara rinominata');
  await page.click('#name-ok');
  await page.locator('.toast.ok', { hasText: 'Evento rinominato.' }).waitFor();
  await tileOf(p, 'Gara rinominata').waitFor();
  listed = (await server.events()).find((event) => event.id === listed.id);
  assert.equal(listed.name, 'Gara rinominata');

  // The same name, or blanks, send nothing.
  for (const typed of ['Gara rinominata', '   ']) {
    const renamed = tileOf(p, 'Gara rinominata');
    await renamed.locator('.tile-menu-btn').click();
    await renamed.locator('.tile-menu button', { hasText: 'Rinomina' }).click();
    await page.fill('#name-input', typed);
    await page.click('#name-ok');
    await dialog.waitFor({ state: 'hidden' });
  }
  assert.equal(p.apiCalls('POST', '/api/events/rename').length, 1);

  // Remove: the first press only arms the button.
  const doomed = tileOf(p, 'Gara rinominata');
  await doomed.locator('.tile-menu-btn').click();
  const remove = doomed.locator('.tile-menu button.danger');
  await remove.click();
  assert.equal(await remove.textContent(), "Conferma: togli l'evento");
  assert.equal(p.apiCalls('POST', '/api/events/delete').length, 0);
  await remove.click();
  await page.locator('.toast.ok', { hasText: 'Evento tolto dalla libreria. Le foto sul disco restano dove sono.' }).waitFor();
  await doomed.waitFor({ state: 'detached' });
  assert.ok(!(await server.events()).some((event) => event.id === listed.id));
  await page.close();
});

test('a tile menu stays open when the event list arrives under it', async () => {
  await server.createEvent('Menu aperto');
  const p = await openPage(browser, server);
  const { page } = p;
  await tileOf(p, 'Menu aperto').click();
  await page.locator('section[data-view="import"]').waitFor();

  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/events', async (route) => {
    if (route.request().method() === 'GET') await held;
    await route.continue();
  });
  await page.click('#event-home');
  const tile = tileOf(p, 'Menu aperto');
  await tile.locator('.tile-menu-btn').click();
  await page.evaluate(() => (document.querySelector('#home-tiles').firstElementChild.dataset.stale = '1'));
  // An event made meanwhile changes the list, so the tiles are drawn again.
  await server.createEvent('Nuovo nel frattempo');
  release();
  await page.waitForFunction(() => !document.querySelector('#home-tiles [data-stale]'));

  assert.equal(await tile.locator('.tile-menu-btn').getAttribute('aria-expanded'), 'true');
  await tile.locator('.tile-menu button', { hasText: 'Rinomina' }).click();
  assert.equal(await page.inputValue('#name-input'), 'Menu aperto');
  await page.close();
});

test('an armed removal left alone disarms after five seconds, and the next press arms again', async () => {
  await server.createEvent('Da non togliere');
  const p = await openPage(browser, server);
  await p.page.clock.install();
  const tile = tileOf(p, 'Da non togliere');
  await tile.locator('.tile-menu-btn').click();
  const remove = tile.locator('.tile-menu button.danger');
  await remove.click();
  assert.equal(await remove.textContent(), "Conferma: togli l'evento");
  await p.page.clock.runFor(6000);
  assert.equal(await remove.textContent(), 'Togli dalla libreria');
  await remove.click();
  assert.equal(await remove.textContent(), "Conferma: togli l'evento");
  assert.equal(p.apiCalls('POST', '/api/events/delete').length, 0);
  // A click elsewhere closes the tile menu.
  await p.page.click('h1');
  assert.equal(await p.page.locator('.tile-menu').count(), 0);
  await p.page.close();
});

test('event names are shown as text, never as markup', async () => {
  const name = '<img src=x onerror=alert(1)>';
  await server.createEvent(name);
  const p = await openPage(browser, server);
  const tile = tileOf(p, name);
  assert.equal(await tile.locator('.tile-name').textContent(), name);
  assert.equal(await tile.locator('.tile-menu-btn').getAttribute('aria-label'), `Altro su ${name}`);
  await tile.click();
  await p.page.locator('section[data-view="import"]').waitFor();
  assert.equal(await p.page.textContent('#event-name'), name);
  assert.equal(await p.page.textContent('#import-target'), `«${name}»`);
  assert.equal(await p.page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(p.alerts, []);
  await p.page.close();
});

test('the discipline choice is saved, and a refusal shows the discipline the event has', async () => {
  const id = await server.createEvent('Corsa campestre');
  const p = await openPage(browser, server);
  await tileOf(p, 'Corsa campestre').click();
  await p.page.locator('section[data-view="import"]').waitFor();
  assert.equal(await p.page.inputValue('#discipline'), 'moto');

  await p.page.selectOption('#discipline', 'running');
  await p.page.locator('.toast.ok', { hasText: 'Disciplina salvata.' }).waitFor();
  const saved = p.apiCalls('POST', '/api/event/discipline');
  assert.deepEqual(JSON.parse(saved[0].body), { event_id: id, discipline: 'running' });
  assert.equal((await server.events()).find((event) => event.id === id).discipline, 'running');

  await p.page.route('**/api/event/discipline', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"Disciplina sconosciuta: nuoto"}' }),
  );
  await p.page.selectOption('#discipline', 'aviation');
  await p.page.locator('.toast.error', { hasText: 'Disciplina sconosciuta: nuoto' }).waitFor();
  assert.equal(await p.page.inputValue('#discipline'), 'running');
  assert.equal(await p.page.isEnabled('#discipline'), true);
  await p.page.close();

  // A new load shows the stored discipline.
  const again = await openPage(browser, server);
  await tileOf(again, 'Corsa campestre').click();
  await again.page.locator('section[data-view="import"]').waitFor();
  assert.equal(await again.page.inputValue('#discipline'), 'running');
  await again.page.close();
});
