// The settings page, the language choice, the update banner and the support form, against the
// development server and a stand-in for the product site on 127.0.0.1.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openPage, readingThatEnds, startBrowser, startServer, waitUntil } from './support/page.mjs';
import { api } from './support/photos.mjs';
import { startSite } from './support/site.mjs';

let site;
let server;
let browser;
let english;

before(async () => {
  site = await startSite();
  server = await startServer({ env: { VIRETA_SITE_URL: site.url } });
  browser = await startBrowser();
  english = await startBrowser({ locale: 'en-GB' });
});

after(async () => {
  await browser?.close();
  await english?.close();
  await server?.stop();
  await site?.close();
});

const FIELDS = ['photographer_name', 'studio_name', 'email', 'phone', 'website', 'rider_message', 'folder_prefix'];

async function openSettings(p) {
  await p.page.click('#settings-open');
  await p.page.locator('section[data-view="settings"]').waitFor();
}

async function formValues(page) {
  return page.evaluate((fields) => {
    const values = {};
    for (const key of fields) values[key] = document.querySelector('#set-' + key).value;
    values.watermark = document.querySelector('#set-watermark').checked;
    values.default_preset = document.querySelector('#set-default_preset').checked;
    return values;
  }, FIELDS);
}

const lastPost = (p, route) => JSON.parse(p.apiCalls('POST', route).at(-1).body);

test('the nine settings are saved as the server stores them and shown again after a reload', async () => {
  const p = await openPage(browser, server);
  await openSettings(p);
  const typed = {
    photographer_name: ' Marta Bianchi ',
    studio_name: 'Foto Curva',
    email: 'marta@example.org',
    phone: '+39 333 1234567',
    website: '@fotocurva',
    rider_message: 'Le foto costano 15 €.',
    folder_prefix: '',
  };
  for (const [key, value] of Object.entries(typed)) await p.page.fill('#set-' + key, value);
  await p.page.check('#set-watermark');
  await p.page.check('#set-default_preset');
  await p.page.click('#settings-save');
  await p.page.locator('.toast.ok', { hasText: 'Impostazioni salvate.' }).waitFor();
  assert.deepEqual(lastPost(p, '/api/settings'), {
    settings: { ...typed, folder_prefix: 'Rider_', watermark: '1', default_preset: 'auto' },
  });

  await p.page.uncheck('#set-watermark');
  await p.page.uncheck('#set-default_preset');
  await p.page.click('#settings-save');
  await p.page.locator('.toast.ok', { hasText: 'Impostazioni salvate.' }).nth(1).waitFor();
  const sent = lastPost(p, '/api/settings').settings;
  assert.equal(sent.watermark, '');
  assert.equal(sent.default_preset, '');

  await p.page.reload();
  await p.page.locator('section[data-view="home"]').waitFor();
  await openSettings(p);
  assert.deepEqual(await formValues(p.page), {
    ...typed,
    photographer_name: 'Marta Bianchi',
    folder_prefix: 'Rider_',
    watermark: false,
    default_preset: false,
  });
  const facts = await p.page.locator('#settings-info > *').allTextContents();
  const { library_path: library } = await api(server, 'GET', '/api/settings');
  assert.deepEqual(facts, [
    'Libreria',
    library,
    'Versione',
    '0.5.1',
    'Originali',
    'Restano nelle loro cartelle: Vireta non li sposta e non li modifica.',
  ]);
  assert.equal(library, path.join(server.data, 'library.sqlite'));
  await p.page.close();
});

test('a stored look ticks the improvement box and saving stores "auto"; only "1" ticks the watermark', async () => {
  await api(server, 'POST', '/api/settings', { settings: { default_preset: 'warm', watermark: 'true' } });
  const p = await openPage(browser, server);
  await openSettings(p);
  const shown = await formValues(p.page);
  assert.equal(shown.default_preset, true);
  assert.equal(shown.watermark, false);
  await p.page.click('#settings-save');
  await p.page.locator('.toast.ok', { hasText: 'Impostazioni salvate.' }).waitFor();
  const sent = lastPost(p, '/api/settings').settings;
  assert.equal(sent.default_preset, 'auto');
  assert.equal(sent.watermark, '');
  assert.equal((await api(server, 'GET', '/api/settings')).settings.default_preset, 'auto');
  await p.page.close();
});

