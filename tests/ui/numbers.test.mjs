// The number-reading screen and the job follower: a real reading of race-number photos followed
// through the job bar to its report, the read-now dialog after an import, a refused start, the
// offline card, and the end message of every job kind from scripted job answers.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  buildDir,
  openPage,
  photoFolder,
  startBrowser,
  startServer,
  tempDir,
  tileOf,
  waitUntil,
  watchJobBar,
} from './support/page.mjs';
import { api, jobEnded } from './support/photos.mjs';

let site;
let server;
let offline;
let browser;
let photos;
// Two photos with readable race numbers: reading one takes seconds, more on a busy machine.
let plates;

// A loopback stand-in for the product site: the server's reachability check only opens a
// connection, so a listening socket makes the page "online".
function startSite() {
  const listener = net.createServer((socket) => socket.destroy());
  return new Promise((resolve) => listener.listen(0, '127.0.0.1', () => resolve(listener)));
}

before(async () => {
  site = await startSite();
  const siteUrl = `http://127.0.0.1:${site.address().port}`;
  server = await startServer({ env: { VIRETA_SITE_URL: siteUrl } });
  offline = await startServer({ env: { VIRETA_SITE_URL: siteUrl, VIRETA_FORCE_OFFLINE: '1' } });
  browser = await startBrowser();
  photos = tempDir('plates');
  plates = writePlates(['moto-000.jpg', 'running-000.jpg']);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await offline?.stop();
  site?.close();
  if (photos) rmSync(photos, { recursive: true, force: true });
});

// The fixture writer makes one photo of each kind it draws; these are the chosen ones.
function writePlates(chosen) {
  const folder = path.join(photos, 'plates');
  const writer = [buildDir, path.join(buildDir, 'tools')]
    .map((dir) => path.join(dir, 'vireta-fixtures'))
    .find(existsSync);
  execFileSync(writer, ['plates', folder, '--count', '1']);
  return chosen.map((name) => path.join(folder, name));
}

// A new event with these photos (files or folders) imported through the API.
async function eventWith(target, name, paths) {
  const id = await target.createEvent(name);
  await api(target, 'POST', '/api/import', { event_id: id, paths: [paths].flat() });
  await jobEnded(target);
  return id;
}

// Opens the event from the home; an event whose photos are not read yet opens on this screen.
async function openNumbers(p, name) {
  await tileOf(p, name).click();
  await p.page.locator('section[data-view="numbers"]').waitFor();
}

// The page's own requests, timed in the page as it makes them: seen from here, a loaded machine
// delivers request events late and bunched.
async function timedRequests(page) {
  await page.evaluate(() => {
    window.__requests = [];
    const fetchAsked = window.fetch;
    window.fetch = (path, options) => {
      const url = new URL(String(path), location.href);
      window.__requests.push({ at: Date.now(), path: url.pathname + url.search });
      return fetchAsked(path, options);
    };
  });
  return () => page.evaluate(() => window.__requests);
}

