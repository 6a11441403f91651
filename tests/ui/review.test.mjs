// The review queue driven from the keyboard: digits confirm a candidate, Backspace rejects them
// all, Space and the right arrow skip; every choice reaches the library's log of corrections.
// Also the count badges, a choice that fails, and keys that are not the queue's.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openPage, photoName as file, startSession, stopSession } from './support/page.mjs';
import { describePhotos, eventWithPhotos, openEventTile, rows, waitToast } from './support/photos.mjs';

let server;
let browser;
let photos;

before(async () => {
  ({ server, browser, photos } = await startSession({ photos: true }));
});

after(() => stopSession({ server, browser, photos }));

async function openReview(p) {
  await p.page.click('#more-btn');
  await p.page.click('#more-menu [data-more="review"]');
  await p.page.locator('section[data-view="review"]').waitFor();
}

const queueHead = (p) =>
  p.page.evaluate(() => {
    const card = document.querySelector('#review-card');
    const image = card.querySelector('img');
    return {
      left: card.querySelector('.review-left')?.textContent ?? null,
      image: image ? image.getAttribute('src') : null,
      alt: image ? image.alt : null,
      known: card.querySelector('.review-known')?.textContent ?? null,
      choices: [...card.querySelectorAll('.review-choices button')].map((b) => b.textContent),
    };
  });

const badges = (p) =>
  p.page.evaluate(() =>
    ['#more-badge', '#review-count'].map((id) => {
      const badge = document.querySelector(id);
      return badge.hidden ? null : badge.textContent;
    }),
  );

test('digits, Backspace and Space work through the queue and every choice is logged', async () => {
  const event = await eventWithPhotos(server, photos, 'Rivedi', 5);
  const ten = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10'];
  describePhotos(server, event, {
    [file(1)]: { reading: 'REVIEW_REQUIRED', confirmed: ['12'], review: ['46', '93'] },
    [file(2)]: { reading: 'REVIEW_REQUIRED', review: ['5', '8'] },
    [file(3)]: { reading: 'REVIEW_REQUIRED', review: ten },
    [file(4)]: { reading: 'CONFIRMED', confirmed: ['3'] },
    [file(5)]: { reading: 'REVIEW_REQUIRED', review: ['77'], hidden: true },
  });
  const p = await openPage(browser, server);
  await openEventTile(p, 'Rivedi');
  await p.page.waitForFunction(() => !document.querySelector('#more-badge').hidden);
  assert.deepEqual(await badges(p), ['3', '3']);
  await openReview(p);
  const { page } = p;
  await page.locator('#review-card .review-left').waitFor();
  assert.deepEqual(await queueHead(p), {
    left: '3 da rivedere',
    image: `/view/${event.ids[file(1)]}?look=`,
    alt: file(1),
    known: 'Già confermati: #12',
    choices: ['1 #46', '2 #93'],
  });

  // A digit without a candidate, and a digit with Control held, do nothing.
  await page.keyboard.press('3');
  await page.keyboard.press('Control+1');
  await page.keyboard.press('Space');
  assert.equal((await queueHead(p)).alt, file(2));
  await page.keyboard.press('ArrowRight');
  let head = await queueHead(p);
  assert.equal(head.alt, file(3));
  assert.equal(head.known, null);
  assert.ok((await page.textContent('#review-card')).startsWith('3 da rivedere1 #1'));
  // Ten candidates in text order; only the first nine get a key.
  assert.deepEqual(head.choices, ['1 #1', '2 #10', '3 #2', '4 #3', '5 #4', '6 #5', '7 #6', '8 #7', '9 #8']);

  await page.keyboard.press('9');
  await page.locator('#review-card .review-left', { hasText: '2 da rivedere' }).waitFor();
  head = await queueHead(p);
  assert.equal(head.alt, file(1));
  await page.keyboard.press('2');
  await page.locator('#review-card .review-left', { hasText: '1 da rivedere' }).waitFor();
  assert.equal((await queueHead(p)).alt, file(2));
  await page.keyboard.press('Backspace');
  await page.locator('#review-card h2', { hasText: 'Niente da rivedere' }).waitFor();
  assert.equal(await page.textContent('#review-card .note'), 'Le foto incerte compaiono qui.');
  await page.waitForFunction(() => document.querySelector('#more-badge').hidden);
  assert.deepEqual(await badges(p), [null, null]);

  const confirms = p.apiCalls('POST', '/api/review/confirm').map((call) => JSON.parse(call.body));
  assert.deepEqual(confirms, [
    { event_id: event.eventId, asset_id: event.ids[file(3)], number: '8' },
    { event_id: event.eventId, asset_id: event.ids[file(1)], number: '93' },
  ]);
  assert.deepEqual(
    p.apiCalls('POST', '/api/review/reject').map((call) => JSON.parse(call.body)),
    [{ event_id: event.eventId, asset_id: event.ids[file(2)] }],
  );
  const log = rows(
    server,
    `SELECT a.id AS asset, m.action, m.display_number AS number FROM manual_corrections m JOIN assets a ON a.id = m.asset_id
     WHERE a.event_id = '${event.eventId}' ORDER BY m.rowid`,
  );
  const name = Object.fromEntries(Object.entries(event.ids).map(([f, id]) => [id, f]));
  assert.deepEqual(
    log.map((row) => [name[row.asset], row.action, row.number]),
    [
      [file(3), 'assign', '8'],
      [file(1), 'assign', '12'],
      [file(1), 'assign', '93'],
      [file(2), 'verify_unknown', null],
    ],
  );
  const numbers = rows(
    server,
    `SELECT asset_id, display_number, state FROM asset_numbers WHERE event_id = '${event.eventId}' AND asset_id IN
     ('${event.ids[file(1)]}', '${event.ids[file(2)]}', '${event.ids[file(3)]}') ORDER BY asset_id, display_number`,
  );
  assert.deepEqual(
    numbers.map((row) => [name[row.asset_id], row.display_number, row.state]).sort(),
    [
      [file(1), '12', 'confirmed'],
      [file(1), '93', 'confirmed'],
      [file(3), '8', 'confirmed'],
    ],
  );
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('a choice waits for its answer, a failed one keeps the photo first, skipping one keeps it', async () => {
  const event = await eventWithPhotos(server, photos, 'Rifiutata', 1);
  describePhotos(server, event, { [file(1)]: { reading: 'REVIEW_REQUIRED', review: ['46', '93'] } });
  let answered = 0;
  const p = await openPage(browser, server, {
    before: (page) =>
      page.route('**/api/review/confirm', async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 400));
        answered += 1;
        await route.fulfill({
          status: 400,
          contentType: 'application/json',
          body: JSON.stringify({ error: 'Quel numero non è tra i candidati di questa foto.' }),
        });
      }),
  });
  await openEventTile(p, 'Rifiutata');
  await openReview(p);
  const { page } = p;
  await page.locator('#review-card .review-left').waitFor();
  await page.keyboard.press('Space');
  assert.equal((await queueHead(p)).alt, file(1));

  // The second key arrives while the first choice is on its way.
  await page.keyboard.press('1');
  await page.keyboard.press('2');
  assert.ok(await page.locator('#review-card .review-choices button').first().isDisabled());
  await waitToast(p, 'error', 'Quel numero non è tra i candidati di questa foto.');
  assert.equal(answered, 1);
  assert.equal(p.apiCalls('POST', '/api/review/confirm').length, 1);
  const head = await queueHead(p);
  assert.equal(head.left, '1 da rivedere');
  assert.equal(head.alt, file(1));
  assert.ok(await page.locator('#review-card .review-choices button').first().isEnabled());
  await page.close();
});

