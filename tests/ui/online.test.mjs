// Online reading seen from the page: the development server aimed at the reading-service stub,
// a loopback site so the page is online. A reading whose connection breaks, whose account is over
// its limit or refused ends with its message and button; the doubt card's re-read counts the
// photos it could not re-read; without credentials the re-read tells which settings are missing.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import { buildDir, openPage, startBrowser, startServer, tempDir, tileOf } from './support/page.mjs';
import { api, jobEnded } from './support/photos.mjs';

const KEY = 'k-page-online';
const DEVICE = 'page-device';

let site;
let stub;
let server;
let unconfigured;
let browser;
let photos;

function program(name) {
  const found = [buildDir, path.join(buildDir, 'tools')].map((dir) => path.join(dir, name)).find(existsSync);
  if (!found) throw new Error(`${name} is not built in ${buildDir}`);
  return found;
}

function startSite() {
  const listener = net.createServer((socket) => socket.destroy());
  return new Promise((resolve) => listener.listen(0, '127.0.0.1', () => resolve(listener)));
}

async function startStub() {
  const child = spawn(program('vireta-reading-stub'), ['--key', KEY, '--device', DEVICE], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const base = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`vireta-reading-stub ended with ${code}`)));
  });
  const control = (method, route, body) =>
    new Promise((resolve, reject) => {
      const outgoing = http.request(new URL(route, base), { method, agent: false });
      outgoing.on('response', (response) => {
        let text = '';
        response.on('data', (chunk) => (text += chunk));
        response.on('end', () => (response.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
      });
      outgoing.on('error', reject);
      outgoing.end(body === undefined ? undefined : JSON.stringify(body));
    });
  return {
    base,
    script: (script) => control('POST', '/stub/script', script),
    received: () => control('GET', '/stub/received'),
    stop: () => child.kill('SIGTERM'),
  };
}

before(async () => {
  site = await startSite();
  stub = await startStub();
  const siteUrl = `http://127.0.0.1:${site.address().port}`;
  server = await startServer({
    env: { VIRETA_SITE_URL: siteUrl, VIRETA_CLOUD_URL: stub.base, VIRETA_CLOUD_KEY: KEY, VIRETA_CLOUD_DEVICE: DEVICE },
  });
  unconfigured = await startServer({ env: { VIRETA_SITE_URL: siteUrl } });
  browser = await startBrowser();
  photos = tempDir('online');
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await unconfigured?.stop();
  stub?.stop();
  site?.close();
  if (photos) rmSync(photos, { recursive: true, force: true });
});

// A folder of photos `width` x 300 for each width: the stub tells them apart by their size.
function folderOf(name, widths) {
  const folder = path.join(photos, name);
  mkdirSync(folder, { recursive: true });
  const writer = program('vireta-fixtures');
  for (const width of widths) {
    execFileSync(writer, ['jpeg', path.join(folder, `w${width}.jpg`), '--size', `${width}x300`]);
  }
  return folder;
}

async function eventWith(target, name, widths) {
  const id = await target.createEvent(name);
  await api(target, 'POST', '/api/import', { event_id: id, path: folderOf(name, widths) });
  await jobEnded(target);
  return id;
}

const confirms = (number) => ({ body: { manual_review: false, model: 'stub-3', candidates: [{ number }] } });
const answers = (entries) => ({ answers: Object.fromEntries(entries.map(([width, list]) => [`${width}x300`, list])) });

async function openNumbers(target, name, options) {
  const p = await openPage(browser, target, options);
  await tileOf(p, name).click();
  await p.page.locator('section[data-view="numbers"]').waitFor();
  return p;
}

async function readAndWait(p) {
  await p.page.click('#analyze');
  await p.page.locator('#jobbar').waitFor({ state: 'hidden', timeout: 600_000 });
}

test('a connection cut after online answers: the rest is read here and the hotspot guide is offered', async () => {
  await stub.script(
    answers([
      [701, [confirms('11')]],
      [702, [confirms('12')]],
      [703, [confirms('13')]],
      [704, [confirms('14')]],
      [705, [{ way: 'cut', body: { candidates: [] } }]],
    ]),
  );
  await eventWith(server, 'Taglio', [701, 702, 703, 704, 705]);
  const p = await openNumbers(server, 'Taglio');
  await readAndWait(p);
  const message = p.page.locator('#toasts .toast', {
    hasText: 'La connessione si è interrotta: le altre foto sono state lette su questo computer.',
  });
  await message.waitFor();
  assert.match(await message.textContent(), /Lettura in parte online, in parte senza Internet finita: 4 confermate/);
  await message.locator('button.action', { hasText: 'Guida hotspot' }).waitFor();
  const received = await stub.received();
  for (const request of received.requests) assert.deepEqual(request.problems, []);
  assert.ok(received.most_in_flight <= 4);
  await p.page.close();
});

test('an account over its limit, and one refused, end with their messages and buttons', async () => {
  await stub.script(
    answers([
      [711, [{ status: 402, body: { error: 'Credito finito.' } }]],
      [721, [{ status: 401, body: { error: 'Chiave non valida.' } }]],
    ]),
  );
  await eventWith(server, 'Limite', [711, 712]);
  let p = await openNumbers(server, 'Limite');
  await readAndWait(p);
  await p.page
    .locator('#toasts .toast', { hasText: 'Quota online esaurita: le altre foto sono state lette su questo computer.' })
    .waitFor();
  await p.page.close();

  await eventWith(server, 'Rifiuto', [721, 722]);
  p = await openNumbers(server, 'Rifiuto');
  await readAndWait(p);
  const refused = p.page.locator('#toasts .toast', {
    hasText: 'La lettura online non ha funzionato: le foto sono state lette su questo computer. Chiave non valida.',
  });
  await refused.waitFor();
  await refused.locator('button.action', { hasText: 'Assistenza' }).waitFor();
  await p.page.close();
});

test('the doubt card re-reads online and keeps the photo it could not re-read', async () => {
  // The reading leaves all three in doubt here; the re-read then answers two and refuses one.
  const refusal = { status: 422, body: { error: 'Foto mossa.' } };
  await stub.script(answers([[731, [refusal, confirms('31')]], [732, [refusal, confirms('32')]], [733, [refusal]]]));
  await eventWith(server, 'Dubbi', [731, 732, 733]);
  const p = await openNumbers(server, 'Dubbi');
  await readAndWait(p);
  await p.page.locator('#doubt-text', { hasText: '3 foto lette su questo computer sono rimaste in dubbio' }).waitFor();
  await p.page.click('#doubt-reread');
  const reread = 'Rilettura online: 2 foto rilette, 1 non riuscite (le riprova la prossima volta).';
  await p.page.locator('#toasts .toast', { hasText: reread }).waitFor({ timeout: 120_000 });
  await p.page.locator('#doubt-text', { hasText: '1 foto letta su questo computer è rimasta in dubbio' }).waitFor();
  await p.page.close();
});

test('without credentials the re-read says which settings are missing, in the page language', async () => {
  await eventWith(unconfigured, 'Senza chiave', [741]);
  const p = await openNumbers(unconfigured, 'Senza chiave', { storage: { 'vireta.lang': 'en' } });
  await readAndWait(p);
  await p.page.locator('#doubt-reread').waitFor();
  await p.page.click('#doubt-reread');
  await p.page
    .locator('#toasts .toast.error', {
      hasText:
        'The online model could not be called. No number was assigned. VIRETA_CLOUD_URL, VIRETA_CLOUD_KEY, VIRETA_CLOUD_DEVICE',
    })
    .waitFor();
  await p.page.evaluate(() => localStorage.removeItem('vireta.lang'));
  await p.page.close();
});
