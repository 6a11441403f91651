// A reading, a quality check, an export, the keyword sidecars and a face scan of photos whose files
// are gone (a card taken out, a folder moved) after they were read, measured and numbered: the
// development server, with a stand-in for the OCR program and stand-in face models, leaves them as
// they were or out, and the English and German pages say so in their language.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, renameSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  buildDir,
  ocrStandIn,
  openPage,
  photoName,
  startBrowser,
  startServer,
  tempDir,
  tileOf,
  waitUntil,
} from './support/page.mjs';
import { addClones, api, describePeople, describePhotos, eventWithPhotos, jobEnded, rows } from './support/photos.mjs';

let program;
let server;
let photos;
let out;
const browsers = {};

before(async () => {
  // It finds no word in any image.
  program = ocrStandIn(
    'if [ "$1" = stdin ]; then cat > /dev/null; fi\n' +
      "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n'",
  );
  server = await startServer({ env: { PATH: `${program}:${process.env.PATH}` } });
  photos = tempDir('photos');
  out = tempDir('out');
  const event = await eventWithPhotos(server, photos, 'Gara', 2);
  const { eventId } = event;
  await api(server, 'POST', '/api/analyze', { event_id: eventId });
  assert.equal((await jobEnded(server)).error, null);
  await api(server, 'POST', '/api/quality', { event_id: eventId });
  assert.equal((await jobEnded(server)).error, null);
  // Numbers confirmed after the reading, not typed: typed ones would keep the photos from the new reading.
  describePhotos(server, event, { [photoName(1)]: { confirmed: ['7'] }, [photoName(2)]: { confirmed: ['12'] } });
  // The face models come after the reading, which would have searched the photos for faces.
  execFileSync(path.join(buildDir, 'vireta-fixtures'), ['face-models', path.join(server.data, 'models')]);
  renameSync(path.join(photos, 'Gara'), path.join(photos, 'Gara taken out'));
  browsers.en = await startBrowser({ locale: 'en-GB' });
  browsers.de = await startBrowser({ locale: 'de-DE' });
  // The page takes a second of a core to load: on a loaded machine, longer than the 30 s Playwright waits.
  for (const browser of Object.values(browsers)) browser.context.setDefaultNavigationTimeout(120_000);
});

after(async () => {
  await browsers.en?.close();
  await browsers.de?.close();
  await server?.stop();
  for (const folder of [program, photos, out]) if (folder) rmSync(folder, { recursive: true, force: true });
});

const SHOWN = {
  en:
    'Reading basic, offline finished: 0 confirmed, 0 to verify, 0 with no number, ' +
    '2 left as they were because their files cannot be reached.',
  de:
    'Lesen beendet (einfach, ohne Internet): 0 bestätigt, 0 zu überprüfen, 0 ohne Nummer, ' +
    '2 unverändert gelassen, weil ihre Dateien nicht erreichbar sind.',
};

// The end message of the job that `start` begins on the event, on a page in the language;
// `shown`, when given, looks at the page once the message is there.
async function endMessage(lang, start, shown = async () => {}) {
  const p = await openPage(browsers[lang], server);
  await tileOf(p, 'Gara').click();
  await start(p.page);
  const message = p.page.locator('#toasts .toast > span');
  await message.waitFor({ timeout: 60_000 });
  const text = await message.textContent();
  await shown(p);
  assert.deepEqual(p.errors, []);
  await p.page.close();
  return text;
}

test("photos whose files are gone keep their reading, and the page says so in its language", async () => {
  const readings = () => rows(server, 'SELECT asset_id, status FROM recognition_results ORDER BY rowid');
  const before = readings();
  assert.equal(before.length, 2);
  for (const lang of ['en', 'de']) {
    const shown = await endMessage(lang, async (page) => {
      // A read event opens on its photos; its second step reads the numbers.
      await page.locator('#steps .step-pill').nth(1).click();
      await page.locator('section[data-view="numbers"]').waitFor();
      // Reading them all again lies under "more", and asks for a confirmation.
      await page.click('#numbers-more summary');
      await page.click('#reanalyze');
      await page.click('#reanalyze');
    });
    assert.equal(shown, SHOWN[lang]);
    assert.equal((await jobEnded(server)).report.unreachable, 2);
  }
  assert.deepEqual(readings(), before);
});

const CHECKED = {
  en: 'Check finished on 0 photos, 2 left as they were because their files cannot be reached.',
  de: 'Prüfung von 0 Fotos abgeschlossen, 2 unverändert gelassen, weil ihre Dateien nicht erreichbar sind.',
};

