// The photo viewer over the grid's list: stepping with buttons and keys, the keys of its fields,
// numbers typed and unlocked with the "scelto da te" mark, covers, the improvement and its
// comparison, hiding, and revealing the file from inside the application.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openPage, photoName as file, startSession, stopSession } from './support/page.mjs';
import { describePhotos, eventWithPhotos, gridNames, openEventTile, rows, showAllPhotos, waitToast } from './support/photos.mjs';

let server;
let browser;
let photos;

before(async () => {
  ({ server, browser, photos } = await startSession({ photos: true }));
});

after(() => stopSession({ server, browser, photos }));

// A new event of four photos: 1 and 4 carry 7, 2 has two candidates, 3 has no number.
async function viewerEvent(name) {
  const event = await eventWithPhotos(server, photos, name, 4);
  describePhotos(
    server,
    event,
    {
      [file(1)]: { reading: 'CONFIRMED', confirmed: ['7'] },
      [file(2)]: { reading: 'REVIEW_REQUIRED', review: ['46', '93'] },
      [file(3)]: { reading: 'UNKNOWN' },
      [file(4)]: { reading: 'CONFIRMED', confirmed: ['7'] },
    },
    { 7: { name: 'Rossi' } },
  );
  return event;
}

async function openViewer(p, label) {
  await p.page.getByRole('button', { name: `Apri ${label}`, exact: true }).click();
  await p.page.locator('#lightbox').waitFor();
}

const shown = (p) =>
  p.page.evaluate(() => ({
    src: document.querySelector('#lb-image').getAttribute('src'),
    alt: document.querySelector('#lb-image').alt,
    prev: document.querySelector('#lb-prev').disabled,
    next: document.querySelector('#lb-next').disabled,
    focused: document.activeElement.id,
    badges: [...document.querySelectorAll('#lb-badges .chip')].map((c) => c.textContent),
  }));

const panelText = (p, selector) => p.page.locator(`#lb-panel ${selector}`).textContent();

test('the viewer steps through the grid list with buttons and keys and closes with Escape', async () => {
  const event = await viewerEvent('Scorri');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Scorri');
  await showAllPhotos(p);
  const { page } = p;
  await page.focus('#photo-search');
  await openViewer(p, file(2));
  let seen = await shown(p);
  assert.deepEqual(seen, {
    src: `/view/${event.ids[file(2)]}?look=`,
    alt: file(2),
    prev: false,
    next: false,
    focused: 'lightbox',
    badges: ['Da verificare ?46 ?93'],
  });

  const steps = [
    ['ArrowRight', 3],
    ['ArrowRight', 4],
    ['ArrowRight', 4],
    ['ArrowLeft', 3],
    ['ArrowLeft', 2],
    ['ArrowLeft', 1],
    ['ArrowLeft', 1],
  ];
  for (const [key, n] of steps) {
    await page.keyboard.press(key);
    seen = await shown(p);
    assert.equal(seen.alt, file(n), `${key} → ${n}`);
    assert.equal(seen.prev, n === 1);
    assert.equal(seen.next, n === 4);
  }
  assert.deepEqual(seen.badges, ['#7 Rossi']);
  await page.click('#lb-next');
  assert.equal((await shown(p)).alt, file(2));

  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#lightbox').isHidden());
  assert.equal(await page.locator('#lb-image').count(), 0);

  // The viewer walks the grid's current list only.
  await page.locator('#photo-tabs .tab', { hasText: 'Confermate' }).click();
  await openViewer(p, file(4));
  seen = await shown(p);
  assert.equal(seen.prev, false);
  assert.equal(seen.next, true);
  await page.click('#lb-prev');
  assert.equal((await shown(p)).alt, file(1));
  await page.click('#lb-close');
  assert.ok(await page.locator('#lightbox').isHidden());
  await page.close();
});

