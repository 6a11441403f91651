// How long the page takes to draw the events home with 200 events, the import screen, the
// settings page and the hotspot guide's busiest step, in headless Chromium against the
// development server: the drawing itself and the layout it causes, median of repeated draws.
// Each line: figure, target, ratio; the settings and guide lines also their ratio to the home.
//   VIRETA_BUILD_DIR=build node bench/page/draw.mjs
import { openPage, startBrowser, startServer } from '../../tests/ui/support/page.mjs';

const EVENTS = 200;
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
} finally {
  await browser.close();
  await server.stop();
}
