// The rider screen: the PIN dialog that starts it, the riders' search by number with the
// viewer's riders' variant, and the photographer's PIN that ends it, also after a reload.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { photoName as file, openPage, startBrowser, startServer, tempDir, tileOf } from './support/page.mjs';
import { api, describePhotos, eventWithPhotos } from './support/photos.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const PIN = '2468';

let server;
let browser;
let photos;
let race;

before(async () => {
  server = await startServer({ riderLockoutSeconds: 1 });
  browser = await startBrowser();
  photos = tempDir('photos');
  race = await eventWithPhotos(server, photos, 'Gara <b>1</b>', 4);
  describePhotos(
    server,
    race,
    {
      [file(1)]: { reading: 'CONFIRMED', confirmed: ['46'], look: 'auto' },
      [file(2)]: { reading: 'CONFIRMED', confirmed: ['46'] },
      [file(3)]: { reading: 'CONFIRMED', confirmed: ['7'] },
      [file(4)]: { reading: 'REVIEW_REQUIRED', review: ['8'] },
    },
    { 46: { name: HOSTILE, team: 'Moto <i>Club</i>', rider_class: 'Open' } },
  );
  await api(server, 'POST', '/api/settings', {
    settings: {
      studio_name: '<b>Foto</b> Curva',
      photographer_name: 'Marta',
      phone: '+39 333',
      email: 'marta@example.org',
      website: '',
      rider_message: HOSTILE,
      watermark: '1',
    },
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (photos) rmSync(photos, { recursive: true, force: true });
});

// Ends a lock a test left behind, so the next one starts unlocked.
async function unlock() {
  await api(server, 'POST', '/api/rider/stop', { pin: PIN }).catch(() => {});
}

async function openGallery(p) {
  await tileOf(p, 'Gara <b>1</b>').click();
  await p.page.locator('#steps .step-pill').nth(3).click();
  await p.page.locator('section[data-view="gallery"]').waitFor();
}

async function typePin(p, pin) {
  await p.page.fill('#pin-input', pin);
  await p.page.click('#pin-dialog button[type="submit"]');
}

// The page on the rider screen, started from the gallery view's menu.
async function riderScreen() {
  const p = await openPage(browser, server);
  await openGallery(p);
  await p.page.click('#share-open');
  await p.page.click('#rider-start');
  await typePin(p, PIN);
  await p.page.locator('#rider-cells .rider-cell').first().waitFor();
  return p;
}

const cellPlates = (p) => p.page.locator('#rider-cells .rider-plate').allTextContents();

async function search(p, text) {
  await p.page.fill('#rider-number', text);
  await p.page.press('#rider-number', 'Enter');
}

test('a PIN that is too short is refused in the dialog; a good one shows the rider screen', async () => {
  const p = await openPage(browser, server);
  try {
    await openGallery(p);
    await p.page.click('#share-open');
    await p.page.click('#rider-start');
    assert.equal(await p.page.textContent('#pin-title'), 'Galleria pilota');
    await typePin(p, '123');
    await p.page.locator('#pin-error', { hasText: 'Il PIN deve avere da 4 a 8 cifre.' }).waitFor();
    assert.equal(await p.page.inputValue('#pin-input'), '');
    assert.equal(await p.page.isVisible('#pin-dialog'), true);
    assert.equal(await p.page.isHidden('#rider-screen'), true);

    await typePin(p, PIN);
    await p.page.locator('#rider-screen').waitFor();
    assert.equal(await p.page.isHidden('#app'), true);
    assert.equal(await p.page.isHidden('#pin-dialog'), true);
    await p.waitForPosted('fullscreen-on');
    assert.deepEqual(await api(server, 'GET', '/api/rider'), { active: true, event_id: race.eventId });
  } finally {
    await p.page.close();
    await unlock();
  }
});

test('the rider screen: studio lines as text, number cells, search, and the riders\' viewer', async () => {
  const p = await riderScreen();
  const { page } = p;
  try {
    assert.equal(await page.textContent('#rs-studio'), '<b>Foto</b> Curva');
    assert.equal(await page.textContent('#rs-contact'), 'Marta · +39 333 · marta@example.org');
    assert.equal(await page.textContent('#rs-message'), HOSTILE);
    await page.locator('#rs-event', { hasText: 'Gara' }).waitFor();
    assert.equal(await page.textContent('#rs-event'), 'Gara <b>1</b>');
    assert.deepEqual(await cellPlates(p), ['#7', '#46']);
    assert.equal(await page.textContent('#rs-result'), 'Tocca il tuo numero per vedere solo le tue foto.');
    const cell46 = page.locator('#rider-cells .rider-cell', { hasText: '#46' });
    assert.deepEqual(await cell46.locator('span').allTextContents(), ['#46', HOSTILE, 'Moto <i>Club</i> · Open', '2 foto']);

    await search(p, '#46');
    await page.locator('#rider-grid .rider-photo').nth(1).waitFor();
    assert.equal(await page.textContent('#rs-result'), `#46 · ${HOSTILE} · Moto <i>Club</i> · Open · 2 foto`);
    assert.equal(await page.isHidden('#rider-cells'), true);
    assert.equal(await page.isVisible('#rs-back'), true);
    const marks = await page.locator('#rider-grid .rider-mark').allTextContents();
    assert.deepEqual(marks, ['<b>Foto</b> Curva', '<b>Foto</b> Curva']);
    const thumbs = await page.locator('#rider-grid img').evaluateAll((images) => images.map((i) => i.getAttribute('src')));
    assert.ok(thumbs.includes(`/thumbs/${race.ids[file(1)]}?look=auto`), thumbs.join(' '));

    await search(p, '99');
    await page.locator('#rs-result', { hasText: 'Nessuna foto per il numero 99.' }).waitFor();
    assert.equal(await page.isVisible('#rider-grid'), true);

    // The riders' viewer: the photo alone, its plates, the studio over it, the view in its look.
    const looked = race.ids[file(1)];
    await page.locator(`#rider-grid .rider-photo:has(img[src="/thumbs/${looked}?look=auto"])`).click();
    await page.locator('#lightbox.rider').waitFor();
    assert.equal(await page.isHidden('#lb-panel'), true);
    assert.deepEqual(await page.locator('#lb-badges .chip').allTextContents(), ['#46']);
    assert.equal(await page.textContent('#lb-watermark'), '<b>Foto</b> Curva');
    assert.equal(await page.getAttribute('#lb-image', 'src'), `/view/${looked}?look=auto`);
    await page.waitForFunction(() => document.querySelector('#lb-image').naturalWidth > 0);
    await page.click('#lb-close');

    await page.click('#rs-back');
    await page.locator('#rider-cells').waitFor();
    assert.equal(await page.isHidden('#rider-grid'), true);
    assert.equal(await page.isHidden('#rs-back'), true);
    await search(p, '46');
    await page.locator('#rider-grid').waitFor();
    await search(p, '  ');
    await page.locator('#rider-cells').waitFor();

    // A dropped file is ignored.
    await p.shell.dragging(true);
    assert.equal(await page.isHidden('#drop-overlay'), true);
    await p.shell.drop(['/tmp/IMG_0001.jpg'], 10, 10);
    assert.equal(p.apiCalls('POST', '/api/import').length, 0);
    assert.deepEqual(p.alerts, []);
    assert.deepEqual(p.errors, []);
  } finally {
    await page.close();
    await unlock();
  }
});

test('a cell needs its cover among the listed photos; no watermark unless the studio asks', async () => {
  await api(server, 'POST', '/api/settings', { settings: { watermark: '' } });
  const p = await riderScreen();
  try {
    const cover7 = race.ids[file(3)];
    await p.page.route((url) => url.pathname === '/api/assets', async (route) => {
      const response = await route.fetch();
      const listing = await response.json();
      listing.assets = listing.assets.filter((asset) => asset.id !== cover7);
      await route.fulfill({ response, json: listing });
    });
    await search(p, '');
    await p.page.waitForFunction(() => document.querySelectorAll('#rider-cells .rider-cell').length === 1);
    assert.deepEqual(await cellPlates(p), ['#46']);

    await search(p, '46');
    await p.page.locator('#rider-grid .rider-photo').nth(1).waitFor();
    assert.equal(await p.page.locator('#rider-grid .rider-mark').count(), 0);
    await p.page.locator('#rider-grid .rider-photo').first().click();
    await p.page.locator('#lightbox.rider').waitFor();
    assert.equal(await p.page.isHidden('#lb-watermark'), true);
  } finally {
    await p.page.close();
    await unlock();
    await api(server, 'POST', '/api/settings', { settings: { watermark: '1' } });
  }
});

test('the exit: a wrong PIN keeps the rider screen, which a reload and a restart reopen; the right one goes home', async () => {
  const p = await riderScreen();
  const { page } = p;
  try {
    await page.click('#rider-exit');
    assert.equal(await page.textContent('#pin-title'), 'Torna al banco');
    await typePin(p, '1111');
    await page.locator('#pin-error', { hasText: 'PIN sbagliato.' }).waitFor();
    assert.equal(await page.isVisible('#rider-screen'), true);

    // A reload opens the rider screen again, and so does the server killed and started again.
    await page.reload();
    await page.locator('#rider-cells .rider-cell').first().waitFor();
    assert.equal(await page.isHidden('#app'), true);
    await server.restart();
    await page.goto(server.address);
    await page.locator('#rider-cells .rider-cell').first().waitFor();
    assert.equal(await page.isHidden('#app'), true);
    const before = p.requests.length;
    // The exit loads what the start skipped; the PIN waits out the restart's short lockout.
    await page.click('#rider-exit');
    for (let attempt = 0; attempt < 20; attempt += 1) {
      await typePin(p, PIN);
      const refused = page.locator('#pin-error', { hasText: 'Troppi tentativi. Riprova fra un minuto.' });
      const outcome = await Promise.race([
        page.locator('section[data-view="home"]').waitFor().then(() => 'home', () => 'gone'),
        refused.waitFor().then(() => 'refused', () => 'gone'),
      ]);
      if (outcome === 'home') break;
      await page.evaluate(() => (document.querySelector('#pin-error').textContent = ''));
      await page.waitForTimeout(500);
    }
    await page.locator('section[data-view="home"]').waitFor();
    await p.waitForPosted('fullscreen-off');
    assert.equal(await page.isHidden('#rider-screen'), true);
    assert.equal(await page.isVisible('#app'), true);
    const asked = p.requests.slice(before).map((r) => `${r.method} ${r.path.split('?')[0]}`);
    for (const wanted of ['GET /api/settings', 'GET /api/gallery', 'GET /api/model', 'GET /api/job', 'GET /api/events']) {
      assert.ok(asked.includes(wanted), `${wanted} not in ${asked.join(', ')}`);
    }
    assert.equal(await page.locator('#toasts .toast.error').count(), 0);
  } finally {
    await page.close();
    await unlock();
  }
});
