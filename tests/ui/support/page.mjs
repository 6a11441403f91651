// What the page tests share: the development server on a fresh library, test photos, headless
// Chromium, and a stand-in for the desktop shell that records what the page posts.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { afterEach } from 'node:test';

import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The build tree: VIRETA_BUILD_DIR, else build/.
export const buildDir = path.resolve(root, process.env.VIRETA_BUILD_DIR || 'build');

function program(name) {
  for (const candidate of [path.join(buildDir, name), path.join(buildDir, 'tools', name)]) {
    if (existsSync(candidate)) return candidate;
  }
  throw new Error(`${name} is not built in ${buildDir} (set VIRETA_BUILD_DIR)`);
}

export function tempDir(prefix) {
  return mkdtempSync(path.join(tmpdir(), `vireta-${prefix}-`));
}

// A new folder holding a stand-in for the OCR program, for a server started with the folder first
// on PATH: it answers its version, and runs the shell lines `body` for any other run.
export function ocrStandIn(body) {
  const folder = tempDir('ocr-stand-in');
  const file = path.join(folder, 'tesseract');
  writeFileSync(file, `#!/bin/sh\nif [ "$1" = --version ]; then echo 'tesseract 5.3.0'; exit 0; fi\n${body}\n`);
  chmodSync(file, 0o755);
  return folder;
}

// The name of the n-th photo of a photoFolder: IMG_0001.jpg...
export const photoName = (n) => `IMG_${String(n).padStart(4, '0')}.jpg`;

// `count` small JPEG photos in a new folder.
export function photoFolder(parent, name, count) {
  const folder = path.join(parent, name);
  mkdirSync(folder, { recursive: true });
  const fixtures = program('vireta-fixtures');
  for (let i = 1; i <= count; i += 1) {
    const file = path.join(folder, photoName(i));
    execFileSync(fixtures, ['jpeg', file, '--size', '1600x1200', '--datetime', `2024:05:01 10:00:${String(i % 60).padStart(2, '0')}`]);
  }
  return folder;
}

// One request on a connection of its own: a kept-alive connection that the server closes
// while idle would fail the next request that happened to reuse it.
function request(address, method, route, token, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const outgoing = http.request(new URL(route, address), {
      method,
      agent: false,
      headers: {
        ...(token ? { 'X-Vireta-Token': token } : {}),
        ...(payload === undefined ? {} : { 'content-type': 'application/json' }),
      },
    });
    outgoing.on('response', (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () => resolve({ status: response.statusCode, text }));
      response.on('error', reject);
    });
    outgoing.on('error', reject);
    outgoing.end(payload);
  });
}

// The development server on its own data folder. Its product site and model download addresses
// point at a closed loopback port, so the reachability check answers "offline" at once, a download
// fails at once, and nothing leaves the host;
// `env` adds to or overrides its environment (a listening loopback site makes it "online").
// A phones gallery listens on `phonesAddress` ("none": no network), never on a real network.
// `riderLockoutSeconds` shortens the rider screen's minute of PIN refusals; `restart()` kills the
// server (as a crash would) and starts it again on the same data folder, at a new address.
export async function startServer({ env = {}, phonesAddress = '127.0.0.1', riderLockoutSeconds } = {}) {
  const data = tempDir('data');
  const args = [data, `--phones-address=${phonesAddress}`];
  if (riderLockoutSeconds !== undefined) args.push(`--rider-lockout-seconds=${riderLockoutSeconds}`);
  let child;
  let address;
  let token;
  const launch = async () => {
    child = spawn(program('vireta-devserver'), args, {
      env: { ...process.env, VIRETA_SITE_URL: 'http://127.0.0.1:9', VIRETA_MODEL_BASE_URL: 'http://127.0.0.1:9', ...env },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    address = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.once('line', (line) => resolve(line.trim()));
      child.once('exit', (code) => reject(new Error(`vireta-devserver ended with ${code}`)));
    });
    const html = (await request(address, 'GET', '/')).text;
    token = /<meta name="vireta-token" content="([^"]*)">/.exec(html)[1];
  };
  const end = async (signal) => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill(signal);
      await ended;
    }
  };
  await launch();
  const call = async (method, route, body) => {
    const { status, text } = await request(address, method, route, token, body);
    const answer = JSON.parse(text || '{}');
    if (status !== 200) throw new Error(`${method} ${route}: ${status} ${text}`);
    return answer;
  };
  return {
    get address() {
      return address;
    },
    get token() {
      return token;
    },
    data,
    // Any route, as the page would call it: the answer's JSON, or an error naming the status.
    call,
    async restart() {
      await end('SIGKILL');
      await launch();
    },
    async createEvent(name, discipline) {
      return (await call('POST', '/api/events', discipline ? { name, discipline } : { name })).id;
    },
    async events() {
      return (await call('GET', '/api/events')).events;
    },
    async stop() {
      await end('SIGTERM');
      rmSync(data, { recursive: true, force: true });
    },
  };
}

// What most page test files share for all their tests: the server on a fresh library, the browser,
// and with `photos` a temporary folder for the photos they write. Hand it to stopSession after.
export async function startSession({ photos = false } = {}) {
  const server = await startServer();
  try {
    const browser = await startBrowser();
    return { server, browser, photos: photos ? tempDir('photos') : undefined };
  } catch (error) {
    await server.stop();
    throw error;
  }
}