test('keys typed into a field stay there; Escape returns to the viewer, a second one closes it', async () => {
  await viewerEvent('Campi');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Campi');
  await showAllPhotos(p);
  const { page } = p;
  await openViewer(p, file(2));
  assert.equal(await panelText(p, '.lb-file'), `File: ${file(2)} · JPG`);
  const numbers = page.getByRole('textbox', { name: 'Numeri', exact: true });
  assert.equal(await numbers.getAttribute('placeholder'), '46, 93');
  const name = page.getByRole('textbox', { name: 'Nome', exact: true });
  assert.equal(await name.getAttribute('placeholder'), file(2));

  await name.click();
  await page.keyboard.type('Curva');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await name.evaluate((field) => field.selectionStart), 3);
  assert.equal((await shown(p)).alt, file(2));
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#lightbox').isVisible());
  assert.equal((await shown(p)).focused, 'lightbox');
  await page.keyboard.press('ArrowRight');
  assert.equal((await shown(p)).alt, file(3));
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#lightbox').isHidden());
  await page.close();
});

test('a name saved in the viewer is shown as text in the viewer and the grid', async () => {
  const event = await viewerEvent('Nome');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Nome');
  await showAllPhotos(p);
  const { page } = p;
  await openViewer(p, file(3));
  const evil = '<img src=x onerror=alert(1)>';
  await page.getByRole('textbox', { name: 'Nome', exact: true }).fill(evil);
  await page.locator('#lb-panel form').first().locator('button').click();
  await waitToast(p, 'ok', 'Nome salvato.');
  assert.equal((await shown(p)).alt, evil);
  assert.equal(await page.getByRole('textbox', { name: 'Nome', exact: true }).inputValue(), evil);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.deepEqual(await gridNames(p), [file(1), file(2), evil, file(4)]);
  assert.equal(rows(server, `SELECT display_name FROM assets WHERE id = '${event.ids[file(3)]}'`)[0].display_name, evil);
  assert.deepEqual(p.alerts, []);
  await page.close();
});

test('numbers typed in the viewer are "scelto da te" until reading may change them again', async () => {
  const event = await viewerEvent('A mano');
  const p = await openPage(browser, server);
  await openEventTile(p, 'A mano');
  await showAllPhotos(p);
  const { page } = p;
  await openViewer(p, file(3));
  assert.equal(await panelText(p, '.lb-status'), 'Senza numero');
  assert.equal(await page.locator('#lb-panel button', { hasText: 'Rileggi in automatico' }).count(), 0);

  await page.getByRole('textbox', { name: 'Numeri', exact: true }).fill('46, 12');
  await page.getByRole('textbox', { name: 'Numeri', exact: true }).press('Enter');
  await waitToast(p, 'ok', 'Numero salvato: #46 #12. Una nuova lettura non lo cambierà.');
  assert.equal(await panelText(p, '.lb-status'), 'Confermata · scelto da te');
  assert.deepEqual((await shown(p)).badges, ['#12', '#46']);
  // The viewer stays on the same photo; the grid behind shows the new numbers.
  assert.equal((await shown(p)).alt, file(3));
  assert.equal(await page.locator(`.photo-card[data-id="${event.ids[file(3)]}"] .numbers-field`).inputValue(), '12, 46');

  await page.locator('#lb-panel button', { hasText: 'Rileggi in automatico' }).click();
  await waitToast(p, 'ok', 'La prossima lettura potrà cambiare il numero di questa foto.');
  assert.equal(await panelText(p, '.lb-status'), 'Confermata');
  assert.equal(await page.locator('#lb-panel button', { hasText: 'Rileggi in automatico' }).count(), 0);

  await page.locator('#lb-panel button', { hasText: 'Nessun numero' }).click();
  await waitToast(p, 'ok', 'Segnata come foto senza numero.');
  assert.equal(await panelText(p, '.lb-status'), 'Senza numero · scelto da te');
  assert.deepEqual((await shown(p)).badges, ['Senza numero']);

  const log = rows(
    server,
    `SELECT action, display_number FROM manual_corrections WHERE asset_id = '${event.ids[file(3)]}' ORDER BY rowid`,
  );
  assert.deepEqual(
    log.map((row) => [row.action, row.display_number]),
    [
      ['assign', '46'],
      ['assign', '12'],
      ['allow_reanalysis', null],
      ['verify_unknown', null],
    ],
  );
  await page.close();
});