test('a refused save shows the translated text and keeps what was typed, and so does a redraw', async () => {
  const p = await openPage(english, server, {
    before: (page) =>
      page.route('**/api/settings', (route) =>
        route.request().method() === 'POST'
          ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"Impostazioni non valide."}' })
          : route.fallback(),
      ),
  });
  await openSettings(p);
  await p.page.fill('#set-studio_name', 'Studio in corso');
  await p.page.fill('#set-phone', '12345');
  await p.page.click('#settings-save');
  await p.page.locator('.toast.error', { hasText: 'Invalid settings.' }).waitFor();
  assert.equal(await p.page.inputValue('#set-studio_name'), 'Studio in corso');
  assert.equal(await p.page.inputValue('#set-phone'), '12345');
  assert.equal(await p.page.locator('.toast.ok').count(), 0);
  await p.page.close();
});

test('while a job runs, its redraws keep the settings being typed', async () => {
  const running = JSON.stringify({ running: true, kind: 'quality', done: 1, total: 9, report: null, error: null });
  const p = await openPage(browser, server, {
    before: (page) => page.route('**/api/job', (route) => route.fulfill({ contentType: 'application/json', body: running })),
  });
  await p.page.locator('#jobbar').waitFor();
  await openSettings(p);
  await p.page.fill('#set-photographer_name', 'Nome scritto');
  await p.page.fill('#set-rider_message', '');
  await p.page.keyboard.type('A metà');
  // The follower redraws the page after every reload of the photos, at most every 2.5 s.
  const polls = () => p.requests.filter((r) => r.path === '/api/job').length;
  const redraws = polls();
  await waitUntil('six more polls of /api/job', () => polls() >= redraws + 6);
  assert.equal(await p.page.inputValue('#set-photographer_name'), 'Nome scritto');
  assert.equal(await p.page.inputValue('#set-rider_message'), 'A metà');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'set-rider_message');
  await p.page.close();
});

test('the language select shows the page language; choosing one stores it and reloads in it', async () => {
  const p = await openPage(browser, server);
  await openSettings(p);
  assert.equal(await p.page.inputValue('#language-select'), 'it');
  assert.equal(await p.page.getAttribute('#language-select', 'aria-label'), "Lingua dell'app");
  const reloaded = p.page.waitForEvent('load');
  await p.page.selectOption('#language-select', 'en');
  await reloaded;
  await p.page.locator('section[data-view="home"]').waitFor();
  assert.equal(await p.page.evaluate(() => localStorage.getItem('vireta.lang')), 'en');
  assert.equal(await p.page.textContent('#settings-open'), 'Settings');
  assert.ok((await p.posted()).includes('lang:en'));
  await openSettings(p);
  assert.equal(await p.page.inputValue('#language-select'), 'en');
  // The profile is shared with the later tests, which read Italian.
  await p.page.evaluate(() => localStorage.removeItem('vireta.lang'));
  await p.page.close();
});

// ---- the update banner

const BANNER = 'È disponibile Vireta 0.6.0 (hai la 0.5.1). Scaricala e installala sopra questa: eventi e foto restano dove sono.';

const START = Date.UTC(2026, 4, 1, 10);

// The page has been through `starts` start sequences: the last step asks for GET /api/gallery
// and then sets the update check's timer.
const startEnded = (p, starts) =>
  waitUntil('the start sequence to end (GET /api/gallery)', () => p.apiCalls('GET', '/api/gallery').length >= starts);

// A page on its own clock, moved on past the start's 3000 ms. The clock is the whole browser's,
// so these pages have a browser of their own. The home shows before the start sequence ends and
// the check's 3000 ms count from that end: the clock moves only once it is reached, so the check
// is due at a known time.
async function pageAfterStart(clocked, target, options = {}) {
  const p = await openPage(clocked, target, {
    ...options,
    before: async (page) => {
      await page.clock.install({ time: START });
      await page.clock.pauseAt(START + 1000);
    },
  });
  await startEnded(p, 1);
  await p.page.clock.runFor(2900);
  assert.equal(p.apiCalls('GET', '/api/update').length, 0, 'not before 3000 ms');
  const asked = p.page.waitForRequest((request) => new URL(request.url()).pathname === '/api/update', {
    timeout: 60_000,
  });
  await p.page.clock.runFor(200);
  await asked;
  return p;
}

// Waits until the update check, already asked, has answered and the page had time to act on it.
async function settled(p) {
  await p.page.evaluate(() => fetch('/favicon.ico'));
  await p.page.waitForTimeout(300);
}

