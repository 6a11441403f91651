// The hotspot guide and the connection check, against the development server and a stand-in for
// the product site on 127.0.0.1 whose port is closed (offline) or open (online).
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, beforeEach, test } from 'node:test';

import {
  openPage,
  photoFolder,
  readingThatEnds,
  startBrowser,
  startServer,
  tempDir,
  tileOf,
  waitUntil,
} from './support/page.mjs';
import { api, jobEnded } from './support/photos.mjs';
import { startSite } from './support/site.mjs';

let site;
let server;
let browser;
let english;
let photos;

const EVENT = 'Gara senza rete';

before(async () => {
  site = await startSite();
  server = await startServer({ env: { VIRETA_SITE_URL: site.url } });
  browser = await startBrowser();
  english = await startBrowser({ locale: 'en-GB' });
  photos = tempDir('hotspot');
  // One photo not read yet: opening the event shows the reading screen with its offline card.
  const id = await server.createEvent(EVENT);
  await api(server, 'POST', '/api/import', { event_id: id, paths: [photoFolder(photos, 'una', 1)] });
  await jobEnded(server);
});

beforeEach(async () => {
  await site.close();
});

after(async () => {
  await browser?.close();
  await english?.close();
  await server?.stop();
  await site?.close();
  if (photos) rmSync(photos, { recursive: true, force: true });
});

// Opens the event on the reading screen, whose offline card opens the guide.
async function openGuide(p) {
  await tileOf(p, EVENT).click();
  await p.page.locator('#offline-card').waitFor();
  await p.page.click('#offline-guide');
  await p.page.locator('#hotspot-dialog[open]').waitFor();
}

const count = (p) => p.page.textContent('#hs-count');

async function forward(p, times) {
  for (let i = 0; i < times; i += 1) await p.page.click('#hs-next');
}

// The iPhone guide's last step, whose button checks the connection.
async function lastStep(p) {
  await p.page.click('[data-phone="iphone"]');
  await forward(p, 6);
  assert.equal(await p.page.textContent('#hs-next'), 'Controlla la connessione');
}