export async function stopSession({ server, browser, photos } = {}) {
  await browser?.close();
  await server?.stop();
  if (photos) rmSync(photos, { recursive: true, force: true });
}

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Debian's Chromium, headless, on a fresh profile; `phone` makes it a 390 x 844 touch screen.
export async function startBrowser({ locale = 'it-IT', phone = false } = {}) {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VIRETA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    locale,
    viewport: phone ? { width: 390, height: 844 } : { width: 1280, height: 800 },
    ...(phone ? { hasTouch: true, isMobile: true } : {}),
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The routes under /api/ that a page asked for and the server does not know: the test that made
// them fails, naming them, whatever else it checks.
const unserved = new Set();
afterEach(() => {
  const routes = [...unserved];
  unserved.clear();
  if (routes.length) throw new Error(`the server does not serve ${routes.join(', ')}`);
});

async function noteUnserved(response) {
  const { pathname } = new URL(response.url());
  if (response.status() !== 404 || !pathname.startsWith('/api/')) return;
  const text = await response.text().catch(() => '');
  if (text === '{"error":"non trovato"}') unserved.add(`${response.request().method()} ${pathname}`);
}

// The shell's side of the bridge: a locked window.ipc whose postMessage records each text.
const SHELL = `
  Object.defineProperty(window, '__posted', { value: [] });
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: (text) => window.__posted.push(String(text)) }),
    writable: false,
    configurable: false,
  });
`;

// A new page; inApp adds the shell's bridge, `before` runs before the page loads (to route
// requests). Every request the page makes is recorded, and so are script dialogs (an alert
// from injected markup) and uncaught page errors.
export async function openPage(browser, server, { inApp = true, storage, before, waitForHome = true } = {}) {
  const page = await browser.context.newPage();
  const requests = [];
  const alerts = [];
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('request', (request) => {
    const url = new URL(request.url());
    requests.push({
      method: request.method(),
      path: url.pathname + url.search,
      token: request.headers()['x-vireta-token'],
      body: request.postData(),
    });
  });
  page.on('response', noteUnserved);
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss();
  });
  if (inApp) await page.addInitScript(SHELL);
  if (storage) {
    await page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  if (before) await before(page);
  await page.goto(server.address);
  if (waitForHome) await page.locator('section[data-view="home"]').waitFor();
  return {
    page,
    requests,
    alerts,
    errors,
    posted: () => page.evaluate(() => window.__posted.slice()),
    waitForPosted: (text) => page.waitForFunction((wanted) => window.__posted.includes(wanted), text),
    apiCalls: (method, route) => requests.filter((r) => r.method === method && r.path === route),
    // The scripts the shell runs in the page, as the shell writes them.
    shell: {
      setFolder: (folder) => page.evaluate(`window.viretaSetFolder && window.viretaSetFolder(${JSON.stringify(folder)})`),
      setExportFolder: (folder) =>
        page.evaluate(`window.viretaSetExportFolder && window.viretaSetExportFolder(${JSON.stringify(folder)})`),
      dragging: (on) => page.evaluate(`window.viretaDragging && window.viretaDragging(${on})`),
      dragOver: (x, y) => page.evaluate(`window.viretaDragOver && window.viretaDragOver(${x},${y})`),
      drop: (paths, x, y) =>
        page.evaluate(
          `(d => window.viretaDropped && window.viretaDropped(d.paths, d.x, d.y))(${JSON.stringify({ paths, x, y })})`,
        ),
    },
  };
}

// Polls `check` until it gives a truthy value and answers that value; after `timeout` ms it
// fails, naming what it waited for, so a wait that can never end is not a hung run.
export async function waitUntil(what, check, { timeout = 60_000, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up after ${timeout / 1000} s waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// Resolves once the page has drawn two more frames: what it does on an answer it has read is done.
export const afterTwoFrames = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// The event's tile on the home screen.
export const tileOf = (p, name) =>
  p.page.locator('#home-tiles .event-tile', { has: p.page.locator('.tile-name', { hasText: name }) });

// Records every change of the job bar in window.__jobbar: whether it is shown, its label and count.
export function watchJobBar(page) {
  return page.evaluate(() => {
    window.__jobbar = [];
    const bar = document.querySelector('#jobbar');
    const note = () =>
      window.__jobbar.push({
        shown: !bar.hidden,
        label: document.querySelector('#job-label').textContent,
        count: document.querySelector('#job-count').textContent,
      });
    new MutationObserver(note).observe(bar, { attributes: true, subtree: true, childList: true, characterData: true });
  });
}

// The centre of an element, in the page's CSS pixels as the shell reports drag positions. It is
// taken of an element that has a box and keeps it, in the page and in place, over two frames: one
// that a redraw replaces, or that is not laid out yet, is looked up and measured again.
export function centre(locator) {
  const steady = (element) =>
    new Promise((resolve) => {
      const box = () => {
        const r = element.getBoundingClientRect();
        return r.width && r.height ? `${Math.round(r.x + r.width / 2)},${Math.round(r.y + r.height / 2)}` : null;
      };
      const first = box();
      requestAnimationFrame(() =>
        requestAnimationFrame(() => resolve(first && element.isConnected && box() === first ? first : null)),
      );
    });
  return waitUntil(`a steady box of ${locator}`, async () => {
    await locator.waitFor({ state: 'visible' });
    const at = await locator.evaluate(steady);
    if (!at) return null;
    const [x, y] = at.split(',').map(Number);
    return { x, y };
  });
}

// Routes GET "/api/job" so that a page finds a reading running at its start and sees it end,
// at the third answer, with this report: the follower then shows the report's message.
export function readingThatEnds(page, report) {
  let answered = 0;
  return page.route('**/api/job', (route) => {
    answered += 1;
    const running = answered < 3;
    const job = { running, kind: 'analyze', done: 0, total: 0, report: running ? null : report, error: null };
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(job) });
  });
}
