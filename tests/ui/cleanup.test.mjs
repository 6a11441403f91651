// The clean-up screen on an event of real photographs beside an all-black, an all-white and a
// blurred frame: the quality check followed to its end, the suggestions at each strictness, ticking
// photos off, hiding the rest, and the viewer on the suggestions.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { buildDir, openPage, startBrowser, startSession, stopSession } from './support/page.mjs';
import { api, jobEnded, listing, openEventTile, rows, sql, q, waitToast } from './support/photos.mjs';

let server;
let browser;
let photos;

before(async () => {
  ({ server, browser, photos } = await startSession({ photos: true }));
});

after(() => stopSession({ server, browser, photos }));

const fixtures = [path.join(buildDir, 'vireta-fixtures'), path.join(buildDir, 'tools', 'vireta-fixtures')].find(
  existsSync,
);

// A new event of the six clean-up photos; answers its id and its photos' ids by file name.
async function cleanupEvent(name) {
  const folder = path.join(photos, name);
  execFileSync(fixtures, ['quality-set', folder]);
  const eventId = await server.createEvent(name);
  await api(server, 'POST', '/api/import', { event_id: eventId, path: folder });
  await jobEnded(server);
  const { assets } = await listing(server, eventId);
  assert.equal(assets.length, 6);
  return { eventId, ids: Object.fromEntries(assets.map((asset) => [asset.filename, asset.id])) };
}

async function measured(event) {
  await api(server, 'POST', '/api/quality', { event_id: event.eventId });
  await jobEnded(server);
}

async function openCleanup(p, eventName) {
  await openEventTile(p, eventName);
  await p.page.click('#more-btn');
  await p.page.click('#more-menu [data-more="cleanup"]');
  await p.page.locator('section[data-view="cleanup"]').waitFor();
}

// Each card: its name, chips, and its select box's pressed state, label and title.
const cards = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('#cleanup-results .photo-card')].map((card) => {
      const pick = card.querySelector('.cleanup-pick');
      return {
        name: card.querySelector('.name').textContent,
        chips: [...card.querySelectorAll('.chip')].map((chip) => chip.textContent),
        pressed: pick.getAttribute('aria-pressed'),
        label: pick.getAttribute('aria-label'),
        title: pick.title,
        selected: card.classList.contains('selected'),
      };
    }),
  );

const pressed = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('#cleanup-strictness button')]
      .filter((button) => button.getAttribute('aria-pressed') === 'true')
      .map((button) => button.dataset.strictness),
  );

const results = (p) => p.page.locator('#cleanup-results');
const info = (p) => p.page.locator('#cleanup-info').textContent();
const hideButton = (p) => p.page.locator('#cleanup-hide');

