// A reading that the OCR program ends, against the development server with a stand-in for the
// program: the job's error reaches an English and a German page in their language, the program's
// own words as it wrote them.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ocrStandIn, openPage, startBrowser, startServer, tempDir, tileOf } from './support/page.mjs';
import { eventWithPhotos, jobEnded } from './support/photos.mjs';

let program;
let server;
let photos;
const browsers = {};

before(async () => {
  // Any run but the version's ends as the file "ending" beside the stand-in says.
  program = ocrStandIn('. "$(dirname "$0")/ending"');
  server = await startServer({ env: { PATH: `${program}:${process.env.PATH}` } });
  photos = tempDir('photos');
  await eventWithPhotos(server, photos, 'Gara', 1);
  browsers.en = await startBrowser({ locale: 'en-GB' });
  browsers.de = await startBrowser({ locale: 'de-DE' });
});

after(async () => {
  await browsers.en?.close();
  await browsers.de?.close();
  await server?.stop();
  for (const folder of [program, photos]) if (folder) rmSync(folder, { recursive: true, force: true });
});

// How each run of the program ends, and the job's error then shown on each page.
const ENDINGS = [
  {
    ending: "printf 'Error opening data file /none/ita.traineddata\\nCould not initialize tesseract.\\n' >&2; exit 1",
    en:
      'Tesseract did not read the image. No number was assigned. ' +
      'Error opening data file /none/ita.traineddata Could not initialize tesseract. (exit status 1)',
    de:
      'Tesseract hat das Bild nicht gelesen. Es wurde keine Nummer zugewiesen. ' +
      'Error opening data file /none/ita.traineddata Could not initialize tesseract. (Exit-Status 1)',
  },
  {
    ending: "echo 'Segmentation fault (core dumped)' >&2; kill -SEGV $$",
    en: 'Tesseract did not read the image. No number was assigned. Segmentation fault (core dumped) (signal SIGSEGV)',
    de:
      'Tesseract hat das Bild nicht gelesen. Es wurde keine Nummer zugewiesen. ' +
      'Segmentation fault (core dumped) (Signal SIGSEGV)',
  },
  {
    ending: 'kill -KILL $$',
    en: 'Tesseract was stopped by the signal SIGKILL.',
    de: 'Tesseract wurde durch das Signal SIGKILL beendet.',
  },
];

test("a reading that the OCR program ends shows its error in the page's language", async () => {
  for (const { ending, ...shown } of ENDINGS) {
    writeFileSync(path.join(program, 'ending'), ending + '\n');
    for (const lang of ['en', 'de']) {
      const p = await openPage(browsers[lang], server);
      await tileOf(p, 'Gara').click();
      await p.page.locator('section[data-view="numbers"]').waitFor();
      await p.page.click('#analyze');
      const message = p.page.locator('#toasts .toast.error > span');
      await message.waitFor({ timeout: 60_000 });
      const text = await message.textContent();
      assert.equal(text, shown[lang], `${lang}: ${ending}`);
      assert.doesNotMatch(text, /stato di uscita|segnale/);
      assert.deepEqual(p.errors, []);
      await p.page.close();
      // The program fails its check before any photo is read: the next reading finds it unread.
      assert.equal((await jobEnded(server)).report, null);
    }
  }
});
