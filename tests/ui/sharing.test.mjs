// The gallery view's sharing controls: the "Mostra ai piloti" menu, the second-screen gallery
// and its window, and the phones gallery with its card and QR code. Phones galleries listen on
// 127.0.0.1 (the development server's phones address), never on a real network.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { photoName as file, openPage, startBrowser, startServer, tempDir, tileOf } from './support/page.mjs';
import { api, describePhotos, eventWithPhotos, waitToast } from './support/photos.mjs';

let server;
let browser;
let photos;
let numbered;
let unnumbered;

before(async () => {
  server = await startServer();
  browser = await startBrowser();
  photos = tempDir('photos');
  numbered = await eventWithPhotos(server, photos, 'Numerata', 2);
  describePhotos(server, numbered, {
    [file(1)]: { reading: 'CONFIRMED', confirmed: ['46'] },
    [file(2)]: { reading: 'CONFIRMED', confirmed: ['7'] },
  });
  unnumbered = await eventWithPhotos(server, photos, 'Senza numeri', 1);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (photos) rmSync(photos, { recursive: true, force: true });
});

const gallery = (target = server) => api(target, 'GET', '/api/gallery');

async function stopAll(target = server) {
  await api(target, 'POST', '/api/gallery/stop', {});
}

// The page on the event's gallery view.
async function openGallery(name, options, target = server) {
  const p = await openPage(browser, target, options);
  await tileOf(p, name).click();
  await p.page.locator('#steps .step-pill').nth(3).click();
  await p.page.locator('section[data-view="gallery"]').waitFor();
  return p;
}

async function choose(p, id) {
  await p.page.click('#share-open');
  await p.page.click(id);
}

const chips = (p) => p.page.locator('#share-status .share-chip-label').allTextContents();

test('the menu opens and closes with its button, an outside click and a menu button', async () => {
  const p = await openGallery('Numerata');
  const { page } = p;
  const expanded = () => page.getAttribute('#share-open', 'aria-expanded');
  assert.equal(await expanded(), 'false');
  await page.click('#share-open');
  assert.equal(await page.isVisible('#share-menu'), true);
  assert.equal(await expanded(), 'true');
  await page.click('#share-open');
  assert.equal(await page.isHidden('#share-menu'), true);
  assert.equal(await expanded(), 'false');

  await page.click('#share-open');
  await page.click('section[data-view="gallery"] h1');
  assert.equal(await page.isHidden('#share-menu'), true);
  assert.equal(await expanded(), 'false');

  await page.click('#share-open');
  assert.equal(await page.isEnabled('#rider-start'), true);
  await page.click('#rider-start');
  assert.equal(await page.isHidden('#share-menu'), true);
  assert.equal(await expanded(), 'false');
  await page.keyboard.press('Escape');
  await page.close();
});

test('"Su questo computer" is disabled without a number group', async () => {
  const p = await openGallery('Senza numeri');
  await p.page.click('#share-open');
  assert.equal(await p.page.isDisabled('#rider-start'), true);
  await p.page.close();
});

test('"Su questo computer" is disabled while a job runs', async () => {
  const running = JSON.stringify({ running: true, kind: 'analyze', done: 0, total: 2, report: null, error: null });
  const p = await openGallery('Numerata', {
    before: (page) => page.route('**/api/job', (route) => route.fulfill({ contentType: 'application/json', body: running })),
  });
  await p.page.locator('#jobbar').waitFor();
  await p.page.click('#share-open');
  assert.equal(await p.page.isDisabled('#rider-start'), true);
  await p.page.close();
});