test('a photo becomes its number\'s cover from the viewer', async () => {
  await viewerEvent('Copertina');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Copertina');
  await showAllPhotos(p);
  const { page } = p;
  await openViewer(p, file(1));
  assert.equal(await panelText(p, '.lb-covers'), '✓ Copertina di #7');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal((await shown(p)).alt, file(4));
  await page.locator('#lb-panel button', { hasText: 'Usa come copertina di #7' }).click();
  await waitToast(p, 'ok', 'Copertina di #7 cambiata.');
  assert.equal(await panelText(p, '.lb-covers'), '✓ Copertina di #7');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.locator('#lb-panel .lb-covers button').textContent(), 'Usa come copertina di #7');
  await page.close();
});

test('the improvement, the comparison with the original and hiding from the viewer', async () => {
  const event = await viewerEvent('Effetto');
  const p = await openPage(browser, server);
  await openEventTile(p, 'Effetto');
  await showAllPhotos(p);
  const { page } = p;
  const id = event.ids[file(2)];
  await openViewer(p, file(2));
  assert.equal(await page.locator('#lb-panel button', { hasText: "Vedi l'originale" }).count(), 0);
  const looked = page.waitForResponse((response) => response.url().endsWith('/api/photos/look'));
  await page.locator('#lb-panel button', { hasText: '✨ Migliora questa foto' }).click();
  const answer = await (await looked).json();
  // The test photos are plain enough for the improvement to change them.
  assert.equal(answer.changed, 1);
  await waitToast(p, 'ok', 'Foto migliorata.');
  assert.equal((await shown(p)).src, `/view/${id}?look=auto`);
  assert.deepEqual((await shown(p)).badges, ['Da verificare ?46 ?93', 'Migliorata']);
  await page.locator('#lb-panel button', { hasText: "Vedi l'originale" }).click();
  assert.equal((await shown(p)).src, `/view/${id}?look=auto&original=1`);
  await page.locator('#lb-panel button', { hasText: "Vedi con l'effetto" }).click();
  assert.equal((await shown(p)).src, `/view/${id}?look=auto`);
  // Stepping always shows a photo with its look.
  await page.locator('#lb-panel button', { hasText: "Vedi l'originale" }).click();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await shown(p)).src, `/view/${id}?look=auto`);
  await page.locator('#lb-panel button', { hasText: 'Togli miglioramento' }).click();
  await waitToast(p, 'ok', 'Miglioramento tolto.');
  assert.equal((await shown(p)).src, `/view/${id}?look=`);

  await page.locator('#lb-panel button', { hasText: 'Nascondi' }).click();
  await waitToast(p, 'ok', "Foto nascosta: non la vedranno i piloti né l'export.");
  // A hidden photo stays in the viewer until it closes.
  assert.equal((await shown(p)).alt, file(2));
  assert.ok((await shown(p)).badges.includes('Nascosta'));
  assert.equal(rows(server, `SELECT hidden FROM assets WHERE id = '${id}'`)[0].hidden, 1);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await page.locator('#lb-panel button', { hasText: 'Mostra di nuovo' }).click();
  await waitToast(p, 'ok', 'Foto di nuovo visibile.');
  assert.equal(rows(server, `SELECT hidden FROM assets WHERE id = '${id}'`)[0].hidden, 0);
  await page.close();
});

test('"Mostra nel Finder" exists only inside the application and asks the server to reveal the file', async () => {
  const event = await viewerEvent('Finder');
  const outside = await openPage(browser, server, { inApp: false });
  await openEventTile(outside, 'Finder');
  await showAllPhotos(outside);
  await openViewer(outside, file(1));
  assert.equal(await outside.page.locator('#lb-panel button', { hasText: 'Mostra nel Finder' }).count(), 0);
  await outside.page.close();

  // The file manager is not ours to open in a test: the route answers as it does when it works.
  const inside = await openPage(browser, server, {
    before: (page) => page.route('**/api/reveal', (route) => route.fulfill({ status: 200, json: { ok: true } })),
  });
  await openEventTile(inside, 'Finder');
  await showAllPhotos(inside);
  await openViewer(inside, file(1));
  await inside.page.locator('#lb-panel button', { hasText: 'Mostra nel Finder' }).click();
  await inside.page.waitForFunction(() => !document.querySelector('#lb-panel .lb-last button:disabled'));
  assert.deepEqual(JSON.parse(inside.apiCalls('POST', '/api/reveal')[0].body), { asset_id: event.ids[file(1)] });
  assert.equal(await inside.page.locator('#toasts .toast').count(), 0);
  await inside.page.close();
});
