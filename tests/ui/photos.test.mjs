// The photo grid on real imported photos: the "to check" mode, tabs and their counts, the number
// search, chips, badges by status, sorting, selection with hiding and numbers, renaming with
// names that look like markup, and reordering by dragging that survives a reload.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { afterTwoFrames, openPage, photoName as file, startSession, stopSession } from './support/page.mjs';
import {
  addClones,
  cardOf,
  describePhotos,
  eventWithPhotos,
  gridNames,
  listing,
  openEventTile,
  rows,
  showAllPhotos,
  waitToast,
} from './support/photos.mjs';

let server;
let browser;
let photos;
let grid;

const files = (...ns) => ns.map(file);
// The grid shows display names where the fixture gives them.
const NAMED = { 5: 'Curva 10', 6: 'Curva 2' };
const labels = (...ns) => ns.map((n) => NAMED[n] || file(n));

before(async () => {
  ({ server, browser, photos } = await startSession({ photos: true }));
  // One photo of each kind; 9 is hidden, 4 is a pack shot, 8 has the improvement.
  grid = await eventWithPhotos(server, photos, 'Griglia', 9);
  describePhotos(
    server,
    grid,
    {
      [file(1)]: { reading: 'CONFIRMED', confirmed: ['7'], sharpness: 0.2 },
      [file(2)]: { reading: 'CONFIRMED', confirmed: ['07'], sharpness: 0.9 },
      [file(3)]: { reading: 'REVIEW_REQUIRED', review: ['007'] },
      [file(4)]: { reading: 'REVIEW_REQUIRED', review: ['46', '93'], scene: 'pack' },
      [file(5)]: { reading: 'UNKNOWN', name: 'Curva 10' },
      [file(6)]: { reading: 'PROCESSING_ERROR', name: 'Curva 2' },
      [file(8)]: { reading: 'CONFIRMED', confirmed: ['12A'], look: 'auto' },
      [file(9)]: { reading: 'CONFIRMED', confirmed: ['7'], hidden: true },
    },
    { 7: { name: 'Rossi', team: 'Ducati', rider_class: 'SBK' } },
  );
});

after(() => stopSession({ server, browser, photos }));

async function gridPage(name = 'Griglia', options) {
  const p = await openPage(browser, server, options);
  await openEventTile(p, name);
  await showAllPhotos(p);
  return p;
}

const tabs = (p) =>
  p.page.$$eval('#photo-tabs .tab', (buttons) =>
    buttons.map((b) => [b.firstElementChild.textContent, b.lastElementChild.textContent, b.getAttribute('aria-pressed')]),
  );

async function pressTab(p, label) {
  await p.page.locator('#photo-tabs .tab', { has: p.page.locator(`span:text-is("${label}")`) }).click();
}

test('the "to check" mode shows only the photos to decide; the full mode everything', async () => {
  const checked = await eventWithPhotos(server, photos, 'Da controllare', 4);
  describePhotos(server, checked, {
    [file(1)]: { reading: 'REVIEW_REQUIRED', review: ['5', '8'] },
    [file(2)]: { reading: 'UNKNOWN' },
    [file(3)]: { reading: 'REVIEW_REQUIRED', review: ['11'] },
    [file(4)]: { reading: 'CONFIRMED', confirmed: ['3'] },
  });
  const p = await openPage(browser, server);
  // Every photo is read and two need a decision: opening the event lands on the grid.
  await openEventTile(p, 'Da controllare');
  await p.page.locator('section[data-view="photos"]').waitFor();
  const { page } = p;
  assert.equal(await page.textContent('#photos-title'), '2 foto da controllare');
  assert.equal(
    await page.textContent('#photos-lead'),
    'Conferma il numero e vai avanti. Le altre foto sono già a posto. 1 foto senza numero: le trovi in «Altro».',
  );
  assert.ok(await page.locator('#photo-toolbar').isHidden());
  assert.ok(await page.locator('#number-chips').isHidden());
  assert.ok(await page.locator('#photos-next').isVisible());
  assert.deepEqual(await gridNames(p), files(1, 3));

  await showAllPhotos(p);
  assert.equal(await page.textContent('#photos-title'), 'Tutte le foto');
  assert.ok(await page.locator('#photos-next').isHidden());
  assert.deepEqual(await gridNames(p), files(1, 2, 3, 4));
  // No unreadable photo: no tab for them.
  assert.deepEqual(
    (await tabs(p)).map(([label]) => label),
    ['Tutte', 'Confermate', 'Da verificare', 'Senza numero', 'Da leggere', 'Nascoste'],
  );

  // "Avanti: galleria →" belongs to the narrow mode; the step button brings it back.
  await page.locator('#steps .step-pill', { hasText: 'Controlla' }).click();
  assert.equal(await page.textContent('#photos-title'), '2 foto da controllare');
  assert.deepEqual(await gridNames(p), files(1, 3));
  await page.close();
});