test('a reading started on the numbers screen is followed to its report', async () => {
  const id = await eventWith(server, 'Gara letta', plates);
  const total = (await api(server, 'GET', `/api/assets?event=${id}`)).assets.length;
  const p = await openPage(browser, server);
  await openNumbers(p, 'Gara letta');
  const requests = await timedRequests(p.page);

  // No model files here: online reading, and reading is a plain button.
  assert.equal(await p.page.textContent('#analyze'), `Leggi le ${total} foto nuove`);
  assert.equal(await p.page.getAttribute('#analyze', 'class'), 'big');
  assert.ok(await p.page.locator('#numbers-next').isHidden());
  assert.equal(await p.page.textContent('#reader-title'), 'Lettura online');
  assert.equal(
    await p.page.textContent('#reader-text'),
    'Con Internet le foto si leggono online. Per leggere anche senza connessione, scarica il lettore una volta (1,6 GB).',
  );
  assert.ok(await p.page.locator('#offline-card').isHidden());

  await watchJobBar(p.page);
  const started = Date.now();
  await p.page.click('#analyze');
  const message = p.page.locator('#toasts .toast', { hasText: 'Lettura di base, senza Internet finita' });
  await message.waitFor({ timeout: 600_000 });

  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/analyze')[0].body), { event_id: id, only_new: true });
  const bar = await p.page.evaluate(() => window.__jobbar);
  const shown = bar.filter((s) => s.shown && s.label);
  assert.ok(shown.length > 0, 'the bar showed');
  for (const s of shown) assert.equal(s.label, 'Lettura dei numeri in corso…');
  assert.ok(shown.some((s) => s.count), 'the bar counted the photos');
  for (const s of shown.filter((x) => x.count)) assert.match(s.count, new RegExp(`^\\d+ di ${total} foto$`));
  assert.equal(bar.at(-1).shown, false, 'the bar hides at the end');

  // While the job runs the photos reload at most every 2.5 s; the end reloads once more, after
  // the reader status.
  const ofRun = (await requests()).filter((r) => r.at >= started);
  const endModel = ofRun.findLastIndex((r) => r.path === '/api/model');
  assert.ok(endModel > 0, 'the reader status reloads at the end');
  const during = ofRun.slice(0, endModel).filter((r) => r.path === `/api/assets?event=${id}`);
  const polls = ofRun.slice(0, endModel).filter((r) => r.path === '/api/job');
  const span = polls.at(-1).at - polls[0].at;
  const most = 1 + Math.floor(span / 2500);
  assert.ok(during.length >= 1 && during.length <= most, `${during.length} reloads in ${span} ms`);
  // Unthrottled, the reloads would come with every poll, 0.6 s apart.
  for (let i = 1; i < during.length; i += 1) {
    assert.ok(during[i].at - during[i - 1].at >= 2000, 'reloads 2.5 s apart');
  }
  // A poll that still found the job running, asked more than 2.5 s after the first reload, is
  // followed by a reload.
  const late = polls.slice(0, -1).some((poll) => poll.at - during[0].at > 2500);
  if (late) assert.ok(during.length >= 2, 'photos reload during a long job');
  assert.equal(ofRun.slice(endModel).filter((r) => r.path === `/api/assets?event=${id}`).length, 1);

  const { report } = await jobEnded(server);
  assert.equal(report.reader, 'basic');
  const { CONFIRMED = 0, REVIEW_REQUIRED = 0, UNKNOWN = 0 } = report.counts;
  let text =
    `Lettura di base, senza Internet finita: ${CONFIRMED} confermate, ` +
    `${REVIEW_REQUIRED} da verificare, ${UNKNOWN} senza numero`;
  if (report.errors) text += `, ${report.errors} non lette`;
  assert.equal(await message.locator('> span').textContent(), text + '.');
  assert.ok(await message.evaluate((box) => box.classList.contains('ok')));
  assert.deepEqual(await message.locator('button.action').allTextContents(), REVIEW_REQUIRED ? ['Rivedi'] : []);

  // The screen after the reading: every photo read, the tiles count them, and the photos read
  // here that stayed in doubt are offered to the online re-read.
  assert.ok(await p.page.locator('#analyze').isHidden());
  assert.ok(await p.page.locator('#numbers-next').isVisible());
  await p.page.click('#numbers-more summary');
  const tiles = await p.page.locator('#status-tiles .status-tile strong').allTextContents();
  assert.deepEqual(tiles, [CONFIRMED, REVIEW_REQUIRED, UNKNOWN, 0].map(String));
  const pending = (await api(server, 'GET', `/api/assets?event=${id}`)).stats.cloud_pending;
  assert.equal(report.cloud_pending, pending);
  assert.equal(await p.page.locator('#doubt-card').isVisible(), pending > 0);
  if (pending > 0) {
    const doubt =
      pending === 1
        ? '1 foto letta su questo computer è rimasta in dubbio'
        : `${pending} foto lette su questo computer sono rimaste in dubbio`;
    assert.equal(await p.page.textContent('#doubt-text'), `${doubt}. Online Vireta ne riconosce molte di più.`);
    assert.equal(await p.page.textContent('#cloud'), `Rileggi online ${pending} foto`);
    assert.ok(await p.page.locator('#cloud-none').isHidden());
    const asked = p.page.waitForRequest((r) => r.url().endsWith('/api/cloud'));
    await p.page.click('#doubt-reread');
    const request = await asked;
    assert.deepEqual(JSON.parse(request.postData()), { event_id: id });
    await request.response();
    await jobEnded(server);
  }
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('the read-now dialog after an import starts the reading of the new photos', async () => {
  const id = await server.createEvent('Appena importata');
  const folder = photoFolder(photos, 'appena', 1);
  const p = await openPage(browser, server, { inApp: false });
  await tileOf(p, 'Appena importata').click();
  await p.page.locator('section[data-view="import"]').waitFor();
  await p.page.click('#dropzone summary');
  await p.page.fill('#folder-path', folder);
  await p.page.press('#folder-path', 'Enter');

  const prompt = p.page.locator('#import-prompt');
  await prompt.waitFor({ timeout: 60_000 });
  assert.equal(await prompt.locator('h2').textContent(), '1 foto importata in «Appena importata»');
  assert.equal(
    await prompt.locator('p').textContent(),
    "Vuoi che legga ora i numeri di gara? Con Internet li legge online; puoi continuare a usare l'app mentre lavora. " +
      'Per leggere anche senza connessione, scarica il lettore dalla pagina Leggi i numeri.',
  );
  assert.deepEqual(await prompt.locator('button').allTextContents(), ['Più tardi', 'Leggi i numeri ora']);
  assert.ok(await prompt.locator('button.primary').evaluate((button) => document.activeElement === button));

  await prompt.locator('button.primary').click();
  await p.page.locator('section[data-view="numbers"]').waitFor();
  const message = p.page.locator('#toasts .toast', { hasText: 'Lettura di base, senza Internet finita' });
  await message.waitFor({ timeout: 300_000 });
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/analyze')[0].body), { event_id: id, only_new: true });
  assert.ok(await p.page.locator('#numbers-next').isVisible());
  await p.page.close();
});

test('"Rileggi tutte" needs two presses; a start while another reading runs shows the server\'s sentence', async () => {
  const id = await eventWith(server, 'Gara occupata', plates);
  const p = await openPage(browser, server);
  await openNumbers(p, 'Gara occupata');
  await p.page.click('#numbers-more summary');

  await p.page.click('#reanalyze');
  assert.equal(await p.page.textContent('#reanalyze'), 'Conferma: rileggi tutte');
  assert.equal(p.apiCalls('POST', '/api/analyze').length, 0);

  await api(server, 'POST', '/api/analyze', { event_id: id, only_new: false });
  await p.page.click('#reanalyze');
  const refusal = 'Una lettura dei numeri è già in corso. Aspetta che finisca.';
  await p.page.locator('#toasts .toast.error', { hasText: refusal }).waitFor();
  assert.equal(await p.page.textContent('#reanalyze'), 'Rileggi tutte');
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/analyze')[0].body), { event_id: id, only_new: false });
  assert.ok((await api(server, 'GET', '/api/job')).running, 'the refusal came while the other reading ran');
  assert.ok(await p.page.locator('#jobbar').isHidden());
  assert.equal(p.apiCalls('GET', '/api/job').length, 1, 'only the start asked for the job; no follower');
  await jobEnded(server);
  await p.page.close();
});

test('an armed "Rileggi tutte" left alone returns to its label without reading', async () => {
  await eventWith(server, 'Gara ferma', photoFolder(photos, 'ferma', 1));
  const p = await openPage(browser, server);
  await openNumbers(p, 'Gara ferma');
  await p.page.click('#numbers-more summary');
  await p.page.click('#reanalyze');
  assert.equal(await p.page.textContent('#reanalyze'), 'Conferma: rileggi tutte');
  await p.page.waitForFunction(() => document.querySelector('#reanalyze').textContent === 'Rileggi tutte', null, {
    timeout: 7000,
  });
  assert.equal(p.apiCalls('POST', '/api/analyze').length, 0);
  await p.page.close();
});

test('offline: the card shows, the read-now dialog offers the hotspot', async () => {
  const folder = photoFolder(photos, 'senza-rete', 1);
  await offline.createEvent('Senza rete');
  const p = await openPage(browser, offline, { inApp: false });
  await tileOf(p, 'Senza rete').click();
  await p.page.locator('section[data-view="import"]').waitFor();
  await p.page.click('#dropzone summary');
  await p.page.fill('#folder-path', folder);
  await p.page.press('#folder-path', 'Enter');

  const prompt = p.page.locator('#import-prompt');
  await prompt.waitFor({ timeout: 60_000 });
  assert.equal(
    await prompt.locator('p').textContent(),
    "Sei senza Internet: li leggo su questo computer, con meno precisione. Con l'hotspot del telefono ne riconosco circa il doppio.",
  );
  const buttons = await prompt.locator('button').allTextContents();
  assert.deepEqual(buttons, ['Più tardi', "Usa l'hotspot", 'Leggi i numeri ora']);
  await prompt.locator('button', { hasText: 'Più tardi' }).click();

  await p.page.click('#steps .step-pill:nth-child(2)');
  const card = p.page.locator('#offline-card');
  await card.waitFor();
  assert.equal(await card.getAttribute('role'), 'status');
  assert.deepEqual(await card.locator('h2, p, button').allTextContents(), [
    'Sei senza Internet',
    "Con l'hotspot del telefono Vireta legge circa il doppio dei numeri.",
    "Come usare l'hotspot del telefono",
    'Controlla di nuovo',
  ]);
  assert.ok(p.apiCalls('GET', '/api/online').length >= 2, 'entering the screen checks the connection again');
  await p.page.close();
});

// ---- the end of every kind of job, from scripted answers of GET "/api/job"

// Routes GET "/api/job": the job runs for the first `runningFor` answers, or until `release()`
// when that is not given; the later answers give the ended job.
async function scriptedJob(page, running, ended, runningFor = Infinity) {
  let answered = 0;
  let released = false;
  await page.route('**/api/job', (route) => {
    answered += 1;
    const last = released || answered > runningFor;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(last ? ended : running) });
  });
  return {
    release() {
      released = true;
    },
  };
}