test('the second screen: the window on the gallery address, its chip, and its stop', async () => {
  const p = await openGallery('Numerata');
  await choose(p, '#share-screen');
  await waitToast(p, 'ok', 'Galleria aperta');
  const first = (await gallery()).screen.url;
  assert.match(first, /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.deepEqual((await p.posted()).filter((m) => m.startsWith('gallery-window')), ['gallery-window:' + first]);
  assert.deepEqual(await chips(p), ['Secondo schermo']);

  // A second press replaces the gallery and sends the one window to the new address.
  await choose(p, '#share-screen');
  await p.page.waitForFunction((old) => window.__posted.filter((m) => m.startsWith('gallery-window:')).length === 2, first);
  const second = (await gallery()).screen.url;
  assert.notEqual(second, first);
  assert.equal((await p.posted()).at(-1), 'gallery-window:' + second);

  await p.page.click('#share-status .share-chip-stop');
  await waitToast(p, 'ok', 'Galleria chiusa sul secondo schermo.');
  assert.ok((await p.posted()).includes('gallery-window-close'));
  assert.equal((await gallery()).screen, null);
  assert.deepEqual(await chips(p), []);
  await p.page.close();
});

test('closing the gallery window stops the gallery and drops its chip', async () => {
  const p = await openGallery('Numerata');
  await choose(p, '#share-screen');
  await p.page.locator('#share-status .share-chip').waitFor();
  await p.page.evaluate(() => window.viretaGalleryClosed());
  await p.page.locator('#share-status .share-chip').waitFor({ state: 'detached' });
  assert.equal((await gallery()).screen, null);
  await p.page.close();
});

test('outside the app the second-screen gallery opens in a new tab', async () => {
  const p = await openGallery('Numerata', { inApp: false });
  const opened = browser.context.waitForEvent('page');
  await choose(p, '#share-screen');
  const tab = await opened;
  await tab.waitForLoadState();
  assert.equal(tab.url(), (await gallery()).screen.url);
  await tab.close();
  await stopAll();
  await p.page.close();
});

test('the phones gallery: started once, its card and QR code, hidden and shown again, stopped', async () => {
  const p = await openGallery('Numerata');
  const { page } = p;
  await choose(p, '#share-phones');
  await waitToast(p, 'ok', 'Galleria sui telefoni attiva.');
  await choose(p, '#share-phones');
  const url = (await gallery()).phones.url;
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.equal(p.apiCalls('POST', '/api/gallery/start').length, 1);
  assert.equal(await page.isVisible('#phones-card'), true);
  assert.equal(await page.textContent('#phones-url'), url);
  assert.equal(await page.getAttribute('#phones-qr', 'src'), '/gallery-qr.svg?u=' + encodeURIComponent(url));
  await page.waitForFunction(() => document.querySelector('#phones-qr').naturalWidth > 0);
  assert.deepEqual(await chips(p), ['Telefoni']);

  await page.click('#phones-hide');
  assert.equal(await page.isHidden('#phones-card'), true);
  assert.deepEqual(await chips(p), ['Telefoni']);
  assert.equal((await gallery()).phones.url, url);
  await page.click('#share-status .share-chip-label');
  assert.equal(await page.isVisible('#phones-card'), true);

  await page.click('#phones-stop');
  await waitToast(p, 'ok', 'Condivisione fermata: il codice non funziona più.');
  assert.equal((await gallery()).phones, null);
  assert.equal(await page.isHidden('#phones-card'), true);
  assert.deepEqual(await chips(p), []);
  await page.close();
});

test("another event's galleries show no chip and no card", async () => {
  await api(server, 'POST', '/api/gallery/start', { event_id: unnumbered.eventId, where: 'phones' });
  await api(server, 'POST', '/api/gallery/start', { event_id: unnumbered.eventId });
  try {
    const p = await openGallery('Senza numeri');
    await p.page.locator('#share-status .share-chip').nth(1).waitFor();
    assert.deepEqual(await chips(p), ['Telefoni', 'Secondo schermo']);
    assert.equal(await p.page.isVisible('#phones-card'), true);
    await p.page.click('#event-home');
    await tileOf(p, 'Numerata').click();
    await p.page.locator('#steps .step-pill').nth(3).click();
    await p.page.locator('section[data-view="gallery"]').waitFor();
    assert.deepEqual(await chips(p), []);
    assert.equal(await p.page.isHidden('#phones-card'), true);
    await p.page.close();
  } finally {
    await stopAll();
  }
});

test('without a network the phones gallery is refused with a message', async () => {
  const offline = await startServer({ phonesAddress: 'none' });
  try {
    await eventWithPhotos(offline, photos, 'Isolata', 1);
    const p = await openGallery('Isolata', {}, offline);
    await choose(p, '#share-phones');
    await waitToast(p, 'error', 'Nessuna rete locale.');
    assert.equal((await gallery(offline)).phones, null);
    assert.equal(await p.page.isHidden('#phones-card'), true);
    await p.page.close();
  } finally {
    await offline.stop();
  }
});
