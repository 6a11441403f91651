// The translation of a page's static text in Chromium: captured once, switched between the
// rider and athlete wording and back, and never over a text a screen has replaced since.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { uiDir } from './support/engine.mjs';
import { startBrowser } from './support/page.mjs';

const engine = ['en', 'de', 'fr', 'es', 'nl']
  .map((code) => readFileSync(path.join(uiDir, 'i18n', `${code}.js`), 'utf8'))
  .concat(readFileSync(path.join(uiDir, 'i18n.js'), 'utf8'))
  .join('\n');

const BODY = `
  <p id="team">  I piloti  </p>
  <p id="one">il pilota</p>
  <input id="field" placeholder="Nome del pilota" title="Foto dei piloti" aria-label="Vireta: torna agli eventi">
  <img id="picture" alt="Galleria pilota">
  <p id="blank">   </p>
  <script id="inert">/* il pilota */</script>
  <style>/* il pilota */</style>`;

let browser;

before(async () => {
  browser = await startBrowser({ locale: 'it-IT' });
});

after(async () => {
  await browser?.close();
});

async function pageWithEngine(context) {
  const page = await context.newPage();
  await page.setContent(`<!DOCTYPE html><html lang="it"><body>${BODY}</body></html>`);
  await page.addScriptTag({ content: engine });
  return page;
}

const read = (page) =>
  page.evaluate(() => ({
    lang: document.documentElement.lang,
    team: document.querySelector('#team').textContent,
    one: document.querySelector('#one').textContent,
    placeholder: document.querySelector('#field').placeholder,
    title: document.querySelector('#field').title,
    label: document.querySelector('#field').getAttribute('aria-label'),
    alt: document.querySelector('#picture').alt,
    script: document.querySelector("#inert").textContent,
  }));

test('static texts switch to the athlete wording and back; a replaced text is left alone', async () => {
  const page = await pageWithEngine(browser.context);
  await page.evaluate(() => translatePage());
  assert.equal((await read(page)).team, '  I piloti  ');

  await page.evaluate(() => setAthletesFor('running'));
  let seen = await read(page);
  assert.equal(seen.team, '  Gli atleti  ');
  assert.equal(seen.one, "l'atleta");
  assert.equal(seen.placeholder, "Nome dell'atleta");
  assert.equal(seen.title, 'Foto degli atleti');
  assert.equal(seen.alt, 'Galleria atleta');
  assert.equal(seen.script, '/* il pilota */');

  // A screen writes its own text into one of the captured nodes.
  await page.evaluate(() => {
    document.querySelector('#one').firstChild.nodeValue = 'scritto dallo schermo';
  });
  await page.evaluate(() => setAthletesFor(null));
  seen = await read(page);
  assert.equal(seen.team, '  I piloti  ');
  assert.equal(seen.placeholder, 'Nome del pilota');
  assert.equal(seen.one, 'scritto dallo schermo');
  await page.evaluate(() => setAthletesFor('cycling'));
  assert.equal((await read(page)).one, 'scritto dallo schermo');
  assert.equal((await read(page)).team, '  Gli atleti  ');
  await page.close();
});

test('in another language the static texts and the document language follow it', async () => {
  const english = await startBrowser({ locale: 'en-GB' });
  try {
    const page = await pageWithEngine(english.context);
    await page.evaluate(() => translatePage());
    const seen = await read(page);
    assert.equal(seen.lang, 'en');
    assert.equal(seen.label, 'Vireta: back to events');
    await page.close();
  } finally {
    await english.close();
  }
});
