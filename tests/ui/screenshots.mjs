// Screenshots of the events home and the import screen in every page language, for checking
// by eye that no text is left untranslated. Not part of the test run:
//   VIRETA_BUILD_DIR=build node tests/ui/screenshots.mjs OUTDIR
import { mkdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { openPage, photoFolder, startBrowser, startServer, tempDir } from './support/page.mjs';

const LANGUAGES = ['it', 'en', 'de', 'fr', 'es', 'nl'];
const IMPORTED = 'Mugello 2026';
const EVENTS = [IMPORTED, 'Misano 2026', 'Imola 2026'];
const PHOTOS = 4;

function call(server, method, route, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const outgoing = http.request(new URL(route, server.address), {
      method,
      agent: false,
      headers: { 'X-Vireta-Token': server.token, ...(payload ? { 'content-type': 'application/json' } : {}) },
    });
    outgoing.on('response', (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () =>
        response.statusCode === 200 ? resolve(JSON.parse(text || '{}')) : reject(new Error(`${method} ${route}: ${response.statusCode} ${text}`)),
      );
    });
    outgoing.on('error', reject);
    outgoing.end(payload);
  });
}

async function importPhotos(server, eventId, folder) {
  await call(server, 'POST', '/api/import', { event_id: eventId, path: folder });
  const deadline = Date.now() + 60_000;
  while ((await call(server, 'GET', '/api/job')).running) {
    if (Date.now() > deadline) throw new Error('the import did not end within a minute');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

async function library(server, photos) {
  const ids = [];
  for (const name of EVENTS) ids.push(await server.createEvent(name));
  await importPhotos(server, ids[0], photoFolder(photos, 'mugello', PHOTOS));
}

// The home, then the import step of the event that holds photos, reached as a user would:
// its tile, then the first step of the event's step row.
async function shoot(browser, server, lang, outDir) {
  const p = await openPage(browser, server, { storage: { 'vireta.lang': lang } });
  const { page } = p;
  await page.waitForFunction(() => window.__posted.includes('log:started, view home'));
  await page.locator('#home-tiles .event-tile .tile-name', { hasText: IMPORTED }).waitFor();
  await page.screenshot({ path: path.join(outDir, `${lang}-home.png`), fullPage: true });

  await page.locator('#home-tiles .event-tile', { has: page.locator('.tile-name', { hasText: IMPORTED }) }).click();
  await page.locator('#steps .step-pill').first().waitFor();
  await page.locator('#steps .step-pill').first().click();
  await page.locator('section[data-view="import"]').waitFor();
  await page.screenshot({ path: path.join(outDir, `${lang}-import.png`), fullPage: true });
  if (p.errors.length) console.error(`${lang}: page errors: ${p.errors.map(String).join('; ')}`);
  await page.close();
}

async function main() {
  const outDir = path.resolve(process.argv[2] || 'screenshots');
  mkdirSync(outDir, { recursive: true });
  const photos = tempDir('photos');
  const server = await startServer();
  let browser;
  try {
    await library(server, photos);
    browser = await startBrowser();
    for (const lang of LANGUAGES) {
      await shoot(browser, server, lang, outDir);
      console.log(`${lang}: ${path.join(outDir, `${lang}-home.png`)} ${path.join(outDir, `${lang}-import.png`)}`);
    }
  } finally {
    await browser?.close();
    await server.stop();
    rmSync(photos, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