test("an opened queue is drawn once it has arrived: never first as empty, nor as the last event's", async () => {
  const events = {};
  for (const [name, number] of [
    ['Coda prima', '11'],
    ['Coda dopo', '22'],
  ]) {
    events[name] = await eventWithPhotos(server, photos, name, 1);
    describePhotos(server, events[name], { [file(1)]: { reading: 'REVIEW_REQUIRED', review: [number] } });
  }
  const p = await openPage(browser, server);
  // Each drawing of the card, as text.
  await p.page.evaluate(() => {
    const card = document.querySelector('#review-card');
    window.__drawn = [];
    new MutationObserver(() => window.__drawn.push(card.textContent)).observe(card, { childList: true, subtree: true });
  });
  for (const [name, number] of [
    ['Coda prima', '11'],
    ['Coda dopo', '22'],
  ]) {
    await p.page.click('#top-logo');
    await openEventTile(p, name);
    await openReview(p);
    await p.page.locator('#review-card .review-choices button', { hasText: '#' + number }).waitFor();
  }
  const drawn = await p.page.evaluate(() => window.__drawn.filter(Boolean));
  assert.deepEqual(
    drawn.map((text) => (text.includes('#11') ? 11 : text.includes('#22') ? 22 : text)),
    [11, 22],
  );
  await p.page.close();
});

test('an empty queue points to the gallery, and the badges stay hidden', async () => {
  const event = await eventWithPhotos(server, photos, 'Niente', 2);
  describePhotos(server, event, {
    [file(1)]: { reading: 'CONFIRMED', confirmed: ['4'] },
    [file(2)]: { reading: 'UNKNOWN' },
  });
  const p = await openPage(browser, server);
  await openEventTile(p, 'Niente');
  await openReview(p);
  const { page } = p;
  await page.locator('#review-card h2', { hasText: 'Niente da rivedere' }).waitFor();
  assert.deepEqual(await badges(p), [null, null]);
  // Keys with nothing to review are not taken.
  await page.keyboard.press('Backspace');
  assert.equal(p.apiCalls('POST', '/api/review/reject').length, 0);
  await page.getByRole('button', { name: 'Vai alla galleria' }).click();
  await page.locator('section[data-view="review"]').waitFor({ state: 'hidden' });
  assert.deepEqual(p.errors, []);
  await page.close();
});