test('the steps of each phone, moving between them and between phones', async () => {
  const p = await openPage(browser, server);
  await openGuide(p);
  const dialog = p.page.locator('#hotspot-dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Usa Internet del telefono');
  assert.equal(await p.page.getAttribute('#hs-phones', 'aria-label'), 'Che telefono hai?');
  assert.equal(await p.page.getAttribute('#hs-close', 'aria-label'), 'Chiudi');
  assert.equal(await count(p), 'Passo 1 di 7');
  assert.equal(await p.page.getAttribute('[data-phone="iphone"]', 'aria-pressed'), 'true');
  assert.ok(await p.page.locator('#hs-back').isDisabled());
  assert.equal(await p.page.textContent('#hs-next'), 'Avanti');
  assert.equal(await p.page.locator('#hs-dots .hs-dot').count(), 7);
  assert.equal(await p.page.locator('#hs-dots .hs-dot.now').count(), 1);

  // Bold parts are elements around text; nothing is parsed as markup.
  assert.deepEqual(await p.page.locator('#hs-text b').allTextContents(), ['hotspot']);
  assert.equal(
    await p.page.textContent('#hs-text'),
    'Si chiama hotspot: il telefono crea una piccola rete Wi-Fi e il computer ci si collega, come a quella di casa. Usa i giga del tuo telefono: circa 180 MB ogni 1.000 foto.',
  );

  await p.page.click('[data-phone="samsung"]');
  assert.equal(await count(p), 'Passo 1 di 8');
  await p.page.click('[data-phone="android"]');
  assert.equal(await count(p), 'Passo 1 di 8');
  await p.page.click('[data-phone="samsung"]');
  await forward(p, 7);
  assert.equal(await count(p), 'Passo 8 di 8');
  assert.equal(await p.page.textContent('#hs-next'), 'Controlla la connessione');
  assert.equal(await p.page.textContent('#hs-title'), 'Fatto? Controlliamo insieme');
  await p.page.click('[data-phone="iphone"]');
  assert.equal(await count(p), 'Passo 7 di 7');
  assert.equal(await p.page.textContent('#hs-next'), 'Controlla la connessione');
  for (let i = 0; i < 4; i += 1) await p.page.click('#hs-back');
  assert.equal(await count(p), 'Passo 3 di 7');
  await p.page.click('[data-phone="samsung"]');
  assert.equal(await count(p), 'Passo 3 di 8');
  assert.equal(await p.page.textContent('#hs-title'), 'Tocca «Connessioni»');
  assert.ok(await p.page.locator('#hs-note').isHidden());
  assert.equal(await p.page.locator('#hs-dots .hs-dot').count(), 8);
  assert.equal(await p.page.locator('#hs-dots .hs-dot').nth(2).getAttribute('class'), 'hs-dot now');
  assert.ok(await p.page.locator('#hs-visual .hs-lit').count() > 0, 'the row to touch is lit');

  // Closing and opening again starts at the first step of the phone chosen.
  await p.page.click('#hs-close');
  assert.ok(await p.page.locator('#hotspot-dialog').evaluate((d) => !d.open));
  await p.page.click('#offline-guide');
  assert.equal(await count(p), 'Passo 1 di 8');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('vireta.phone')), 'samsung');

  // The choice is remembered across reloads.
  await p.page.reload();
  await p.page.locator('section[data-view="home"]').waitFor();
  await openGuide(p);
  assert.equal(await count(p), 'Passo 1 di 8');
  assert.equal(await p.page.getAttribute('[data-phone="samsung"]', 'aria-pressed'), 'true');
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('an unknown stored phone gives the iPhone guide; storage that throws still lets the guide work', async () => {
  let p = await openPage(browser, server, { storage: { 'vireta.phone': 'nokia' } });
  await openGuide(p);
  assert.equal(await count(p), 'Passo 1 di 7');
  await p.page.close();

  p = await openPage(browser, server, {
    before: (page) =>
      page.addInitScript(() => {
        Object.defineProperty(window, 'localStorage', {
          get() {
            throw new Error('storage denied');
          },
        });
      }),
  });
  await openGuide(p);
  await p.page.click('[data-phone="android"]');
  await forward(p, 2);
  assert.equal(await count(p), 'Passo 3 di 8');
  await p.page.click('#hs-close');
  await p.page.click('#offline-guide');
  assert.equal(await count(p), 'Passo 1 di 8');
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('the computer steps: the network name in the page language, the Windows variant', async () => {
  let p = await openPage(english, server);
  await openGuide(p);
  await forward(p, 4);
  assert.equal(await count(p), 'Step 5 of 7');
  assert.equal(await p.page.textContent('#hs-note-text'), "The name is your phone's, for example “Emma's iPhone”.");
  assert.ok((await p.page.textContent('#hs-visual')).includes("Emma's iPhone"));
  assert.ok(await p.page.locator('#hs-visual .hs-menubar').isVisible());
  assert.equal(await p.page.locator('#hs-visual .hs-taskbar').count(), 0);
  assert.equal(
    await p.page.textContent('#hs-text'),
    "At the top right of the screen, click the Wi-Fi icon. In the list, click the network with your phone's name.",
  );
  await p.page.close();

  p = await openPage(browser, server, {
    before: (page) =>
      page.addInitScript(() => {
        Object.defineProperty(navigator, 'userAgent', {
          get: () => 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)',
        });
      }),
  });
  await openGuide(p);
  await p.page.click('[data-phone="samsung"]');
  await forward(p, 5);
  assert.equal(await count(p), 'Passo 6 di 8');
  assert.ok(await p.page.locator('#hs-visual .hs-taskbar').isVisible());
  assert.equal(await p.page.locator('#hs-visual .hs-menubar').count(), 0);
  assert.deepEqual(await p.page.locator('#hs-text b').allTextContents(), ['Wi-Fi', 'Connetti']);
  assert.equal(await p.page.textContent('#hs-note-text'), 'Il nome è quello del telefono, per esempio «Galaxy di Giulia».');
  await p.page.click('#hs-next');
  assert.ok((await p.page.textContent('#hs-visual')).includes('Password per «Galaxy di Giulia»'));
  assert.equal(await p.page.locator('#hs-visual .hs-button').textContent(), 'Avanti');
  await p.page.close();
});

test('below 640 pixels the drawing sits above the text', async () => {
  const p = await openPage(browser, server);
  await p.page.setViewportSize({ width: 600, height: 900 });
  await openGuide(p);
  const drawing = await p.page.locator('#hs-visual').boundingBox();
  const words = await p.page.locator('.hs-words').boundingBox();
  assert.ok(drawing.y + drawing.height <= words.y + 1, 'drawing above');
  await p.page.setViewportSize({ width: 1280, height: 800 });
  const wide = await p.page.locator('#hs-visual').boundingBox();
  const wideWords = await p.page.locator('.hs-words').boundingBox();
  assert.ok(wide.x + wide.width <= wideWords.x + 1, 'drawing on the left');
  await p.page.close();
});

test('offline the last step says so inside the guide; the card says it with a message; online closes all', async () => {
  const p = await openPage(browser, server);
  await openGuide(p);
  await lastStep(p);
  await p.page.click('#hs-next');
  const status = p.page.locator('#hs-status');
  await status.waitFor();
  assert.equal(
    await status.textContent(),
    'Ancora nessuna connessione. Controlla che il computer sia sulla rete del telefono.',
  );
  assert.ok(await p.page.locator('#hotspot-dialog').evaluate((d) => d.open));
  assert.equal(await p.page.locator('#toasts .toast').count(), 0);

  await p.page.click('#hs-close');
  await p.page.click('#offline-retry');
  await p.page
    .locator('#toasts .toast.error', {
      hasText: 'Ancora nessuna connessione. Controlla che il computer sia sulla rete del telefono.',
    })
    .waitFor();

  await site.reopen();
  await p.page.click('#offline-guide');
  await lastStep(p);
  await p.page.click('#hs-next');
  await p.page.locator('#toasts .toast.ok', { hasText: 'Collegato a Internet: i numeri si leggeranno online.' }).waitFor();
  assert.ok(await p.page.locator('#hotspot-dialog').evaluate((d) => !d.open));
  assert.ok(await p.page.locator('#offline-card').isHidden());
  await p.page.close();
});

test('a failing connection check counts as offline in the guide', async () => {
  await site.reopen();
  const p = await openPage(browser, server, {
    before: (page) => page.route('**/api/online', (route) => route.fulfill({ status: 500, body: '' })),
  });
  await tileOf(p, EVENT).click();
  await p.page.locator('section[data-view="numbers"]').waitFor();
  await p.page.evaluate(() => document.querySelector('#offline-guide').click());
  await p.page.locator('#hotspot-dialog[open]').waitFor();
  await lastStep(p);
  await p.page.click('#hs-next');
  await p.page.locator('#hs-status').waitFor();
  assert.ok(await p.page.locator('#hotspot-dialog').evaluate((d) => d.open));
  await p.page.close();
});

test("the browser's online and offline events each check the connection once", async () => {
  const p = await openPage(browser, server);
  await tileOf(p, EVENT).click();
  await p.page.locator('#offline-card').waitFor();
  const checks = () => p.apiCalls('GET', '/api/online').length;
  const before = checks();
  await p.page.evaluate(() => window.dispatchEvent(new Event('online')));
  await waitUntil('the check after the online event', () => checks() > before);
  await p.page.evaluate(() => window.dispatchEvent(new Event('offline')));
  await waitUntil('the check after the offline event', () => checks() > before + 1);
  await p.page.waitForTimeout(300);
  assert.equal(checks(), before + 2);
  // Online meanwhile: the event's check hides the card.
  await site.reopen();
  await p.page.evaluate(() => window.dispatchEvent(new Event('online')));
  await p.page.locator('#offline-card').waitFor({ state: 'hidden' });
  await p.page.close();
});

test('the guide opens from "Usa l\'hotspot" after an offline import and from a reading stopped offline', async () => {
  const p = await openPage(browser, server, { inApp: false });
  await server.createEvent('Import senza rete');
  await p.page.reload();
  await p.page.locator('section[data-view="home"]').waitFor();
  await tileOf(p, 'Import senza rete').click();
  await p.page.locator('section[data-view="import"]').waitFor();
  await p.page.click('#dropzone summary');
  await p.page.fill('#folder-path', photoFolder(photos, 'import-senza-rete', 1));
  await p.page.press('#folder-path', 'Enter');
  const prompt = p.page.locator('#import-prompt');
  await prompt.waitFor({ timeout: 60_000 });
  await prompt.locator('button', { hasText: "Usa l'hotspot" }).click();
  await p.page.locator('#hotspot-dialog[open]').waitFor();
  assert.match(await count(p), /^Passo 1 di [78]$/);
  await p.page.close();

  const report = { reader: 'mixed', counts: {}, online: 2, stopped: { kind: 'offline', message: '' } };
  const q = await openPage(browser, server, { before: (page) => readingThatEnds(page, report) });
  await q.page.locator('#toasts .toast button.action', { hasText: 'Guida hotspot' }).click();
  await q.page.locator('#hotspot-dialog[open]').waitFor();
  await q.page.close();
});
