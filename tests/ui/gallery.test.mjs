// The phones gallery page on a phone-sized touch screen, served by a second-screen gallery that
// the development server starts: languages, number groups, search, the viewer and its swipes,
// the periodic reload, and that the page talks only to its own gallery.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { photoName as file, startBrowser, startServer, tempDir } from './support/page.mjs';
import { api, describePhotos, eventWithPhotos } from './support/photos.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

let server;
let browser;
let photos;
let url;

before(async () => {
  server = await startServer();
  browser = await startBrowser({ phone: true });
  photos = tempDir('photos');
  const event = await eventWithPhotos(server, photos, 'Gara', 4);
  describePhotos(
    server,
    event,
    {
      [file(1)]: { reading: 'CONFIRMED', confirmed: ['46'] },
      [file(2)]: { reading: 'CONFIRMED', confirmed: ['46'] },
      [file(3)]: { reading: 'CONFIRMED', confirmed: ['46B'] },
      [file(4)]: { reading: 'CONFIRMED', confirmed: ['7'] },
    },
    { 46: { name: HOSTILE, team: 'Moto Club', rider_class: 'Open' }, '46B': { name: 'Bruno' } },
  );
  const status = await api(server, 'POST', '/api/gallery/start', { event_id: event.eventId });
  url = status.screen.url;
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (photos) rmSync(photos, { recursive: true, force: true });
});

// The gallery page with the browser's languages set; every request and dialog recorded.
async function openGallery({ languages = ['it-IT'], clock = false } = {}) {
  const page = await browser.context.newPage();
  const requests = [];
  const dialogs = [];
  page.on('request', (request) => requests.push(new URL(request.url())));
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });
  await page.addInitScript((langs) => {
    Object.defineProperty(navigator, 'languages', { get: () => langs });
    Object.defineProperty(navigator, 'language', { get: () => langs[0] });
  }, languages);
  if (clock) await page.clock.install();
  await page.goto(url);
  await page.locator('#groups .cell').first().waitFor();
  return { page, requests, dialogs };
}

const cells = (page) =>
  page.locator('#groups .cell').evaluateAll((nodes) =>
    nodes.map((n) => ({
      plate: n.querySelector('.plate').textContent,
      name: n.querySelector('.name')?.textContent ?? null,
      small: [...n.querySelectorAll('.small')].map((s) => s.textContent),
      cover: Boolean(n.querySelector('img')),
    })),
  );

async function search(page, text) {
  await page.locator('#q').fill(text);
  await page.locator('#q').press('Enter');
  await page.locator('#number').waitFor();
}

async function swipe(page, dx) {
  const cdp = await browser.context.newCDPSession(page);
  const y = 400;
  const x = 200;
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + dx / 2, y }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + dx, y }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

const position = (page) => page.locator('#pos').textContent();

test('the language follows the browser preferences, with lang and title', async () => {
  const cases = [
    [['de-DE', 'it'], 'de', 'Deine Fotos', 'Finde deine Fotos'],
    [['pt-BR', 'ja'], 'en', 'Your photos', 'Find your photos'],
    [['it-CH'], 'it', 'Le tue foto', 'Trova le tue foto'],
    [['nl'], 'nl', "Je foto's", "Vind je foto's"],
  ];
  for (const [languages, lang, title, heading] of cases) {
    const { page } = await openGallery({ languages });
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang, languages.join());
    assert.equal(await page.title(), title);
    assert.equal(await page.locator('#home h1').textContent(), heading);
    await page.close();
  }
});

test('groups come in order with covers, names, team and class, counts in the plural, names as text', async () => {
  const { page, dialogs } = await openGallery({ languages: ['en-GB'] });
  assert.deepEqual(await cells(page), [
    { plate: '#7', name: null, small: ['1 photo'], cover: true },
    { plate: '#46', name: HOSTILE, small: ['Moto Club · Open', '2 photos'], cover: true },
    { plate: '#46B', name: 'Bruno', small: ['1 photo'], cover: true },
  ]);
  assert.equal(await page.locator('#groups img[src="x"]').count(), 0);
  assert.deepEqual(dialogs, []);
  await page.close();
});

test('a typed number opens with its title; the rider is found without regard to case', async () => {
  const { page } = await openGallery();
  await search(page, '#46 ');
  assert.equal(await page.locator('#title').textContent(), `#46 · ${HOSTILE} · Moto Club · Open`);
  assert.equal(await page.locator('#photos .cell').count(), 2);
  await page.locator('#back').click();
  assert.equal(await page.locator('#q').inputValue(), '');
  await search(page, '46b');
  assert.equal(await page.locator('#title').textContent(), '#46b · Bruno');
  await page.locator('#back').click();
  await search(page, '99');
  assert.equal(await page.locator('#none').isVisible(), true);
  await page.close();
});

test('the viewer steps by swipes over 50 pixels, arrows and wraps around; Escape closes it', async () => {
  const { page } = await openGallery();
  await search(page, '46');
  await page.locator('#photos .cell').first().click();
  await page.locator('#viewer').waitFor();
  assert.equal(await position(page), '1 di 2');
  await swipe(page, -60);
  assert.equal(await position(page), '2 di 2');
  await swipe(page, -40);
  assert.equal(await position(page), '2 di 2');
  await swipe(page, 60);
  assert.equal(await position(page), '1 di 2');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await position(page), '2 di 2');
  await page.keyboard.press('ArrowRight');
  assert.equal(await position(page), '1 di 2');
  assert.match(await page.locator('#large').getAttribute('src'), /\/img\/[0-9a-f-]+$/);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#viewer').isHidden(), true);

  await page.locator('#back').click();
  await search(page, '7');
  await page.locator('#photos .cell').first().click();
  assert.equal(await page.locator('#prev').isHidden(), true);
  assert.equal(await page.locator('#next').isHidden(), true);
  await page.close();
});

test('the numbers reload every 20 seconds on the home view only, and no request leaves the gallery', async () => {
  const { page, requests } = await openGallery({ clock: true });
  const loads = () => requests.filter((r) => r.pathname.endsWith('/api/groups')).length;
  assert.equal(loads(), 1);
  await page.clock.runFor(20000);
  await page.waitForTimeout(200);
  assert.equal(loads(), 2);
  await search(page, '46');
  await page.clock.runFor(60000);
  await page.waitForTimeout(200);
  assert.equal(loads(), 2);
  const base = new URL(url);
  for (const request of requests) {
    assert.equal(request.host, base.host, request.href);
    assert.ok(request.pathname.startsWith(base.pathname.replace(/\/$/, '')), request.href);
  }
  await page.close();
});