// A page whose start finds the job running, so the follower takes it up; without `runningFor`
// this waits until the follower shows its bar.
async function followScripted(target, running, ended, { runningFor, ...options } = {}) {
  let script;
  const p = await openPage(browser, target, {
    ...options,
    before: async (page) => {
      script = await scriptedJob(page, running, ended, runningFor);
    },
  });
  if (runningFor === undefined) await p.page.locator('#jobbar').waitFor();
  return { p, script };
}

const ran = (kind, done = 0, total = 0) => ({ running: true, kind, done, total, report: null, error: null });
const ended = (kind, report, error = null) => ({ running: false, kind, done: 0, total: 0, report, error });

test("the bar: photo counts, sizes for a download in the page's locale, an indeterminate meter", async () => {
  const download = ran('model', 5e8, 1552463168);
  const cases = [
    { job: ran('analyze', 3, 12), label: 'Lettura dei numeri in corso…', count: '3 di 12 foto', width: '25%' },
    {
      job: download,
      label: 'Download del lettore per leggere senza Internet in corso…',
      count: '0,5 GB di 1,6 GB, una volta sola',
    },
    {
      job: download,
      lang: 'en',
      label: 'Download of the offline reader in progress…',
      count: '0.5 GB of 1.6 GB, only once',
    },
    { job: ran('faces'), label: 'Ricerca delle persone in corso…', count: '', indeterminate: true },
    { job: ran('nuovo', 1, 0), label: 'Lavoro in corso…', count: '', indeterminate: true },
  ];
  for (const c of cases) {
    const storage = c.lang ? { 'vireta.lang': c.lang } : undefined;
    const { p, script } = await followScripted(server, c.job, ended(c.job.kind, {}), { storage });
    await p.page.locator('#job-label', { hasText: c.label }).waitFor();
    assert.equal(await p.page.textContent('#job-count'), c.count, c.label);
    const meter = p.page.locator('#job-meter');
    const indeterminate = await meter.evaluate((m) => m.classList.contains('indeterminate'));
    assert.equal(indeterminate, Boolean(c.indeterminate), c.label);
    const width = await meter.locator('div').evaluate((fill) => fill.style.width);
    if (c.indeterminate) assert.equal(width, '', c.label);
    else if (c.width) assert.equal(width, c.width, c.label);
    script.release();
    await p.page.locator('#jobbar').waitFor({ state: 'hidden' });
    // The language choice outlives the page in the browser's storage.
    if (c.lang) await p.page.evaluate(() => localStorage.removeItem('vireta.lang'));
    await p.page.close();
  }
});

