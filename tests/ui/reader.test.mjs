// The reader card against the real server: the reader downloaded from a stand-in model hub, the
// speed check that follows by itself against the stand-in model server, the card ready with what
// the check found, a check asked for again, and a cut download's message in the page's language.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import { buildDir, openPage, startBrowser, startServer, tempDir, tileOf, watchJobBar } from './support/page.mjs';
import { api, eventWithPhotos } from './support/photos.mjs';

const stubProgram = (name) => path.join(buildDir, 'tests', name);

// Two small model files under the real names; the server's model table gives their sizes and
// digests, so its download verifies them as it would the published ones.
const MODEL_NAMES = ['Qwen3VL-2B-Instruct-Q4_K_M.gguf', 'mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf'];

let files;
let hub;
let ready;
let cut;
let browser;

// The stub hub program: `arguments` as it takes them; answers its base address; it stops when
// its standard input closes.
async function startHub(args) {
  const child = spawn(stubProgram('stub_model_hub'), args, { stdio: ['pipe', 'pipe', 'ignore'] });
  const base = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`stub_model_hub ended with ${code}`)));
  });
  return {
    base,
    stop: () =>
      new Promise((resolve) => {
        child.once('exit', resolve);
        child.stdin.end();
      }),
  };
}

// A server whose vision models come from `base`, with the stub as its model-server program.
function readerServer(base) {
  const table = {
    files: files.map(({ name, bytes }) => ({
      name,
      size: bytes.length,
      sha256: createHash('sha256').update(bytes).digest('hex'),
    })),
    limits: { health_pause_ms: 50, download_wait_ms: 3000 },
  };
  const config = path.join(files.folder, `vision-${path.basename(base)}.json`);
  writeFileSync(config, JSON.stringify(table));
  return startServer({
    env: {
      VIRETA_DEVSERVER_VISION: config,
      VIRETA_MODEL_BASE_URL: base,
      VIRETA_LLAMA_SERVER: stubProgram('stub_model_server'),
    },
  });
}

before(async () => {
  const folder = tempDir('models');
  files = MODEL_NAMES.map((name, i) => ({ name, bytes: randomBytes(300_000 - i * 100_000) }));
  files.folder = folder;
  const served = (prefix) => files.map(({ name }) => `/${prefix}/${name}=${path.join(folder, name)}`);
  for (const { name, bytes } of files) writeFileSync(path.join(folder, name), bytes);
  hub = await startHub(['--answer', 'slow', ...served('ready'), '--answer', 'cut', ...served('cut')]);
  ready = await readerServer(`${hub.base}/ready`);
  cut = await readerServer(`${hub.base}/cut`);
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await ready?.stop();
  await cut?.stop();
  await hub?.stop();
  if (files?.folder) rmSync(files.folder, { recursive: true, force: true });
});

async function openReaderCard(server, name, options) {
  await eventWithPhotos(server, files.folder, name, 1);
  const p = await openPage(browser, server, options);
  await tileOf(p, name).click();
  await p.page.locator('section[data-view="numbers"]').waitFor();
  return p;
}

const toast = (p, kind, text) => p.page.locator(`#toasts .toast.${kind}`, { hasText: text });

// Every message the page shows from now on, kept after it goes away: its kind and text.
function recordToasts(page) {
  return page.evaluate(() => {
    window.__toasts = [];
    const kinds = ['ok', 'info', 'error'];
    new MutationObserver((changes) => {
      for (const box of changes.flatMap((change) => [...change.addedNodes])) {
        const kind = kinds.find((k) => box.classList.contains(k));
        window.__toasts.push({ kind, text: box.querySelector('span').textContent });
      }
    }).observe(document.querySelector('#toasts'), { childList: true });
  });
}

// The messages recorded, once there are `count` of them.
async function toastsShown(p, count) {
  await p.page.waitForFunction((n) => window.__toasts.length >= n, count, { timeout: 120_000 });
  return p.page.evaluate(() => window.__toasts);
}

// The end message of a check as the page words it from the record; which of the two texts it is
// depends on this computer's speed.
function checkMessage(record) {
  const time = `${record.seconds_per_photo} s a foto`;
  if (!record.slow) return { kind: 'ok', text: `Questo computer legge anche senza Internet: circa ${time}.` };
  const text = `Senza Internet questo computer legge piano: circa ${time}. Con la connessione le foto si leggono online.`;
  return { kind: 'info', text };
}

// The card's line for a saved record, in Italian.
function speedLine(record) {
  const seconds = new Intl.NumberFormat('it-IT', { maximumFractionDigits: 1 }).format(record.seconds_per_photo);
  const time = `${seconds} s a foto`;
  const where = ` (${record.devices.join(', ')})`;
  return record.slow
    ? `Su questo computer${where} senza Internet la lettura è lenta: circa ${time}. Usa la connessione quando puoi.`
    : `Questo computer${where} legge anche senza Internet: circa ${time}.`;
}

