// The photo grid with 5,000 photos in headless Chromium against the development server: how
// many thumbnails opening it loads (the visible ones and a margin, not all), how long the first
// draw takes, and how long each refresh of a running job takes, from the photo list's arrival
// to the grid laid out again, while photos change between polls. Each line: figure, target, ratio.
//   VIRETA_BUILD_DIR=build node bench/page/grid.mjs
import { rmSync } from 'node:fs';

import { openPage, startBrowser, startServer, tempDir } from '../../tests/ui/support/page.mjs';
import { addClones, eventWithPhotos, openEventTile, q, showAllPhotos, sql } from '../../tests/ui/support/photos.mjs';

const PHOTOS = 5000;
const IMPORTED = 24;
const REFRESHES = 6;
const CHANGED_PER_SECOND = 40;
const TARGET_MS = 100;

const NOW = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

// A reading's progress: a few more photos get a review candidate each second.
function progressSql(eventId, round) {
  return `INSERT OR IGNORE INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at)
  SELECT lower(hex(randomblob(16))), id, event_id, 'R${round}', 'R${round}', 'ocr', 'review', ${NOW}
  FROM assets WHERE event_id = ${q(eventId)} ORDER BY random() LIMIT ${CHANGED_PER_SECOND};
`;
}

// From each photo list's arrival to the end of the task that redraws with it, layout included.
const WATCH_REFRESHES = `
  window.__refreshes = [];
  const text = Response.prototype.text;
  Response.prototype.text = async function () {
    const body = await text.call(this);
    if (new URL(this.url).pathname === '/api/assets') {
      const start = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        void document.body.offsetHeight;
        window.__refreshes.push(performance.now() - start);
      };
      channel.port2.postMessage(null);
    }
    return body;
  };
`;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const server = await startServer();
const browser = await startBrowser();
const photos = tempDir('bench-photos');
let timer;
try {
  const event = await eventWithPhotos(server, photos, 'Cinquemila', IMPORTED);
  addClones(server, event, PHOTOS - IMPORTED, { numbers: 250 });

  const thumbs = new Set();
  const p = await openPage(browser, server, { inApp: false });
  p.page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/thumbs/')) thumbs.add(url.pathname);
  });
  await openEventTile(p, 'Cinquemila');
  const opened = Date.now();
  await showAllPhotos(p);
  await p.page.locator('#photo-grid .photo-card').first().waitFor();
  const drawn = Date.now() - opened;
  await p.page.waitForLoadState('networkidle');
  const cards = await p.page.$$eval('#photo-grid .photo-card', (all) => ({
    inPage: all.length,
    visible: all.filter((card) => {
      const box = card.getBoundingClientRect();
      return box.bottom > 0 && box.top < innerHeight;
    }).length,
  }));
  console.log(
    `page_grid_${PHOTOS}_thumbs_loaded count=${thumbs.size} visible=${cards.visible} cards_in_page=${cards.inPage} ` +
      `photos=${PHOTOS} ratio=${(thumbs.size / PHOTOS).toFixed(3)}`,
  );
  console.log(`page_grid_${PHOTOS}_open ms=${drawn} (from «Tutte le foto e ricerca» to the first cards drawn)`);

  // Scrolling to the middle loads the thumbnails there, and still not the others.
  await p.page.evaluate(() => {
    const main = document.querySelector('#main');
    main.scrollTop = main.scrollHeight / 2;
  });
  await p.page.waitForTimeout(300);
  await p.page.waitForLoadState('networkidle');
  console.log(`page_grid_${PHOTOS}_thumbs_after_scroll count=${thumbs.size} photos=${PHOTOS} ratio=${(thumbs.size / PHOTOS).toFixed(3)}`);
  await p.page.close();

  // A job that runs for the whole measurement: the follower reloads the photos every 2.5 s.
  let running = true;
  let round = 0;
  timer = setInterval(() => sql(server, progressSql(event.eventId, (round += 1))), 1000);
  const followed = await openPage(browser, server, {
    inApp: false,
    before: async (page) => {
      await page.addInitScript(WATCH_REFRESHES);
      await page.route('**/api/job', (route) =>
        route.fulfill({ json: running ? { running: true, kind: 'analyze', done: 1, total: PHOTOS } : { running: false } }),
      );
    },
  });
  await openEventTile(followed, 'Cinquemila');
  await showAllPhotos(followed);
  await followed.page.locator('#photo-grid .photo-card').first().waitFor();
  const before = await followed.page.evaluate(() => window.__refreshes.length);
  await followed.page.waitForFunction((wanted) => window.__refreshes.length >= wanted, before + REFRESHES, { timeout: 60_000 });
  running = false;
  const times = (await followed.page.evaluate(() => window.__refreshes)).slice(before, before + REFRESHES);
  const ms = median(times);
  console.log(
    `page_grid_${PHOTOS}_job_refresh median_ms=${ms.toFixed(1)} max_ms=${Math.max(...times).toFixed(1)} ` +
      `target_ms=${TARGET_MS} ratio=${(ms / TARGET_MS).toFixed(2)}`,
  );
  await followed.page.close();
} finally {
  clearInterval(timer);
  await browser.close();
  await server.stop();
  rmSync(photos, { recursive: true, force: true });
}