test('a job that ended before the first poll shows its end at once; a job error is an error message', async () => {
  for (const [last, kind, text] of [
    [ended('quality', { measured: 40 }), 'ok', 'Controllo finito su 40 foto.'],
    [ended('analyze', null, 'Il lavoro si è interrotto.'), 'error', 'Il lavoro si è interrotto.'],
  ]) {
    // The start's answer says running; the follower's first poll finds the job ended.
    const { p } = await followScripted(server, ran(last.kind), last, { runningFor: 1 });
    await p.page.locator(`#toasts .toast.${kind}`, { hasText: text }).waitFor();
    assert.ok(await p.page.locator('#jobbar').isHidden());
    assert.equal(p.apiCalls('GET', '/api/job').length, 2);
    await p.page.close();
  }
});

const READING = 'Lettura online finita: 5 confermate, 0 da verificare, 1 senza numero.';
const FIVE_AND_ONE = { CONFIRMED: 5, UNKNOWN: 1 };
// The errors an export or a sidecar run ends with for photos whose files cannot be reached.
const GONE_1 = '/media/card/IMG_0001.jpg: file non raggiungibile';
const GONE_2 = '/media/card/IMG_0002.jpg: file non raggiungibile';

// Each end: the job kind, its report, then the messages shown in order: kind, text and button.
const ENDS = [
  ['analyze', { reader: 'cloud', counts: FIVE_AND_ONE, errors: 0, stopped: null }, [['ok', READING, null]]],
  [
    'analyze',
    { reader: 'basic', counts: { CONFIRMED: 2, REVIEW_REQUIRED: 3 }, errors: 2, stopped: null },
    [
      [
        'ok',
        'Lettura di base, senza Internet finita: 2 confermate, 3 da verificare, 0 senza numero, 2 non lette.',
        'Rivedi',
      ],
    ],
  ],
  [
    'analyze',
    { reader: 'mixed', counts: FIVE_AND_ONE, online: 4, stopped: { kind: 'offline', message: '' } },
    [
      [
        'info',
        'Lettura in parte online, in parte senza Internet finita: 5 confermate, 0 da verificare, 1 senza numero. ' +
          'La connessione si è interrotta: le altre foto sono state lette su questo computer.',
        'Guida hotspot',
      ],
    ],
  ],
  [
    'analyze',
    { reader: 'cloud', counts: FIVE_AND_ONE, online: 6, stopped: { kind: 'limit', message: '' } },
    [
      ['info', 'Quota online esaurita: le altre foto sono state lette su questo computer.', null],
      ['ok', READING, null],
    ],
  ],
  [
    'analyze',
    { reader: 'llm', counts: FIVE_AND_ONE, online: 0, stopped: { kind: 'error', message: 'Risposta interrotta: x' } },
    [
      [
        'info',
        'Lettura senza Internet finita: 5 confermate, 0 da verificare, 1 senza numero. ' +
          'La lettura online non ha funzionato: le foto sono state lette su questo computer. Risposta interrotta: x',
        'Assistenza',
      ],
    ],
  ],
  [
    'import',
    { assets_created: 0, files_seen: 4, skipped_paths: 3, read_errors: ['x'] },
    [['info', '0 foto nuove importate, 3 già presenti, alcuni file non letti.', null]],
  ],
  ['import', { assets_created: 0, files_seen: 0 }, [['info', 'Nessuna foto in questa cartella.', null]]],
  // A finished download starts the speed check by itself; its end follows.
  [
    'model',
    {},
    [
      ['ok', 'Lettore dei numeri pronto. Ora misuro quanto è veloce su questo computer.', null],
      ['ok', 'Questo computer legge anche senza Internet: circa 2 s a foto.', 'Leggi i numeri'],
    ],
    { path: '/api/model/check', ended: ended('check', { slow: false, seconds_per_photo: 2 }) },
  ],
  [
    'check',
    { slow: true, seconds_per_photo: 7.5 },
    [
      [
        'info',
        'Senza Internet questo computer legge piano: circa 7.5 s a foto. Con la connessione le foto si leggono online.',
        'Leggi i numeri',
      ],
    ],
  ],
  [
    'check',
    { slow: false, seconds_per_photo: 2 },
    [['ok', 'Questo computer legge anche senza Internet: circa 2 s a foto.', 'Leggi i numeri']],
  ],
  ['faces', { people_photos: 1 }, [['ok', '1 foto con persone trovata.', null]]],
  ['faces', { people_photos: 12 }, [['ok', '12 foto con persone trovate.', null]]],
  ['faces', { people_photos: 0 }, []],
  // Photos whose files cannot be reached, one and more, after the face scan, an export and the sidecars.
  [
    'faces',
    { people_photos: 0, unreachable: 1 },
    [['info', '1 foto lasciata per la prossima ricerca perché i suoi file non sono raggiungibili.', null]],
  ],
  [
    'faces',
    { people_photos: 1, unreachable: 3 },
    [
      [
        'info',
        '1 foto con persone trovata. 3 foto lasciate per la prossima ricerca perché i loro file non sono raggiungibili.',
        null,
      ],
    ],
  ],
  [
    'export',
    { copied: 2, destination: '/tmp/Consegna', already: 0, errors: [GONE_1], unreachable: 1 },
    [['error', '2 file esportati in /tmp/Consegna, 1 foto lasciata fuori perché i suoi file non sono raggiungibili.', null]],
  ],
  [
    'export',
    { copied: 0, destination: '/tmp/Consegna', already: 0, errors: ['Foto non trovata.', GONE_1, GONE_2], unreachable: 2 },
    [
      [
        'error',
        '0 file esportati in /tmp/Consegna, 2 foto lasciate fuori perché i loro file non sono raggiungibili, ' +
          '1 non riusciti: Foto non trovata..',
        null,
      ],
    ],
  ],
  [
    'xmp',
    { written: 3, skipped: 0, errors: [GONE_1], unreachable: 1 },
    [['error', '3 file .xmp scritti, 1 foto senza .xmp perché i suoi file non sono raggiungibili.', null]],
  ],
  [
    'xmp',
    { written: 0, skipped: 0, errors: [GONE_1, GONE_2], unreachable: 2 },
    [['error', '0 file .xmp scritti, 2 foto senza .xmp perché i loro file non sono raggiungibili.', null]],
  ],
  ['quality', { measured: 3 }, [['ok', 'Controllo finito su 3 foto.', null]]],
  ['cloud', { done: 1, failed: 0 }, [['ok', 'Rilettura online: 1 foto riletta.', null]]],
  [
    'cloud',
    { done: 4, failed: 2 },
    [['error', 'Rilettura online: 4 foto rilette, 2 non riuscite (le riprova la prossima volta).', null]],
  ],
  [
    'export',
    { copied: 10, destination: '/tmp/Consegna', already: 2, errors: ['Foto non trovata.', 'altro'] },
    [['error', '10 file esportati in /tmp/Consegna, 2 già presenti, 2 non riusciti: Foto non trovata..', null]],
  ],
  [
    'export',
    { copied: 3, destination: '/tmp/Consegna', already: 0, errors: [] },
    [['ok', '3 file esportati in /tmp/Consegna.', null]],
  ],
  [
    'xmp',
    { written: 8, skipped: 1, errors: ['Foto non trovata.'] },
    [
      [
        'error',
        "8 file .xmp scritti, 1 lasciati com'erano (creati da un altro programma), 1 non riusciti: Foto non trovata..",
        null,
      ],
    ],
  ],
];

