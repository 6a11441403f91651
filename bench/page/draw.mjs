// How long the page takes to draw the events home with 200 events, the import screen, the
// settings page and the hotspot guide's busiest step, in headless Chromium against the
// development server: the drawing itself and the layout it causes, median of repeated draws.
// Then the gallery's two tabs drawn again as a job poll redraws them (500 riders, 500 people;
// choosing the tab runs the same drawing), against the home drawn again with 500 events.
// Each line: figure, target, ratio; the settings, guide and gallery lines also their ratio to a home.
//   VIRETA_BUILD_DIR=build node bench/page/draw.mjs
import { rmSync } from 'node:fs';

import { openPage, startBrowser, startServer, tempDir } from '../../tests/ui/support/page.mjs';
import { addClones, describePeople, eventWithPhotos, listing } from '../../tests/ui/support/photos.mjs';

const EVENTS = 200;
const MORE_EVENTS = 500;
const GALLERY_SIZE = 500;
const ROUNDS = 25;
const TARGET_MS = 100;

// Clicks the element and forces layout in the same task: the synchronous part of the draw.
async function timedClicks(page, selector) {
  const times = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    times.push(
      await page.evaluate((wanted) => {
        const start = performance.now();
        document.querySelector(wanted).click();
        void document.body.offsetHeight;
        return performance.now() - start;
      }, selector),
    );
    // Let the reload that opening a screen starts finish before the next round.
    await page.waitForTimeout(150);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

// An event of GALLERY_SIZE numbers, one photo each, and GALLERY_SIZE people on two photos each.
async function galleryEvent(server, photos) {
  const event = await eventWithPhotos(server, photos, 'Galleria', 1);
  addClones(server, event, 2 * GALLERY_SIZE, { numbers: GALLERY_SIZE });
  const ids = (await listing(server, event.eventId)).assets.map((asset) => asset.id);
  const people = [];
  for (let i = 0; i < GALLERY_SIZE; i += 1) {
    people.push({ id: `person-${String(i).padStart(4, '0')}`, name: i % 2 ? `Persona ${i}` : null, photos: [ids[2 * i], ids[2 * i + 1]] });
  }
  describePeople(server, event.eventId, people);
  return event;
}

function report(name, ms, home) {
  const homeRatio = home ? ` home_ratio=${(ms / home).toFixed(2)}` : '';
  console.log(`${name} median_ms=${ms.toFixed(1)} target_ms=${TARGET_MS} ratio=${(ms / TARGET_MS).toFixed(2)}${homeRatio}`);
  return ms;
}

const server = await startServer();
const browser = await startBrowser();
try {
  for (let i = 0; i < EVENTS; i += 1) await server.createEvent(`Gara ${i + 1}`, i % 2 ? 'running' : 'moto');
  const p = await openPage(browser, server, { inApp: false });
  await p.page.locator('#home-tiles > *').nth(EVENTS).waitFor();
  const home = report(`page_home_draw_${EVENTS}_events`, await timedClicks(p.page, '#top-logo'));

  await p.page.locator('#home-tiles .event-tile:not(.new-tile)').first().click();
  await p.page.locator('section[data-view="import"]').waitFor();
  report('page_import_draw', await timedClicks(p.page, '#steps .step-pill'));

  // Settings and the guide's busiest drawing (the phone's home screen): each against the home.
  report('page_settings_draw', await timedClicks(p.page, '#settings-open'), home);
  await p.page.evaluate(() => document.querySelector('#hotspot-dialog').showModal());
  await p.page.click('#hs-next');
  report('page_hotspot_draw', await timedClicks(p.page, '[data-phone="iphone"]'), home);
  await p.page.close();

  // The gallery's tabs, against the home of MORE_EVENTS events drawn in this same run.
  const photos = tempDir('bench-photos');
  try {
    await galleryEvent(server, photos);
    for (let i = EVENTS + 1; i < MORE_EVENTS; i += 1) await server.createEvent(`Gara ${i + 1}`, i % 2 ? 'running' : 'moto');
    const g = await openPage(browser, server, { inApp: false });
    await g.page.locator('#home-tiles > *').nth(MORE_EVENTS).waitFor();
    const bigHome = report(`page_home_draw_${MORE_EVENTS}_events`, await timedClicks(g.page, '#top-logo'));
    await g.page.locator('#home-tiles .event-tile', { hasText: 'Galleria' }).click();
    await g.page.locator('#steps .step-pill').nth(3).click();
    await g.page.locator('#rider-list .num-cell').nth(GALLERY_SIZE - 1).waitFor();
    report('gallery_riders', await timedClicks(g.page, '#gallery-tabs [data-tab="riders"]'), bigHome);
    await g.page.click('#gallery-tabs [data-tab="people"]');
    await g.page.locator('#people-list .num-cell').nth(GALLERY_SIZE - 1).waitFor();
    report('gallery_people', await timedClicks(g.page, '#gallery-tabs [data-tab="people"]'), bigHome);
  } finally {
    rmSync(photos, { recursive: true, force: true });
  }
} finally {
  await browser.close();
  await server.stop();
}
