// The page's start: the frame's own requests in order with the token, its log lines to the
// shell, the language chosen at load, failures at start, and the page outside the app.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadEngine } from './support/engine.mjs';
import { openPage, startBrowser, startSession, stopSession } from './support/page.mjs';

let server;
let browser;

before(async () => {
  ({ server, browser } = await startSession());
});

after(() => stopSession({ server, browser }));

const apiRequests = (p) => p.requests.filter((r) => r.path.startsWith('/api/'));

// Waits (5 s at most) until the page has asked for that path.
async function asked(p, path) {
  for (let i = 0; i < 100 && !apiRequests(p).some((r) => r.path === path); i += 1) await p.page.waitForTimeout(50);
}

test('the start sequence makes its requests in order, each with the run token, and logs its lines', async () => {
  const first = await server.createEvent('Gara di apertura');
  const p = await openPage(browser, server);
  await p.waitForPosted('log:started, view home');
  // The shares are asked last, without waiting for the answer.
  await asked(p, '/api/gallery');

  assert.match(server.token, /^[0-9a-f]{32}$/);
  const calls = apiRequests(p);
  assert.deepEqual(
    calls.map((r) => `${r.method} ${r.path}`),
    [
      'GET /api/rider',
      'GET /api/settings',
      'GET /api/model',
      'GET /api/online',
      'GET /api/events',
      `GET /api/assets?event=${first}`,
      `GET /api/review?event=${first}`,
      'GET /api/events',
      'GET /api/job',
      'GET /api/gallery',
    ],
  );
  for (const call of calls) assert.equal(call.token, server.token, call.path);

  const posted = await p.posted();
  assert.match(posted[0], /^log:boot Mozilla\//);
  assert.deepEqual(posted.slice(1), ['lang:it', 'log:script ready', 'log:started, view home']);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('with the rider lock active only the lock status and the rider screen are asked', async () => {
  const p = await openPage(browser, server, {
    waitForHome: false,
    before: (page) =>
      page.route('**/api/rider', (route) =>
        route.fulfill({ contentType: 'application/json', body: '{"active":true,"event_id":"e1"}' }),
      ),
  });
  await p.waitForPosted('log:script ready');
  await asked(p, '/api/assets?event=rider&number=');
  await p.page.waitForTimeout(400);
  assert.deepEqual(
    apiRequests(p).map((r) => r.path),
    ['/api/rider', '/api/studio', '/api/events', '/api/assets?event=rider&number='],
  );
  assert.equal(await p.page.isHidden('#app'), true);
  assert.ok((await p.posted()).includes('fullscreen-on'));
  assert.ok(!(await p.posted()).some((text) => text.startsWith('log:started')));
  await p.page.close();
});

test('a failing start is logged, shown, and leaves the home screen', async () => {
  const p = await openPage(browser, server, {
    before: (page) => page.route('**/api/settings', (route) => route.fulfill({ status: 500, body: '' })),
  });
  await p.waitForPosted('log:start failed 500 Richiesta non riuscita.');
  const box = p.page.locator('#toasts .toast.error');
  await assert.doesNotReject(box.waitFor());
  assert.equal(await box.getAttribute('role'), 'alert');
  assert.equal(await box.locator('span').textContent(), 'Richiesta non riuscita.');
  assert.ok(await p.page.locator('section[data-view="home"]').isVisible());
  await p.page.close();
});

test('an error answer shows the server text translated; a server that cannot be reached is logged', async () => {
  const english = await startBrowser({ locale: 'en-US' });
  try {
    const refused = await openPage(english, server, {
      before: (page) =>
        page.route('**/api/events', (route) =>
          route.fulfill({ status: 403, contentType: 'application/json', body: '{"error":"richiesta rifiutata: ricarica la pagina"}' }),
        ),
    });
    const expected = loadEngine({ languages: ['en'] }).translate('richiesta rifiutata: ricarica la pagina');
    await refused.waitForPosted(`log:start failed 403 ${expected}`);
    assert.equal(await refused.page.locator('#toasts .toast.error span').first().textContent(), expected);

    const gone = await openPage(english, server, {
      before: (page) => page.route('**/api/job', (route) => route.abort()),
    });
    await gone.page.waitForFunction(() => window.__posted.some((text) => text.startsWith('log:fetch failed /api/job ')));
    const unreachable = loadEngine({ languages: ['en'] }).translate("Vireta non risponde. Chiudi e riapri l'app.");
    assert.ok((await gone.posted()).includes(`log:start failed 0 ${unreachable}`));
  } finally {
    await english.close();
  }
});

test('the language: the system language, a stored choice over it, an unknown stored code ignored', async () => {
  const cases = [
    { locale: 'en-US', storage: undefined, lang: 'en', label: 'Vireta: back to events' },
    { locale: 'it-IT', storage: { 'vireta.lang': 'de' }, lang: 'de', label: 'Vireta: zurück zu den Veranstaltungen' },
    { locale: 'fr-FR', storage: { 'vireta.lang': 'pt' }, lang: 'fr', label: 'Vireta : retour aux événements' },
    { locale: 'pt-BR', storage: undefined, lang: 'en', label: 'Vireta: back to events' },
  ];
  for (const { locale, storage, lang, label } of cases) {
    const local = await startBrowser({ locale });
    try {
      const p = await openPage(local, server, { storage });
      await p.waitForPosted('log:started, view home');
      assert.equal(await p.page.getAttribute('html', 'lang'), lang, locale);
      assert.ok((await p.posted()).includes(`lang:${lang}`));
      assert.equal(await p.page.getAttribute('#top-logo', 'aria-label'), label);
    } finally {
      await local.close();
    }
  }
});

test('outside the app the page works without the bridge', async () => {
  const id = await server.createEvent("Fuori dall'app");
  const p = await openPage(browser, server, { inApp: false });
  assert.equal(await p.page.evaluate(() => 'ipc' in window), false);
  await p.page.locator(`#home-tiles [data-drop-event="${id}"]`).click();
  await p.page.locator('section[data-view="import"]').waitFor();
  assert.equal(await p.page.locator('#pick-folder').isHidden(), true);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});