test('the end message of each job kind', async () => {
  for (const [kind, report, messages, next] of ENDS) {
    const { p, script } = await followScripted(server, ran(kind), ended(kind, report));
    // The scripted face scan found nothing left to scan: a real answer would start a real scan
    // of the open event, whose end the script would again answer with this report.
    await p.page.route('**/api/people?*', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ people: [], pending: 0 }) }),
    );
    if (next) {
      await p.page.route('**' + next.path, async (route) => {
        await p.page.route('**/api/job', (job) =>
          job.fulfill({ contentType: 'application/json', body: JSON.stringify(next.ended) }),
        );
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify(ran(next.ended.kind)) });
      });
    }
    script.release();
    await p.page.locator('#jobbar').waitFor({ state: 'hidden' });
    const boxes = p.page.locator('#toasts .toast');
    if (messages.length) await boxes.nth(messages.length - 1).waitFor();
    await p.page.waitForTimeout(300);
    const shown = await boxes.evaluateAll((all) =>
      all.map((box) => [
        ['ok', 'info', 'error'].find((k) => box.classList.contains(k)),
        box.querySelector('span').textContent,
        box.querySelector('button.action')?.textContent ?? null,
      ]),
    );
    assert.deepEqual(shown, messages, `${kind} ${JSON.stringify(report)}`);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  }
});