test('a newer version shows the banner 3 s after start; its button and "Più tardi"', async () => {
  const newer = await startSite();
  newer.answerLatest(200, { version: '0.6.0' });
  const target = await startServer({ env: { VIRETA_SITE_URL: newer.url } });
  const clocked = await startBrowser();
  try {
    let p = await pageAfterStart(clocked, target);
    const banner = p.page.locator('#update-banner');
    await banner.waitFor();
    assert.equal(await p.page.textContent('#update-banner-text'), BANNER);
    const pages = p.page.context().pages().length;
    await p.page.click('#update-download');
    assert.ok((await p.posted()).includes('open-download'));
    await p.page.waitForTimeout(200);
    assert.equal(p.page.context().pages().length, pages, 'inside the app the shell opens the page');
    await p.page.click('#update-later');
    assert.ok(await banner.isHidden());
    await p.page.reload();
    await startEnded(p, 2);
    assert.ok(await banner.isHidden());
    await p.page.clock.runFor(3100);
    await banner.waitFor();
    await p.page.close();

    // Outside the application the download page opens in a new browser page.
    p = await pageAfterStart(clocked, target, { inApp: false });
    await p.page.locator('#update-banner').waitFor();
    const opened = p.page.context().waitForEvent('page');
    await p.page.locator('#update-download').click();
    const download = await opened;
    await download.waitForLoadState();
    assert.equal(download.url(), `${newer.url}/scarica`);
    await download.close();
    await p.page.close();
  } finally {
    await clocked.close();
    await target.stop();
    await newer.close();
  }
});

test('no banner and no message when the version is the same, the site is down or answers badly', async () => {
  const flaky = await startSite();
  const target = await startServer({ env: { VIRETA_SITE_URL: flaky.url } });
  const down = await startServer();
  const clocked = await startBrowser();
  try {
    const quiet = async (server, script) => {
      script?.();
      const p = await pageAfterStart(clocked, server);
      await settled(p);
      assert.ok(await p.page.locator('#update-banner').isHidden());
      assert.equal(await p.page.locator('#toasts .toast').count(), 0);
      await p.page.close();
    };
    await quiet(server);
    await quiet(down);
    await quiet(target, () => flaky.answerLatest(500, { version: '0.6.0' }));
    await quiet(target, () => flaky.answerLatest(200, 'versione 0.6.0'));
    // The server asks the site again after a failure: a good answer now shows the banner.
    flaky.answerLatest(200, { version: '0.6.0' });
    const p = await pageAfterStart(clocked, target);
    await p.page.locator('#update-banner').waitFor();
    await p.page.close();
  } finally {
    await clocked.close();
    await target.stop();
    await down.stop();
    await flaky.close();
  }
});

// ---- the support form

async function openSupport(p) {
  await p.page.click('#support-open');
  await p.page.locator('#support-dialog[open]').waitFor();
}

test('opening the support form fills the e-mail from the studio card whenever the field is empty', async () => {
  await api(server, 'POST', '/api/settings', { settings: { email: 'studio@example.org' } });
  const p = await openPage(browser, server);
  await openSupport(p);
  const email = p.page.locator('#support-email');
  await p.page.waitForFunction(() => document.querySelector('#support-email').value !== '');
  assert.equal(await email.inputValue(), 'studio@example.org');
  await email.fill('');
  await p.page.click('#support-cancel');
  await openSupport(p);
  await p.page.waitForFunction(() => document.querySelector('#support-email').value !== '');
  assert.equal(await email.inputValue(), 'studio@example.org');
  await email.fill('altro@example.org');
  await p.page.click('#support-cancel');
  const asked = p.apiCalls('GET', '/api/studio').length;
  await openSupport(p);
  assert.equal(await email.inputValue(), 'altro@example.org');
  assert.equal(p.apiCalls('GET', '/api/studio').length, asked);
  await p.page.close();
});

test('an address typed while the studio card loads stays; a failing card leaves the field empty', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const p = await openPage(browser, server, {
    before: (page) =>
      page.route('**/api/studio', async (route) => {
        await held;
        await route.fulfill({ contentType: 'application/json', body: '{"email":"studio@example.org"}' });
      }),
  });
  await openSupport(p);
  await p.page.fill('#support-email', 'scritta@example.org');
  release();
  await waitUntil('GET /api/studio', () => p.apiCalls('GET', '/api/studio').length > 0);
  await p.page.waitForTimeout(300);
  assert.equal(await p.page.inputValue('#support-email'), 'scritta@example.org');
  await p.page.close();

  const failing = await openPage(browser, server, {
    before: (page) => page.route('**/api/studio', (route) => route.fulfill({ status: 500, body: '' })),
  });
  await openSupport(failing);
  await waitUntil('GET /api/studio', () => failing.apiCalls('GET', '/api/studio').length > 0);
  await failing.page.waitForTimeout(300);
  assert.equal(await failing.page.inputValue('#support-email'), '');
  assert.equal(await failing.page.locator('#toasts .toast').count(), 0);
  await failing.page.close();
});