test('tabs count the visible photos by status and filter the grid', async () => {
  const p = await gridPage();
  assert.deepEqual(await tabs(p), [
    ['Tutte', '8', 'true'],
    ['Confermate', '3', 'false'],
    ['Da verificare', '2', 'false'],
    ['Senza numero', '1', 'false'],
    ['Da leggere', '1', 'false'],
    ['Non leggibili', '1', 'false'],
    ['Nascoste', '1', 'false'],
  ]);
  const shown = {
    Tutte: labels(1, 2, 3, 4, 5, 6, 7, 8),
    Confermate: files(1, 2, 8),
    'Da verificare': files(3, 4),
    'Senza numero': ['Curva 10'],
    'Da leggere': files(7),
    'Non leggibili': ['Curva 2'],
    Nascoste: files(9),
  };
  for (const [label, names] of Object.entries(shown)) {
    await pressTab(p, label);
    assert.deepEqual(await gridNames(p), names, label);
    assert.equal((await tabs(p)).find(([l]) => l === label)[2], 'true');
  }
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('the number search ignores a hash, case and leading zeros, and keeps the field as typed', async () => {
  const p = await gridPage();
  const { page } = p;
  const cases = [
    ['#07', files(1, 2, 3)],
    ['007', files(1, 2, 3)],
    ['7', files(1, 2, 3)],
    ['12a', files(8)],
    ['  #93 ', files(4)],
    ['46', files(4)],
    ['5', []],
  ];
  for (const [typed, names] of cases) {
    await page.fill('#photo-search', typed);
    assert.deepEqual(await gridNames(p), names, typed);
    // The redraw of every keystroke leaves the field alone.
    assert.equal(await page.inputValue('#photo-search'), typed);
    assert.ok(await page.$eval('#photo-search', (field) => field === document.activeElement));
  }
  await page.locator('#photo-grid .grid-empty', { hasText: 'Nessuna foto con questo filtro.' }).waitFor();
  await page.fill('#photo-search', '');
  assert.equal((await gridNames(p)).length, 8);
  await page.close();
});

test('number chips search a number and clear it on the second press; scene chips toggle', async () => {
  const p = await gridPage();
  const { page } = p;
  const chips = () =>
    page.$$eval('#number-chips .filter-chip', (buttons) => buttons.map((b) => [b.textContent, b.getAttribute('aria-pressed'), b.title]));
  const seen = await chips();
  assert.deepEqual(seen[0], ['Tutti', 'true', '']);
  assert.ok((await page.textContent('#number-chips')).startsWith('Tutti#'));
  // One chip per number group: the rider's name after the number; hidden photos do not count.
  assert.deepEqual(
    seen.slice(1).sort(),
    [
      ['#071', 'false', '1 foto'],
      ['#12A1', 'false', '1 foto'],
      ['#7 Rossi1', 'false', '1 foto'],
    ],
  );
  const seven = page.locator('#number-chips .filter-chip', { hasText: 'Rossi' });
  await seven.click();
  assert.equal(await page.inputValue('#photo-search'), '7');
  assert.equal(await seven.getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#number-chips .filter-chip', { hasText: 'Tutti' }).getAttribute('aria-pressed'), 'false');
  assert.deepEqual(await gridNames(p), files(1, 2, 3));
  await seven.click();
  assert.equal(await page.inputValue('#photo-search'), '');
  assert.equal((await gridNames(p)).length, 8);

  // Only the scenes present get a chip.
  const scenes = () =>
    page.$$eval('#scene-chips .filter-chip', (buttons) => buttons.map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
  assert.deepEqual(await scenes(), [
    ['In gara7', 'false'],
    ['In gruppo1', 'false'],
  ]);
  await page.locator('#scene-chips .filter-chip', { hasText: 'In gruppo' }).click();
  assert.deepEqual(await gridNames(p), files(4));
  await page.locator('#scene-chips .filter-chip', { hasText: 'In gruppo' }).click();
  assert.equal((await gridNames(p)).length, 8);
  await page.close();
});

test('badges show numbers with riders, the status with candidates, the look and hiding', async () => {
  const p = await gridPage();
  const badges = (file) =>
    cardOf(p, grid.ids[file]).locator('.badges .chip').evaluateAll((chips) => chips.map((c) => [c.textContent, c.className]));
  const expected = {
    [file(1)]: [
      ['#7 Rossi', 'chip plate'],
      ['Ducati · SBK', 'chip extra'],
    ],
    [file(2)]: [['#07', 'chip plate']],
    [file(3)]: [['Da verificare ?007', 'chip status warn']],
    [file(4)]: [['Da verificare ?46 ?93', 'chip status warn']],
    [file(5)]: [['Senza numero', 'chip status danger']],
    [file(6)]: [['Non leggibile', 'chip status danger']],
    [file(7)]: [['Da leggere', 'chip status ']],
    [file(8)]: [
      ['#12A', 'chip plate'],
      ['Migliorata', 'chip look'],
    ],
  };
  for (const [name, chips] of Object.entries(expected)) assert.deepEqual(await badges(name), chips, name);

  // The card's fields: numbers joined, candidates as the placeholder.
  const field = (file) => cardOf(p, grid.ids[file]).locator('.numbers-field');
  assert.equal(await field(file(1)).inputValue(), '7');
  assert.equal(await field(file(4)).inputValue(), '');
  assert.equal(await field(file(4)).getAttribute('placeholder'), '46, 93');
  assert.equal(await field(file(7)).getAttribute('placeholder'), 'Numero');
  assert.equal(await field(file(4)).getAttribute('aria-label'), `Numeri di ${file(4)}`);
  assert.equal(await cardOf(p, grid.ids[file(5)]).locator('.name').getAttribute('title'), file(5));

  await pressTab(p, 'Nascoste');
  const hidden = cardOf(p, grid.ids[file(9)]);
  assert.deepEqual(await badges(file(9)), [
    ['#7 Rossi', 'chip plate'],
    ['Ducati · SBK', 'chip extra'],
    ['Nascosta', 'chip'],
  ]);
  const look = await hidden.locator('img').evaluate((img) => [getComputedStyle(img).opacity, getComputedStyle(img).filter]);
  assert.deepEqual(look, ['0.35', 'grayscale(0.7)']);
  await p.page.close();
});

test('sorting by name compares numbers by value, by sharpness puts the sharpest first', async () => {
  const p = await gridPage();
  const { page } = p;
  assert.equal((await page.locator('#photo-grid .photo-card[draggable="true"]').count()), 8);
  await page.selectOption('#photo-sort', 'name');
  assert.deepEqual((await gridNames(p)).slice(0, 3), ['Curva 2', 'Curva 10', file(1)]);
  assert.equal(await page.locator('#photo-grid .photo-card[draggable="true"]').count(), 0);
  assert.equal(await page.textContent('#photo-hint'), '');
  await page.selectOption('#photo-sort', 'sharp');
  assert.deepEqual((await gridNames(p)).slice(0, 3), files(2, 1, 3));
  await page.selectOption('#photo-sort', 'manual');
  assert.equal(await page.textContent('#photo-hint'), "Trascina una foto per cambiare l'ordine in cui la vedono i piloti.");
  // A search, a scene or another tab also stop dragging.
  for (const narrow of [() => page.fill('#photo-search', '7'), () => pressTab(p, 'Confermate')]) {
    await narrow();
    assert.equal(await page.locator('#photo-grid .photo-card[draggable="true"]').count(), 0);
    assert.equal(await page.textContent('#photo-hint'), '');
    await page.fill('#photo-search', '');
    await pressTab(p, 'Tutte');
  }
  await page.close();
});

test('dragging a card before another saves the whole order, hidden photos included', async () => {
  const ordered = await eventWithPhotos(server, photos, 'Ordine', 5);
  describePhotos(server, ordered, { [file(5)]: { hidden: true } });
  const p = await gridPage('Ordine');
  const { page } = p;
  assert.deepEqual(await gridNames(p), files(1, 2, 3, 4));

  // Onto itself: nothing moves, nothing is sent.
  await cardOf(p, ordered.ids[file(2)]).dragTo(cardOf(p, ordered.ids[file(2)]), {
    sourcePosition: { x: 30, y: 30 },
    targetPosition: { x: 60, y: 110 },
  });
  assert.deepEqual(await gridNames(p), files(1, 2, 3, 4));
  assert.equal(p.apiCalls('POST', '/api/photos/order').length, 0);

  await cardOf(p, ordered.ids[file(4)]).dragTo(cardOf(p, ordered.ids[file(1)]));
  assert.deepEqual(await gridNames(p), files(4, 1, 2, 3));
  await waitToast(p, 'ok', "Ordine salvato: i piloti vedranno le foto in quest'ordine.");
  const [sent] = p.apiCalls('POST', '/api/photos/order');
  assert.deepEqual(JSON.parse(sent.body), {
    event_id: ordered.eventId,
    asset_ids: files(4, 1, 2, 3, 5).map((name) => ordered.ids[name]),
  });
  assert.equal(await page.locator('#photo-grid .dragging, #photo-grid .drop-before').count(), 0);
  await page.close();

  const again = await gridPage('Ordine');
  assert.deepEqual(await gridNames(again), files(4, 1, 2, 3));
  await again.page.close();
});

test('renaming shows any name as text and an empty name brings the file name back', async () => {
  const renamed = await eventWithPhotos(server, photos, 'Nomi', 2);
  const p = await gridPage('Nomi');
  const { page } = p;
  const card = cardOf(p, renamed.ids[file(2)]);
  const evil = '<img src=x onerror="alert(1)"> & <b>Curva</b>';

  // Sent unchanged, the form still gives way to the name.
  await cardOf(p, renamed.ids[file(1)]).getByRole('button', { name: `Rinomina ${file(1)}` }).click();
  await cardOf(p, renamed.ids[file(1)]).locator('.rename-form button').click();
  await waitToast(p, 'ok', 'Torna il nome del file.');
  await cardOf(p, renamed.ids[file(1)]).locator('.name-line').waitFor();

  await card.getByRole('button', { name: `Rinomina ${file(2)}` }).click();
  const field = card.locator('.rename-form input');
  assert.ok(await field.evaluate((input) => input === document.activeElement));
  assert.equal(await field.getAttribute('placeholder'), file(2));
  assert.equal(await field.getAttribute('aria-label'), 'Nuovo nome');
  await field.fill(evil);
  await card.locator('.rename-form button').click();
  await waitToast(p, 'ok', 'Foto rinominata.');
  assert.equal(await card.locator('.name').textContent(), evil);
  assert.equal(await card.locator('.thumb').getAttribute('aria-label'), `Apri ${evil}`);
  assert.equal(await page.locator('img[src="x"], #photo-grid b').count(), 0);
  assert.equal((await listing(server, renamed.eventId)).assets[1].display_name, evil);

  await card.getByRole('button', { name: `Rinomina ${evil}` }).click();
  assert.equal(await card.locator('.rename-form input').inputValue(), evil);
  await card.locator('.rename-form input').fill('   ');
  await card.locator('.rename-form button').click();
  await waitToast(p, 'ok', 'Torna il nome del file.');
  assert.equal(await card.locator('.name').textContent(), file(2));
  assert.deepEqual(p.alerts, []);
  assert.deepEqual(p.errors, []);
  await page.close();
});

test('selection hides and shows photos and complains when nothing is selected', async () => {
  const chosen = await eventWithPhotos(server, photos, 'Selezione', 4);
  const p = await gridPage('Selezione');
  const { page } = p;
  await page.click('#photo-select');
  assert.equal(await page.textContent('#photo-select'), 'Fine selezione');
  assert.equal(await page.textContent('#photo-hint'), 'Tocca le foto per selezionarle.');
  assert.ok(await page.locator('#select-bar').isVisible());
  assert.equal(await page.locator('#photo-grid .photo-card[draggable="true"]').count(), 0);

  await page.click('#bulk-hide');
  await waitToast(p, 'error', 'Seleziona prima qualche foto toccandole.');
  assert.equal(p.apiCalls('POST', '/api/photos/hide').length, 0);

  for (const n of [1, 3]) await page.getByRole('button', { name: `Seleziona ${file(n)}` }).click();
  assert.equal(await page.textContent('#select-count'), '2 selezionate');
  assert.equal(await cardOf(p, chosen.ids[file(1)]).getAttribute('class'), 'photo-card selected');
  await page.click('#bulk-hide');
  await waitToast(p, 'ok', '2 foto nascoste. Le trovi in «Nascoste».');
  assert.deepEqual(await gridNames(p), files(2, 4));
  assert.equal(await page.textContent('#select-count'), '0 selezionate');

  await pressTab(p, 'Nascoste');
  await page.click('#select-all');
  assert.equal(await page.textContent('#select-count'), '2 selezionate');
  await page.click('#bulk-show');
  await waitToast(p, 'ok', '2 foto di nuovo visibili.');
  assert.deepEqual(
    rows(server, `SELECT hidden FROM assets WHERE event_id = '${chosen.eventId}'`).map((row) => row.hidden),
    [0, 0, 0, 0],
  );

  // Leaving selection clears it.
  await pressTab(p, 'Tutte');
  await page.getByRole('button', { name: `Seleziona ${file(2)}` }).click();
  await page.click('#photo-select');
  assert.ok(await page.locator('#select-bar').isHidden());
  await page.click('#photo-select');
  assert.equal(await page.textContent('#select-count'), '0 selezionate');
  await page.close();
});

test('numbers typed on a card or given to the selection are split and checked before sending', async () => {
  const typed = await eventWithPhotos(server, photos, 'Numeri', 3);
  const p = await gridPage('Numeri');
  const { page } = p;
  const field = (n) => cardOf(p, typed.ids[file(n)]).locator('.numbers-field');

  await field(1).fill(' , ,, ');
  await field(1).press('Enter');
  await waitToast(p, 'error', 'Scrivi almeno un numero. Per una foto senza pilota apri la foto e scegli «Nessun numero».');
  await page.click('#photo-select');
  await page.click('#assign-form button[type="submit"]');
  await waitToast(p, 'error', 'Seleziona prima qualche foto toccandole.');
  await page.getByRole('button', { name: `Seleziona ${file(2)}` }).click();
  await page.fill('#assign-numbers', ' # ');
  await page.click('#assign-form button[type="submit"]');
  await waitToast(p, 'error', 'Scrivi il numero da assegnare.');
  assert.equal(p.apiCalls('POST', '/api/assign').length, 0);
  await page.click('#photo-select');

  await field(1).fill('46, #93 12');
  await cardOf(p, typed.ids[file(1)]).locator('.numbers-form button').click();
  await waitToast(p, 'ok', 'Numero salvato: #46 #93 #12. Una nuova lettura non lo cambierà.');
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/assign')[0].body), {
    event_id: typed.eventId,
    asset_id: typed.ids[file(1)],
    numbers: ['46', '93', '12'],
  });
  assert.equal(await field(1).inputValue(), '12, 46, 93');

  await page.click('#photo-select');
  for (const n of [2, 3]) await page.getByRole('button', { name: `Seleziona ${file(n)}` }).click();
  await page.fill('#assign-numbers', '#5');
  await page.click('#assign-form button[type="submit"]');
  await waitToast(p, 'ok', '#5 assegnato a 2 foto.');
  assert.equal(p.apiCalls('POST', '/api/assign').length, 3);
  assert.equal(await page.inputValue('#assign-numbers'), '');
  const { assets } = await listing(server, typed.eventId);
  assert.deepEqual(
    assets.map((asset) => [asset.numbers, asset.manual_lock, asset.status]),
    [
      [['12', '46', '93'], true, 'CONFIRMED'],
      [['5'], true, 'CONFIRMED'],
      [['5'], true, 'CONFIRMED'],
    ],
  );

  // A number the event's rules refuse comes back as the server's sentence.
  await page.click('#photo-select');
  await field(1).fill('123456789');
  await field(1).press('Enter');
  await waitToast(p, 'error', '«123456789» non è un numero di gara');
  await page.close();
});

test('the improvement for every photo, and for the selection, switch the button and badges', async () => {
  const looks = await eventWithPhotos(server, photos, 'Migliora', 3);
  const p = await gridPage('Migliora');
  const { page } = p;
  const button = page.locator('#enhance-all');
  assert.equal(await button.textContent(), '✨ Migliora tutte');
  assert.equal(await button.getAttribute('aria-pressed'), 'false');
  await button.click();
  await waitToast(p, 'ok', '3 foto migliorate: luce, contrasto e colori. Gli originali non cambiano.');
  const [sent] = p.apiCalls('POST', '/api/photos/look');
  assert.deepEqual(JSON.parse(sent.body), { event_id: looks.eventId, asset_ids: [], look: 'auto' });
  assert.equal((await listing(server, looks.eventId)).assets.filter((asset) => asset.look === 'auto').length, 3);
  assert.equal(await button.textContent(), '✨ Togli miglioramento');
  assert.equal(await button.getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#photo-grid .chip.look', { hasText: 'Migliorata' }).count(), 3);
  await button.click();
  await waitToast(p, 'ok', 'Miglioramento tolto da 3 foto.');
  assert.equal(JSON.parse(p.apiCalls('POST', '/api/photos/look')[1].body).look, '');
  assert.equal(await button.textContent(), '✨ Migliora tutte');

  await page.click('#photo-select');
  await page.getByRole('button', { name: `Seleziona ${file(3)}` }).click();
  await page.click('#bulk-enhance');
  await waitToast(p, 'ok', '1 foto migliorate.');
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/photos/look').at(-1).body), {
    event_id: looks.eventId,
    asset_ids: [looks.ids[file(3)]],
    look: 'auto',
  });
  await page.close();
});

test('an event without photos offers the import', async () => {
  await server.createEvent('Vuoto');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Vuoto');
  await showAllPhotos(p);
  await p.page.locator('#photo-grid .grid-empty', { hasText: 'Nessuna foto in questo evento' }).waitFor();
  assert.equal(await p.page.locator('#enhance-all').isDisabled(), true);
  await p.page.getByRole('button', { name: 'Importa foto' }).click();
  await p.page.locator('section[data-view="import"]').waitFor();
  await p.page.close();
});

test('the toolbar sticks to the top of the scrolling column', async () => {
  const p = await gridPage();
  const { page } = p;
  await page.setViewportSize({ width: 900, height: 420 });
  const position = () =>
    page.evaluate(() => {
      const main = document.querySelector('#main');
      const toolbar = document.querySelector('#photo-toolbar');
      return {
        stuck: toolbar.classList.contains('stuck'),
        offset: Math.round(toolbar.getBoundingClientRect().top - main.getBoundingClientRect().top),
      };
    });
  assert.equal((await position()).stuck, false);
  await page.evaluate(() => {
    document.querySelector('#main').scrollTop = 600;
  });
  await page.waitForFunction(() => document.querySelector('#photo-toolbar').classList.contains('stuck'));
  assert.deepEqual(await position(), { stuck: true, offset: 0 });
  // Without a way back there is no back button in it.
  assert.ok(await page.locator('#toolbar-back').isHidden());
  await page.close();
});

test('a long grid keeps only the cards near the window, and scrolling shows every photo once, in order', async () => {
  const long = await eventWithPhotos(server, photos, 'Lunga', 3);
  addClones(server, long, 297);
  const p = await gridPage('Lunga');
  const { page } = p;
  const seen = [];
  const collect = async () => {
    for (const name of await gridNames(p)) if (!seen.includes(name)) seen.push(name);
    return (await gridNames(p)).length;
  };
  assert.ok((await collect()) < 100, 'only the first rows are drawn');
  for (let step = 0; step < 400; step += 1) {
    const end = await page.evaluate(() => {
      const main = document.querySelector('#main');
      main.scrollTop += main.clientHeight * 0.8;
      return main.scrollTop + main.clientHeight >= main.scrollHeight - 1;
    });
    await afterTwoFrames(page);
    assert.ok((await collect()) < 100);
    if (end) break;
  }
  const clones = Array.from({ length: 297 }, (_, i) => `CL_${String(i + 1).padStart(5, '0')}.jpg`);
  assert.deepEqual(seen, [...files(1, 2, 3), ...clones]);
  // The last row sits at the end of the column: the space left for absent rows is right.
  const gap = await page.evaluate(() => {
    const main = document.querySelector('#main').getBoundingClientRect();
    const cards = [...document.querySelectorAll('#photo-grid .photo-card')];
    return Math.round(main.bottom - cards.at(-1).getBoundingClientRect().bottom);
  });
  assert.ok(gap >= 0 && gap < 80, `gap below the last card: ${gap}px`);
  await page.close();
});
