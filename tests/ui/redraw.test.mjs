// The page draws a part again only when what it shows changes, and keeps the photographer's place:
// the home tiles drawn once at a start, and a home tile or a step pill focused from the keyboard
// keeps its focus through the polls of a running job and the redraw at its end.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { afterTwoFrames, centre, openPage, startSession, stopSession, tileOf, waitUntil } from './support/page.mjs';
import { describePhotos, eventWithPhotos, openEventTile } from './support/photos.mjs';

let session;

before(async () => {
  session = await startSession({ photos: true });
});

after(() => stopSession(session));

// GET "/api/job" answers a reading running until `end()` is called, then its end with no report.
function jobUntilEnded() {
  let running = true;
  const route = (request) =>
    request.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ running, kind: 'analyze', done: 1, total: 9, report: null, error: null }),
    });
  return { route, end: () => (running = false) };
}

// Resolves once the job follower has reloaded the photos `count` more times (each reload redraws
// the view).
async function polls(p, count) {
  const reloads = () => p.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/api/assets?')).length;
  const wanted = reloads() + count;
  await waitUntil(`${count} poll reloads`, () => reloads() >= wanted);
  await afterTwoFrames(p.page);
}

// The focused element: the event of a tile or the label of a step, and whether it is still the
// element that the test focused.
const focused = (p) =>
  p.page.evaluate(() => {
    const element = document.activeElement;
    const what = element.dataset.dropEvent ?? element.querySelector('.step-label')?.textContent ?? element.tagName;
    return { what, same: Boolean(element.focusedByTest) };
  });

const markFocused = (p) => p.page.evaluate(() => (document.activeElement.focusedByTest = true));

test('at a start with events, the home tiles are drawn once', async () => {
  for (const name of ['Una', 'Due', 'Tre']) await session.server.createEvent(`Avvio ${name}`);
  let listed = 0;
  const p = await openPage(session.browser, session.server, {
    before: async (page) => {
      page.on('requestfinished', (request) => {
        if (new URL(request.url()).pathname === '/api/events') listed += 1;
      });
      // Watches the document from before the page's first element, so no drawing goes unseen.
      await page.addInitScript(() => {
        window.__tileDrawings = 0;
        new MutationObserver((changes) => {
          const drawings = changes.filter((change) => change.target.id === 'home-tiles' && change.addedNodes.length);
          window.__tileDrawings += drawings.length;
        }).observe(document, { childList: true, subtree: true });
      });
    },
  });
  // The start's list, then the one the home screen loads as it opens.
  await waitUntil('both event lists', () => listed >= 2);
  await afterTwoFrames(p.page);
  assert.equal(await p.page.locator('#home-tiles .event-tile').count(), (await session.server.events()).length + 1);
  assert.equal(await p.page.evaluate(() => window.__tileDrawings), 1);
  await p.page.close();
});

test('a home tile focused from the keyboard keeps its focus through the polls and the end of a job', async () => {
  const id = await session.server.createEvent('Fuoco');
  const job = jobUntilEnded();
  const p = await openPage(session.browser, session.server, { before: (page) => page.route('**/api/job', job.route) });
  await p.page.locator('#jobbar').waitFor();
  // Onto the tile's menu button and back, from the keyboard.
  await tileOf(p, 'Fuoco').focus();
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.press('Shift+Tab');
  await markFocused(p);
  assert.deepEqual(await focused(p), { what: id, same: true });

  await polls(p, 3);
  assert.deepEqual(await focused(p), { what: id, same: true });

  // A file dragged over the tile meanwhile, and an event made: it shows at the job's end, the tiles
  // are new, and the focus and the highlight are on the same event's.
  const at = await centre(tileOf(p, 'Fuoco'));
  await p.shell.dragging(true);
  await p.shell.dragOver(at.x, at.y);
  await session.server.createEvent('Fuoco nuovo');
  job.end();
  await tileOf(p, 'Fuoco nuovo').waitFor();
  assert.deepEqual(await focused(p), { what: id, same: false });
  assert.deepEqual(await p.page.locator('#home-tiles .over').evaluateAll((tiles) => tiles.map((t) => t.dataset.dropEvent)), [id]);
  await p.shell.dragging(false);
  await p.page.keyboard.press('Enter');
  await p.page.locator('#steps-row').waitFor();
  assert.equal(await p.page.textContent('#event-name'), 'Fuoco');
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('a step pill focused from the keyboard keeps its focus while the polls change the steps', async () => {
  const event = await eventWithPhotos(session.server, session.photos, 'Passi', 3);
  const job = jobUntilEnded();
  const p = await openPage(session.browser, session.server, { before: (page) => page.route('**/api/job', job.route) });
  await openEventTile(p, 'Passi');
  const pill = (n) => p.page.locator('#steps .step-pill').nth(n);
  // From the first step over the current one to the gallery (the check step is not open yet).
  await pill(0).focus();
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.press('Tab');
  await markFocused(p);
  assert.deepEqual(await focused(p), { what: 'Galleria', same: true });

  await polls(p, 3);
  assert.deepEqual(await focused(p), { what: 'Galleria', same: true });

  // A photo read meanwhile changes the steps' notes: the pills are new, the focus on the same step.
  describePhotos(session.server, event, { 'IMG_0001.jpg': { reading: 'REVIEW_REQUIRED', review: ['5'] } });
  await pill(1).locator('.step-note', { hasText: '2 da leggere' }).waitFor();
  assert.deepEqual(await focused(p), { what: 'Galleria', same: false });
  await polls(p, 1);
  assert.deepEqual(await focused(p), { what: 'Galleria', same: false });
  await p.page.keyboard.press('Enter');
  await p.page.locator('section[data-view="gallery"]').waitFor();
  assert.deepEqual(p.errors, []);
  await p.page.close();
});