test('"Invia" reaches the site with the message as typed, the log end, the language and this system', async () => {
  const log = 'x'.repeat(10_000) + 'y'.repeat(32_000);
  writeFileSync(path.join(server.data, 'ui.log'), log);
  site.answerSupport(200, { ok: true });
  const before = site.supportBodies().length;
  const p = await openPage(browser, server);
  await openSupport(p);
  await p.page.fill('#support-message', '  Non legge i numeri\n');
  await p.page.fill('#support-email', 'marta@example.org');
  await p.page.click('#support-send');
  await p.page.locator('.toast.ok', { hasText: 'Messaggio inviato. Ti rispondiamo per email.' }).waitFor();
  assert.ok(await p.page.locator('#support-dialog').evaluate((d) => !d.open));
  assert.equal(await p.page.inputValue('#support-message'), '');
  assert.deepEqual(lastPost(p, '/api/support'), {
    message: '  Non legge i numeri\n',
    email: 'marta@example.org',
    include_log: true,
    lang: 'it',
  });
  const received = site.supportBodies().slice(before);
  assert.equal(received.length, 1);
  assert.deepEqual(received[0], {
    email: 'marta@example.org',
    lang: 'it',
    log: 'y'.repeat(32_000),
    message: '  Non legge i numeri\n',
    os: `${os.platform()} ${os.machine()}`,
    version: '0.5.1',
  });

  // Unticked: no log.
  await openSupport(p);
  await p.page.fill('#support-message', 'Secondo messaggio');
  await p.page.uncheck('#support-log');
  await p.page.click('#support-send');
  await p.page.locator('.toast.ok').nth(1).waitFor();
  assert.equal(site.supportBodies().at(-1).log, '');
  await p.page.close();
});

test("the site's refusal shows in the dialog, translated; the text stays and Invia works again", async () => {
  const cases = [
    [429, { error: "Troppi messaggi in un'ora: riprova più tardi." }, 'Too many messages in one hour: try again later.'],
    [500, '', 'Message not sent: try again later.'],
    [200, 'not json', 'Message not sent: try again later.'],
    [400, { error: 'Some other words' }, 'Message not sent: try again later.'],
  ];
  const p = await openPage(english, server);
  for (const [status, body, shown] of cases) {
    site.answerSupport(status, body);
    await openSupport(p);
    await p.page.fill('#support-message', 'Help me');
    await p.page.click('#support-send');
    const line = p.page.locator('#support-error');
    await p.page.waitForFunction((text) => document.querySelector('#support-error').textContent === text, shown);
    assert.equal(await line.getAttribute('role'), 'alert');
    assert.ok(await p.page.locator('#support-dialog').evaluate((d) => d.open));
    assert.equal(await p.page.inputValue('#support-message'), 'Help me');
    assert.ok(await p.page.locator('#support-send').isEnabled());
    assert.equal(await p.page.locator('#toasts .toast').count(), 0);
    await p.page.click('#support-cancel');
  }
  // Opening again clears the error line; a good answer now goes through.
  site.answerSupport(200, { ok: true });
  await openSupport(p);
  assert.equal(await p.page.textContent('#support-error'), '');
  await p.page.click('#support-send');
  await p.page.locator('.toast.ok', { hasText: 'Message sent. We will reply by email.' }).waitFor();
  await p.page.close();
});

test('an empty message is refused by the form before anything is sent', async () => {
  const p = await openPage(browser, server);
  await openSupport(p);
  await p.page.fill('#support-message', '');
  await p.page.click('#support-send');
  await p.page.waitForTimeout(200);
  assert.equal(p.apiCalls('POST', '/api/support').length, 0);
  assert.ok(await p.page.locator('#support-dialog').evaluate((d) => d.open));
  await p.page.close();
});

test('the reading report\'s "Assistenza" opens the support form', async () => {
  const report = { reader: 'basic', counts: {}, online: 0, stopped: { kind: 'error', message: '' } };
  const p = await openPage(browser, server, { before: (page) => readingThatEnds(page, report) });
  await p.page.locator('#toasts .toast button.action', { hasText: 'Assistenza' }).click();
  await p.page.locator('#support-dialog[open]').waitFor();
  await p.page.close();
});