test('the end messages\' buttons: "Rivedi" opens the photos to check, "Leggi i numeri" this screen', async () => {
  await eventWith(server, 'Da rivedere dopo', photoFolder(photos, 'rivedere', 1));
  const review = { reader: 'basic', counts: { CONFIRMED: 1, REVIEW_REQUIRED: 2 }, stopped: null };
  let { p, script } = await followScripted(server, ran('analyze'), ended('analyze', review));
  await openNumbers(p, 'Da rivedere dopo');
  script.release();
  await p.page.locator('#toasts .toast button.action', { hasText: 'Rivedi' }).click();
  await p.page.locator('#back', { hasText: '← Torna a Leggi i numeri' }).waitFor();
  assert.equal(await p.page.locator('#steps .step-pill.now .step-label').textContent(), 'Controlla');
  await p.page.close();

  ({ p, script } = await followScripted(server, ran('check'), ended('check', { slow: false, seconds_per_photo: 3 })));
  script.release();
  await p.page.locator('#toasts .toast button.action', { hasText: 'Leggi i numeri' }).click();
  await p.page.locator('section[data-view="numbers"]').waitFor();
  await p.page.close();
});

test('a reading that lost the connection checks it again, and the offline card shows', async () => {
  await eventWith(offline, 'Rete persa', photoFolder(photos, 'rete-persa', 1));
  const report = { reader: 'mixed', counts: {}, online: 2, stopped: { kind: 'offline', message: '' } };
  const { p, script } = await followScripted(offline, ran('analyze'), ended('analyze', report));
  await openNumbers(p, 'Rete persa');
  await p.page.locator('#offline-card').waitFor();
  const checks = p.apiCalls('GET', '/api/online').length;
  script.release();
  await p.page.locator('#toasts .toast button.action', { hasText: 'Guida hotspot' }).waitFor();
  await waitUntil('GET /api/online after the stop', () => p.apiCalls('GET', '/api/online').length > checks);
  assert.ok(await p.page.locator('#offline-card').isVisible());
  await p.page.close();
});