const modelsFolder = (server) => path.join(server.data, 'models');

test('the reader is downloaded, checked by itself, shown ready, and checked again on request', async () => {
  const p = await openReaderCard(ready, 'Lettore scaricato');
  assert.equal(await p.page.textContent('#reader-title'), 'Lettura online');
  assert.equal(await p.page.textContent('#reader-download'), 'Scarica il lettore');
  assert.ok(await p.page.locator('#reader-download').isVisible());
  assert.ok(await p.page.locator('#reader-check').isHidden());

  await watchJobBar(p.page);
  await recordToasts(p.page);
  await p.page.click('#reader-download');
  // The download's message, then the check's, which ends with it.
  const shown = await toastsShown(p, 2);

  // The download showed its bar with sizes, then the check, which the page started by itself.
  const bar = (await p.page.evaluate(() => window.__jobbar)).filter((s) => s.shown && s.label);
  const download = bar.filter((s) => s.label === 'Download del lettore per leggere senza Internet in corso…');
  assert.ok(download.length > 0, JSON.stringify(bar));
  assert.ok(download.some((s) => s.count === '0 GB di 0 GB, una volta sola'), JSON.stringify(download));
  const checking = bar.findIndex((s) => s.label === 'Prova velocità in corso…');
  assert.ok(checking > bar.lastIndexOf(download.at(-1)), JSON.stringify(bar));
  assert.equal(p.apiCalls('POST', '/api/model/download').length, 1);
  assert.equal(p.apiCalls('POST', '/api/model/check').length, 1);
  assert.deepEqual(JSON.parse(p.apiCalls('POST', '/api/model/check')[0].body), {});

  const model = await api(ready, 'GET', '/api/model');
  assert.equal(model.ready, true);
  assert.deepEqual(model.check.devices, ['Stub Graphics 9000']);
  assert.deepEqual(shown, [
    { kind: 'ok', text: 'Lettore dei numeri pronto. Ora misuro quanto è veloce su questo computer.' },
    checkMessage(model.check),
  ]);

  // The card: ready, with the stub's device and the measured time, and the check offered again.
  assert.equal(await p.page.textContent('#reader-title'), 'Lettore senza Internet pronto');
  assert.equal(await p.page.getAttribute('#reader-dot', 'class'), 'ok');
  assert.ok(await p.page.locator('#reader-download').isHidden());
  assert.equal(await p.page.textContent('#reader-speed'), speedLine(model.check));
  const again = p.page.locator('#reader-check');
  assert.equal(await again.textContent(), 'Prova velocità');
  assert.ok(await again.isVisible());

  // The verified files are in place; the test photos are gone.
  const left = readdirSync(modelsFolder(ready)).sort();
  assert.deepEqual(left, [...MODEL_NAMES.flatMap((name) => [name, `${name}.ok`]), 'computer_check.json'].sort());
  for (const { name, bytes } of files) assert.ok(readFileSync(path.join(modelsFolder(ready), name)).equals(bytes));

  await again.click();
  const third = (await toastsShown(p, 3)).at(-1);
  assert.equal(p.apiCalls('POST', '/api/model/check').length, 2);
  const checked = await api(ready, 'GET', '/api/model');
  assert.notEqual(checked.check.measured_at, model.check.measured_at);
  assert.deepEqual(third, checkMessage(checked.check));
  await p.page.locator('#jobbar').waitFor({ state: 'hidden' });
  assert.equal(await p.page.textContent('#reader-speed'), speedLine(checked.check));
  assert.ok(!existsSync(path.join(modelsFolder(ready), 'prova-velocita-1.jpg')));
  assert.deepEqual(p.errors, []);
  await p.page.close();
});

test('a cut download says so in the page language and keeps what came for the next try', async () => {
  const p = await openReaderCard(cut, 'Download cut', { storage: { 'vireta.lang': 'en' } });
  const download = p.page.locator('#reader-download');
  assert.equal(await download.textContent(), 'Download the reader');
  await download.click();
  const message = toast(p, 'error', 'Download interrupted (');
  await message.waitFor();
  assert.match(
    await message.locator('span').textContent(),
    /^Download interrupted \(.+\)\. Try again: it picks up where it stopped\.$/,
  );
  // The card still offers the download, which resumes from the partial file.
  assert.ok(await download.isVisible());
  const first = files[0];
  const part = path.join(modelsFolder(cut), `${first.name}.part`);
  assert.ok(existsSync(part));
  assert.ok(readFileSync(part).equals(first.bytes.subarray(0, first.bytes.length / 2)));
  assert.equal((await api(cut, 'GET', '/api/model')).ready, false);
  assert.deepEqual(p.errors, []);
  await p.page.close();
});
