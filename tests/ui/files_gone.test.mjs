// A reading and a quality check of photos whose files are gone (a card taken out, a folder moved)
// after they were read and measured: the development server, with a stand-in for the OCR program,
// leaves them as they were, and the English and German pages say so in their language.
import assert from 'node:assert/strict';
import { renameSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ocrStandIn, openPage, startBrowser, startServer, tempDir, tileOf } from './support/page.mjs';
import { api, eventWithPhotos, jobEnded, rows } from './support/photos.mjs';

let program;
let server;
let photos;
const browsers = {};

before(async () => {
  // It finds no word in any image.
  program = ocrStandIn(
    'if [ "$1" = stdin ]; then cat > /dev/null; fi\n' +
      "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n'",
  );
  server = await startServer({ env: { PATH: `${program}:${process.env.PATH}` } });
  photos = tempDir('photos');
  const { eventId } = await eventWithPhotos(server, photos, 'Gara', 2);
  await api(server, 'POST', '/api/analyze', { event_id: eventId });
  assert.equal((await jobEnded(server)).error, null);
  await api(server, 'POST', '/api/quality', { event_id: eventId });
  assert.equal((await jobEnded(server)).error, null);
  renameSync(path.join(photos, 'Gara'), path.join(photos, 'Gara taken out'));
  browsers.en = await startBrowser({ locale: 'en-GB' });
  browsers.de = await startBrowser({ locale: 'de-DE' });
});

after(async () => {
  await browsers.en?.close();
  await browsers.de?.close();
  await server?.stop();
  for (const folder of [program, photos]) if (folder) rmSync(folder, { recursive: true, force: true });
});

const SHOWN = {
  en:
    'Reading basic, offline finished: 0 confirmed, 0 to verify, 0 with no number, ' +
    '2 left as they were because their files cannot be reached.',
  de:
    'Lesen beendet (einfach, ohne Internet): 0 bestätigt, 0 zu überprüfen, 0 ohne Nummer, ' +
    '2 unverändert gelassen, weil ihre Dateien nicht erreichbar sind.',
};

// The end message of the job that `start` begins on the event, on a page in the language.
async function endMessage(lang, start) {
  const p = await openPage(browsers[lang], server);
  await tileOf(p, 'Gara').click();
  await start(p.page);
  const message = p.page.locator('#toasts .toast > span');
  await message.waitFor({ timeout: 60_000 });
  const text = await message.textContent();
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