test('the check, the strictness levels, ticking off and hiding the chosen photos', async () => {
  const event = await cleanupEvent('Pulizia');
  const p = await openPage(browser, server);
  const { page } = p;
  await openCleanup(p, 'Pulizia');
  await results(p).getByText('Premi «Controlla la qualità». Ci vuole qualche secondo ogni cento foto.').waitFor();
  assert.deepEqual(await pressed(p), ['normal']);
  assert.equal(await info(p), '');

  await page.click('#cleanup-check');
  await waitToast(p, 'ok', 'Controllo finito su 6 foto.');
  await results(p).getByText(/^3 foto sembrano da scartare\./).waitFor();
  assert.deepEqual(await cards(p), [
    {
      name: '1-black.jpg',
      chips: ['mossa o sfocata', 'troppo scura'],
      pressed: 'true',
      label: 'Tieni 1-black.jpg',
      title: 'Tieni questa foto',
      selected: true,
    },
    {
      name: '2-white.jpg',
      chips: ['mossa o sfocata', 'bruciata'],
      pressed: 'true',
      label: 'Tieni 2-white.jpg',
      title: 'Tieni questa foto',
      selected: true,
    },
    {
      name: '6-dune-blurred.jpg',
      chips: ['mossa o sfocata'],
      pressed: 'true',
      label: 'Tieni 6-dune-blurred.jpg',
      title: 'Tieni questa foto',
      selected: true,
    },
  ]);
  assert.equal(await hideButton(p).textContent(), 'Nascondi le 3 selezionate');
  assert.equal(await info(p), '6 di 6 foto controllate');

  await page.click('#cleanup-strictness [data-strictness="gentle"]');
  await results(p).getByText(/^2 foto sembrano da scartare\./).waitFor();
  assert.deepEqual(await pressed(p), ['gentle']);
  assert.deepEqual(
    (await cards(p)).map((card) => card.name),
    ['1-black.jpg', '2-white.jpg'],
  );

  // Ticking a photo off keeps it.
  await page.click('#cleanup-results .photo-card:nth-child(2) .cleanup-pick');
  const white = (await cards(p))[1];
  assert.deepEqual(
    { pressed: white.pressed, label: white.label, title: white.title, selected: white.selected },
    { pressed: 'false', label: 'Scarta 2-white.jpg', title: 'Scarta questa foto', selected: false },
  );
  assert.equal(await hideButton(p).textContent(), 'Nascondi le 1 selezionate');

  const hides = () => p.requests.filter((r) => r.method === 'POST' && r.path === '/api/photos/hide');
  await hideButton(p).click();
  await waitToast(p, 'ok', '1 foto nascoste. Le puoi ripristinare da Foto → Nascoste.');
  assert.equal(hides().length, 1);
  assert.deepEqual(JSON.parse(hides()[0].body), {
    event_id: event.eventId,
    asset_ids: [event.ids['1-black.jpg']],
    hidden: true,
    reason: 'pulizia',
  });
  assert.deepEqual(rows(server, `SELECT id, hidden_reason FROM assets WHERE hidden = 1`), [
    { id: event.ids['1-black.jpg'], hidden_reason: 'pulizia' },
  ]);
  await page.locator('#cleanup-info', { hasText: '6 di 6 foto controllate · 1 nascoste' }).waitFor();
  // The new list arrives with every suggestion chosen again.
  assert.deepEqual(
    (await cards(p)).map((card) => [card.name, card.pressed]),
    [['2-white.jpg', 'true']],
  );

  await page.locator('#toasts .toast.ok button', { hasText: 'Vedi nascoste' }).click();
  await page.locator('section[data-view="photos"]').waitFor();
  await page.locator('#photo-grid .photo-card').first().waitFor();
  assert.deepEqual(await page.locator('#photo-grid .photo-card .name').allTextContents(), ['1-black.jpg']);
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('nothing to discard offers the hidden photos', async () => {
  const event = await cleanupEvent('Nascoste');
  await measured(event);
  const poor = ['1-black.jpg', '2-white.jpg', '6-dune-blurred.jpg'];
  sql(server, `UPDATE assets SET hidden = 1 WHERE id IN (${poor.map((name) => q(event.ids[name])).join(', ')});`);
  const p = await openPage(browser, server);
  const { page } = p;
  await openCleanup(p, 'Nascoste');
  await results(p).getByText('Nessuna foto da scartare con questa severità.').waitFor();
  assert.equal(await info(p), '6 di 6 foto controllate · 3 nascoste');
  await results(p).getByRole('button', { name: 'Rivedi le nascoste' }).click();
  await page.locator('#photo-grid .photo-card').first().waitFor();
  assert.deepEqual((await page.locator('#photo-grid .photo-card .name').allTextContents()).sort(), [...poor].sort());
  await page.close();
});

test('a thumbnail opens the viewer on the suggestions only; a failed hide reloads nothing', async () => {
  const event = await cleanupEvent('Viewer');
  await measured(event);
  const p = await openPage(browser, server);
  const { page } = p;
  await openCleanup(p, 'Viewer');
  await results(p).getByText(/^3 foto sembrano da scartare\./).waitFor();
  await results(p).getByRole('button', { name: 'Apri 2-white.jpg' }).click();
  await page.locator('#lightbox').waitFor();
  // The viewer steps through the three suggestions and no further.
  const shown = async () => new URL(await page.locator('#lb-image').getAttribute('src'), server.address).pathname;
  const viewOf = (name) => '/view/' + event.ids[name];
  assert.equal(await shown(), viewOf('2-white.jpg'));
  const seen = [];
  for (const key of ['ArrowLeft', 'ArrowLeft', 'ArrowRight', 'ArrowRight', 'ArrowRight']) {
    await page.keyboard.press(key);
    seen.push(await shown());
  }
  assert.deepEqual(seen, [
    viewOf('1-black.jpg'),
    viewOf('1-black.jpg'),
    viewOf('2-white.jpg'),
    viewOf('6-dune-blurred.jpg'),
    viewOf('6-dune-blurred.jpg'),
  ]);
  await page.keyboard.press('Escape');
  await page.locator('#lightbox').waitFor({ state: 'hidden' });

  await page.route('**/api/photos/hide', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"Foto non trovata."}' }),
  );
  const asked = p.requests.length;
  await hideButton(p).click();
  await waitToast(p, 'error', 'Foto non trovata.');
  // The update check runs on its own clock a few seconds after the page starts.
  const since = p.requests
    .slice(asked)
    .map((r) => r.method + ' ' + r.path.split('?')[0])
    .filter((r) => r !== 'GET /api/update');
  assert.deepEqual(since, ['POST /api/photos/hide']);
  assert.equal((await cards(p)).length, 3);

  // With nothing chosen, hiding is not offered.
  for (let i = 1; i <= 3; i += 1) await page.click(`#cleanup-results .photo-card:nth-child(${i}) .cleanup-pick`);
  assert.equal(await hideButton(p).isDisabled(), true);
  assert.equal(await hideButton(p).textContent(), 'Nascondi le 0 selezionate');
  await page.close();
});

test('a display name shows as text and the chips are translated', async () => {
  const event = await cleanupEvent('English');
  await measured(event);
  const hostile = '<img src=x onerror=alert(1)>';
  sql(server, `UPDATE assets SET display_name = ${q(hostile)} WHERE id = ${q(event.ids['1-black.jpg'])};`);
  const english = await startBrowser({ locale: 'en-US' });
  try {
    const p = await openPage(english, server);
    await openCleanup(p, 'English');
    await results(p).locator('.photo-card').first().waitFor();
    const shown = await cards(p);
    assert.deepEqual(
      shown.map((card) => [card.name, card.chips]),
      [
        [hostile, ['blurred or out of focus', 'too dark']],
        ['2-white.jpg', ['blurred or out of focus', 'blown out']],
        ['6-dune-blurred.jpg', ['blurred or out of focus']],
      ],
    );
    assert.equal(await p.page.locator('#cleanup-results img[src="x"]').count(), 0);
    assert.deepEqual(p.alerts, []);
  } finally {
    await english.close();
  }
});

test('the check button waits while a job runs', async () => {
  await cleanupEvent('Lavoro');
  // The server's job status says a job runs until the test lets it end.
  let running = true;
  const p = await openPage(browser, server, {
    before: (page) =>
      page.route('**/api/job', (route) =>
        running
          ? route.fulfill({
              status: 200,
              contentType: 'application/json',
              body: JSON.stringify({ running: true, kind: 'import', folder: '', done: 1, total: 9, report: null, error: null }),
            })
          : route.continue(),
      ),
  });
  await openCleanup(p, 'Lavoro');
  await p.page.locator('#jobbar:not([hidden])').waitFor();
  await p.page.waitForFunction(() => document.querySelector('#cleanup-check').disabled);
  running = false;
  await p.page.locator('#jobbar').waitFor({ state: 'hidden' });
  await p.page.waitForFunction(() => !document.querySelector('#cleanup-check').disabled);
  await p.page.close();
});