test('photos whose files are gone keep their measurement, and the page says so in its language', async () => {
  const measures = () => rows(server, 'SELECT id, quality_json FROM assets ORDER BY id');
  const before = measures();
  assert.equal(before.filter((photo) => photo.quality_json !== null).length, 2);
  for (const lang of ['en', 'de']) {
    const shown = await endMessage(lang, async (page) => {
      await page.click('#more-btn');
      await page.click('#more-menu [data-more="cleanup"]');
      await page.click('#cleanup-check');
    });
    assert.equal(shown, CHECKED[lang]);
    assert.equal((await jobEnded(server)).report.unreachable, 2);
  }
  assert.deepEqual(measures(), before);
});

// The last errors of an export's or a sidecar run's report: the photos it left out, by their files
// where they were.
const leftOut = () => [1, 2].map((n) => `${path.join(photos, 'Gara', photoName(n))}: file non raggiungibile`);

const EXPORTED = {
  en: (folder) => `0 files exported to ${folder}, 2 photos left out because their files cannot be reached.`,
  de: (folder) => `0 Dateien nach ${folder} exportiert, 2 Fotos ausgelassen, weil ihre Dateien nicht erreichbar sind.`,
};

test('photos whose files are gone are left out of an export, and the page says so in its language', async () => {
  for (const lang of ['en', 'de']) {
    const shown = await endMessage(lang, async (page) => {
      await page.click('#more-btn');
      await page.click('#more-menu [data-more="export"]');
      await page.fill('#export-path', out);
      await page.click('#export-form button[type="submit"]');
    });
    assert.equal(shown, EXPORTED[lang](out));
    const { report } = await jobEnded(server);
    assert.equal(report.unreachable, 2);
    assert.deepEqual(report.errors.toSorted(), leftOut());
  }
  assert.deepEqual(readdirSync(out), []);
});

const WRITTEN = {
  en: '0 .xmp files written, 2 photos without .xmp because their files cannot be reached.',
  de: '0 .xmp-Dateien geschrieben, 2 Fotos ohne .xmp, weil ihre Dateien nicht erreichbar sind.',
};

test('photos whose files are gone get no keyword sidecar, and the page says so in its language', async () => {
  for (const lang of ['en', 'de']) {
    const shown = await endMessage(lang, async (page) => {
      await page.click('#more-btn');
      await page.click('#more-menu [data-more="export"]');
      await page.click('#xmp-run');
    });
    assert.equal(shown, WRITTEN[lang]);
    const { report } = await jobEnded(server);
    assert.equal(report.unreachable, 2);
    assert.deepEqual(report.errors.toSorted(), leftOut());
  }
  // No sidecar made the moved folder again where it was.
  assert.equal(existsSync(path.join(photos, 'Gara')), false);
});

const SEARCHED = {
  en: '2 photos left for the next search because their files cannot be reached.',
  de: '2 Fotos für die nächste Suche zurückgestellt, weil ihre Dateien nicht erreichbar sind.',
};

test('photos whose files are gone wait for the next face search, and the page says so in its language', async () => {
  const searched = () => rows(server, 'SELECT id, faces_scanned FROM assets ORDER BY id');
  const before = searched();
  assert.deepEqual(before.map((photo) => photo.faces_scanned), [0, 0]);
  for (const lang of ['en', 'de']) {
    let reloaded;
    const shown = await endMessage(
      lang,
      async (page) => {
        // The tab's load, then the one the scan's end makes.
        let answers = 0;
        reloaded = new Promise((resolve) => {
          page.on('response', (response) => {
            if (new URL(response.url()).pathname === '/api/people' && ++answers === 2) resolve(response);
          });
        });
        // The gallery's people tab searches the photos never searched for faces.
        await page.locator('#steps .step-pill').nth(3).click();
        await page.click('#gallery-tabs [data-tab="people"]');
      },
      async (p) => {
        // The photos the scan left still wait: the load its end makes must not start it again,
        // and again. That load asks for the scan as soon as it has the answer, before the next
        // frame is drawn.
        await (await reloaded).finished();
        await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
        assert.equal(p.apiCalls('POST', '/api/faces/scan').length, 1);
      },
    );
    assert.equal(shown, SEARCHED[lang]);
    assert.equal((await jobEnded(server)).report.unreachable, 2);
  }
  assert.deepEqual(searched(), before);
});