test('the reader card and the reading button follow the model status', async () => {
  const cases = [
    [
      { ready: true, engine: true },
      'Lettore senza Internet pronto',
      'Con Internet le foto si leggono online. Senza connessione le legge questo computer, con meno precisione.',
      'ok',
      'primary big',
    ],
    [
      { ready: true, engine: false },
      'Lettore senza Internet incompleto',
      "Il modello c'è ma il motore che lo esegue manca: reinstalla Vireta.",
      'warn',
      'primary big',
    ],
    [
      { ready: false, engine: true },
      'Lettura online',
      'Con Internet le foto si leggono online. Per leggere anche senza connessione, scarica il lettore una volta (1,6 GB).',
      'warn',
      'big',
    ],
  ];
  await eventWith(server, 'Lettore', photoFolder(photos, 'lettore', 1));
  for (const [model, title, text, dot, reading] of cases) {
    const body = JSON.stringify({ ...model, bytes: 1552463168, check: null });
    const p = await openPage(browser, server, {
      before: (page) => page.route('**/api/model', (route) => route.fulfill({ contentType: 'application/json', body })),
    });
    await openNumbers(p, 'Lettore');
    assert.equal(await p.page.textContent('#reader-title'), title);
    assert.equal(await p.page.textContent('#reader-text'), text);
    assert.equal(await p.page.getAttribute('#reader-dot', 'class'), dot);
    assert.equal(await p.page.getAttribute('#analyze', 'class'), reading);
    await p.page.close();
  }
});
