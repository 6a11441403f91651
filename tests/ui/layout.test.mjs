// The page fits the window from a phone to a wide screen, in the languages with the longest
// texts: nothing reaches past the window or out of the card or tile holding it, the top bar's
// buttons sit side by side within its height, no text runs out of its box, and every field
// shows its whole placeholder.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openPage, photoName as file, startSession, stopSession } from './support/page.mjs';
import { describePhotos, eventWithPhotos, openEventTile, showAllPhotos } from './support/photos.mjs';

const SIZES = [
  { width: 360, height: 740 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];
const LANGUAGES = ['it', 'de'];
// Long enough to need more than one line on a narrow tile.
const EVENT = 'Trofeo delle Regioni Gran Premio di Primavera 2026';
const OTHERS = ['Misano 2026', 'Imola 2026'];
// Every bound of this file; a page that needs longer is broken.
const STEP_TIMEOUT = 15_000;

let session;
let manyCandidates;

before(async () => {
  session = await startSession({ photos: true });
  const { server, photos } = session;
  for (const name of OTHERS) await server.createEvent(name);
  const event = await eventWithPhotos(server, photos, EVENT, 3);
  manyCandidates = event.ids[file(1)];
  describePhotos(
    server,
    event,
    {
      [file(1)]: { reading: 'REVIEW_REQUIRED', review: ['1', '2', '3', '5', '56', '7', '7A', '9', 'V2'] },
      [file(2)]: { reading: 'CONFIRMED', confirmed: ['46'], name: 'Curva Biondetti, secondo giro' },
      [file(3)]: { reading: 'CONFIRMED', confirmed: ['93'], look: 'auto' },
    },
    {
      46: {
        name: 'Alessandro Bartolomeo Santamaria',
        team: 'Scuderia Motoclub Valle Seriana',
        rider_class: 'Supersport 600 Open',
      },
    },
  );
});

after(() => stopSession(session));

// Runs in the page: every fault of the layout as it is drawn now, one line each.
function layoutFaults() {
  const faults = [];
  const px = (value) => Math.round(value);
  const label = (element) => {
    const id = element.id ? `#${element.id}` : '';
    const classes = [...element.classList].map((name) => `.${name}`).join('');
    const text = (element.textContent || element.getAttribute('placeholder') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${element.tagName.toLowerCase()}${id}${classes} "${text}"`;
  };
  const visible = (element) =>
    element.checkVisibility({ visibilityProperty: true, opacityProperty: false }) && element.getClientRects().length > 0;
  const scrolls = (element) => /auto|scroll/.test(getComputedStyle(element).overflowX);
  // Text of its own, not a field's value, which scrolls inside the field by design.
  const holdsText = (element) =>
    !['INPUT', 'TEXTAREA', 'SELECT'].includes(element.tagName) &&
    [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
  const inside = (box, holder) =>
    box.left >= holder.left - 1 && box.right <= holder.right + 1 && box.top >= holder.top - 1 && box.bottom <= holder.bottom + 1;
  const scrolledWithin = (element, holder) => {
    for (let above = element.parentElement; above && above !== holder; above = above.parentElement) {
      if (scrolls(above)) return true;
    }
    return false;
  };

  const width = document.documentElement.clientWidth;
  const drawn = (element) =>
    !(element instanceof SVGElement) && !['SCRIPT', 'STYLE', 'TEMPLATE'].includes(element.tagName) && visible(element);
  const elements = [...document.body.querySelectorAll('*')].filter(drawn);
  for (const element of elements) {
    const box = element.getBoundingClientRect();
    if (box.width > 0 && (box.right > width + 1 || box.left < -1)) {
      faults.push(`${label(element)} reaches ${px(box.left)}..${px(box.right)} in a window ${width} wide`);
    }
    const holder = element.parentElement?.closest('.photo-card, .event-tile, .num-cell, .card');
    if (holder && box.width > 0 && !scrolledWithin(element, holder) && !inside(box, holder.getBoundingClientRect())) {
      faults.push(`${label(element)} runs out of ${label(holder)}`);
    }
    const cut = element.id !== 'event-name' && holdsText(element) && !scrolls(element);
    if (cut && element.scrollWidth > element.clientWidth + 1) {
      faults.push(`${label(element)} overflows: ${element.scrollWidth} px of text in ${element.clientWidth}`);
    }
  }

  const bar = document.querySelector('#topbar').getBoundingClientRect();
  const barHeight = 4 * parseFloat(getComputedStyle(document.documentElement).fontSize);
  if (Math.abs(bar.height - barHeight) > 1) faults.push(`the top bar is ${px(bar.height)} px high, not ${px(barHeight)}`);
  const buttons = [...document.querySelectorAll('#topbar button')].filter(visible);
  buttons.forEach((button, n) => {
    const box = button.getBoundingClientRect();
    if (!inside(box, bar)) faults.push(`${label(button)} is outside the top bar`);
    for (const other of buttons.slice(n + 1)) {
      const next = other.getBoundingClientRect();
      const across = Math.min(box.right, next.right) - Math.max(box.left, next.left);
      const down = Math.min(box.bottom, next.bottom) - Math.max(box.top, next.top);
      if (across > 0.5 && down > 0.5) faults.push(`${label(button)} overlaps ${label(other)}`);
    }
  });

  const ruler = document.createElement('canvas').getContext('2d');
  for (const field of elements.filter((element) => element.tagName === 'INPUT' && element.placeholder && !element.value)) {
    const style = getComputedStyle(field);
    ruler.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const text = ruler.measureText(field.placeholder).width;
    const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (text > room + 0.5) faults.push(`${label(field)}: its placeholder needs ${px(text)} px, the field has ${px(room)}`);
  }
  return faults;
}

// The screens in the order a user reaches them, each ready to be measured when its step ends.
const SCREENS = [
  ['home', async (page) => page.locator('#home-tiles .event-tile .tile-name', { hasText: EVENT }).waitFor()],
  [
    'grid',
    async (page, p) => {
      await openEventTile(p, EVENT);
      await showAllPhotos(p);
      await page.locator(`#photo-grid .photo-card[data-id="${manyCandidates}"]`).waitFor();
    },
  ],
  [
    'viewer',
    async (page) => {
      await page.click(`#photo-grid .photo-card[data-id="${manyCandidates}"] .thumb`);
      await page.locator('#lb-panel input').first().waitFor();
    },
  ],
  [
    'gallery',
    async (page) => {
      await page.click('#lb-close');
      await page.locator('#lightbox').waitFor({ state: 'hidden' });
      await page.locator('#steps .step-pill').nth(3).click();
      await page.locator('section[data-view="gallery"] .num-cell').first().waitFor();
    },
  ],
  [
    'settings',
    async (page) => {
      await page.click('#settings-open');
      await page.locator('section[data-view="settings"] #settings-form').waitFor();
    },
  ],
];

for (const lang of LANGUAGES) {
  for (const size of SIZES) {
    test(`every screen fits ${size.width}×${size.height} in ${lang}`, { timeout: 90_000 }, async () => {
      const p = await openPage(session.browser, session.server, { storage: { 'vireta.lang': lang } });
      const { page } = p;
      page.setDefaultTimeout(STEP_TIMEOUT);
      try {
        await page.setViewportSize(size);
        const faults = [];
        for (const [name, reach] of SCREENS) {
          await reach(page, p);
          // The fonts and the last redraw settle before measuring.
          await page.evaluate(() => document.fonts.ready.then(() => new Promise((done) => requestAnimationFrame(() => done()))));
          faults.push(...(await page.evaluate(layoutFaults)).map((fault) => `${name}: ${fault}`));
        }
        assert.deepEqual(faults, []);
        assert.deepEqual(p.errors, []);
      } finally {
        await page.close();
      }
    });
  }
}