// People found on an event's photos, and two more photos whose files are gone, which no face scan
// can finish. Every edit in the people tab reloads the people: a reload that started a scan would
// hold the job slot and say again, after each edit, that the photos were left for the next search.
test('photos whose files are gone: drawing the people tab starts one face scan, a link or a merge none', async () => {
  const event = await eventWithPhotos(server, photos, 'Squadra', 4);
  const id = (n) => event.ids[photoName(n)];
  // The number on the first person's photos makes a suggestion to answer.
  describePhotos(server, event, { [photoName(1)]: { confirmed: ['07'] }, [photoName(2)]: { confirmed: ['07'] } });
  describePeople(server, event.eventId, [
    { id: 'q1', photos: [id(1), id(2)] },
    { id: 'q2', photos: [id(3), id(4)] },
  ]);
  addClones(server, event, 2);
  assert.equal((await api(server, 'GET', '/api/people?event=' + event.eventId)).pending, 2);

  const p = await openPage(browsers.en, server);
  let loaded = 0;
  p.page.on('requestfinished', (request) => {
    if (new URL(request.url()).pathname === '/api/people') loaded += 1;
  });
  // Every message the page shows, however soon it goes.
  await p.page.evaluate(() => {
    window.__said = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const box of change.addedNodes) window.__said.push(box.querySelector('span').textContent);
      }
    }).observe(document.querySelector('#toasts'), { childList: true });
  });
  const scans = () => p.apiCalls('POST', '/api/faces/scan').length;
  const tile = (person) => p.page.locator(`#people-list .num-cell[data-person="${person}"]`);

  await tileOf(p, 'Squadra').click();
  await p.page.locator('#steps .step-pill').nth(3).click();
  await p.page.click('#gallery-tabs [data-tab="people"]');
  await p.page.locator('#toasts .toast', { hasText: SEARCHED.en }).waitFor({ timeout: 60_000 });
  // The tab's load, then the one the scan's end makes: the edits below each start a load of their own.
  await waitUntil('the load after the scan', () => loaded === 2);
  await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  assert.equal(scans(), 1);

  // A reload asks for its scan before it draws the people, so once the edit shows, any is counted.
  await tile('q1').locator('.person-ask button', { hasText: 'Yes' }).click();
  await tile('q1').locator('.person-ask').waitFor({ state: 'detached' });
  assert.equal(scans(), 1, 'a scan after the link');
  await tile('q2').locator('.face-cover').dragTo(tile('q1').locator('.num-meta'));
  await tile('q2').waitFor({ state: 'detached' });
  assert.equal(scans(), 1, 'a scan after the merge');
  assert.ok(loaded >= 4);
  assert.deepEqual(rows(server, `SELECT id, grouping_key FROM people WHERE event_id = '${event.eventId}'`), [
    { id: 'q1', grouping_key: '07' },
  ]);

  const said = await p.page.evaluate(() => window.__said.slice());
  assert.deepEqual(said.filter((text) => text === SEARCHED.en), [SEARCHED.en], said.join(' | '));
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

const BY_NUMBER = {
  en: (folder) => `1 file exported to ${folder}.`,
  de: (folder) => `1 Datei nach ${folder} exportiert.`,
};

// An export by number looks up only the photos it exports: those of other numbers, whose files are
// gone, are neither named nor counted, and the page ends without an error.
test('an export by number says nothing of the photos of other numbers whose files are gone', async () => {
  const gara = path.join(photos, 'Gara');
  const away = tempDir('away');
  renameSync(path.join(photos, 'Gara taken out'), gara);
  renameSync(path.join(gara, photoName(2)), path.join(away, photoName(2)));
  try {
    for (const lang of ['en', 'de']) {
      const folder = path.join(out, `number ${lang}`);
      let failed;
      const shown = await endMessage(
        lang,
        async (page) => {
          await page.click('#more-btn');
          await page.click('#more-menu [data-more="export"]');
          await page.fill('#export-path', folder);
          await page.fill('#export-numbers', '7');
          await page.click('#export-form button[type="submit"]');
        },
        async (p) => {
          failed = await p.page.locator('#toasts .toast.error').count();
        },
      );
      assert.equal(shown, BY_NUMBER[lang](folder));
      assert.equal(failed, 0);
      const { report } = await jobEnded(server);
      assert.equal(report.copied, 1);
      assert.deepEqual(report.errors, []);
      assert.equal(report.unreachable, undefined);
      assert.deepEqual(readdirSync(folder), ['Rider_7']);
    }
  } finally {
    renameSync(path.join(away, photoName(2)), path.join(gara, photoName(2)));
    renameSync(gara, path.join(photos, 'Gara taken out'));
    rmSync(away, { recursive: true, force: true });
  }
});
