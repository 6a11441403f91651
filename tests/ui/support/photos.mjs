// Test libraries for the photo screens: real photos imported through the API, then reading
// results, riders and photo details written straight into the library with the sqlite3 program.
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';

import { photoFolder, tileOf, waitUntil } from './page.mjs';

const libraryFile = (server) => path.join(server.data, 'library.sqlite');

// SQL text literal.
export const q = (text) => (text === null || text === undefined ? 'NULL' : `'${String(text).replaceAll("'", "''")}'`);

export function sql(server, statements) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', libraryFile(server)], { input: statements, encoding: 'utf8' });
}

export function rows(server, query) {
  const text = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', libraryFile(server), query], { encoding: 'utf8' });
  return text.trim() ? JSON.parse(text) : [];
}

export function api(server, method, route, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const outgoing = http.request(new URL(route, server.address), {
      method,
      agent: false,
      headers: { 'X-Vireta-Token': server.token, ...(payload === undefined ? {} : { 'content-type': 'application/json' }) },
    });
    outgoing.on('response', (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () => {
        if (response.statusCode === 200) resolve(JSON.parse(text || '{}'));
        else reject(new Error(`${method} ${route}: ${response.statusCode} ${text}`));
      });
    });
    outgoing.on('error', reject);
    outgoing.end(payload);
  });
}

// The job's last status once it has ended; one that runs on past the bound fails the test.
export const jobEnded = (server) =>
  waitUntil(
    'the job to end',
    async () => {
      const job = await api(server, 'GET', '/api/job');
      return !job.running && job;
    },
    { timeout: 180_000, every: 100 },
  );

export const listing = async (server, eventId) => api(server, 'GET', '/api/assets?event=' + encodeURIComponent(eventId));

// A new event (of the discipline given, else the default) holding `count` imported photos
// IMG_0001.jpg...; answers its id and its photos' ids by file name.
export async function eventWithPhotos(server, parent, name, count, discipline) {
  const eventId = await server.createEvent(name, discipline);
  const folder = photoFolder(parent, name.replace(/\W+/g, '_'), count);
  await api(server, 'POST', '/api/import', { event_id: eventId, path: folder });
  await jobEnded(server);
  const { assets } = await listing(server, eventId);
  if (assets.length !== count) throw new Error(`imported ${assets.length} of ${count} photos`);
  return { eventId, ids: Object.fromEntries(assets.map((asset) => [asset.filename, asset.id])) };
}

const NOW = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
const NEW_ID = 'lower(hex(randomblob(16)))';

// Reading results of one photo: `reading` the status of its newest reading (CONFIRMED,
// REVIEW_REQUIRED, UNKNOWN, PROCESSING_ERROR), `confirmed` and `review` its numbers.
export function readingSql(eventId, assetId, { reading, confirmed = [], review = [] }) {
  let text = '';
  if (reading) {
    text += `INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, created_at)
      VALUES (${NEW_ID}, ${q(assetId)}, 'basic', '1', '1', ${q(reading)}, ${NOW});\n`;
  }
  const number = (display, state) =>
    `INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at)
      VALUES (${NEW_ID}, ${q(assetId)}, ${q(eventId)}, ${q(display)}, ${q(display.toUpperCase())}, 'ocr', ${q(state)}, ${NOW});\n`;
  for (const display of confirmed) text += number(display, 'confirmed');
  for (const display of review) text += number(display, 'review');
  return text;
}

// Photo details: `scene`, `sharpness`, `hidden`, `name` (display name), `look`.
export function detailsSql(assetId, { scene, sharpness, hidden, name, look }) {
  const sets = [];
  if (scene !== undefined) sets.push(`scene = ${q(scene)}`);
  if (sharpness !== undefined) sets.push(`quality_json = ${q(JSON.stringify({ sharpness }))}`);
  if (hidden !== undefined) sets.push(`hidden = ${hidden ? 1 : 0}`);
  if (name !== undefined) sets.push(`display_name = ${q(name)}`);
  if (look !== undefined) sets.push(`edit_preset = ${q(look)}`);
  return sets.length ? `UPDATE assets SET ${sets.join(', ')} WHERE id = ${q(assetId)};\n` : '';
}

export function riderSql(eventId, key, { name, team, rider_class: riderClass }) {
  return `INSERT INTO riders (event_id, grouping_key, name, team, class)
    VALUES (${q(eventId)}, ${q(key)}, ${q(name ?? '')}, ${q(team)}, ${q(riderClass)});\n`;
}

// Writes a whole fixture: { 'IMG_0001.jpg': { reading, confirmed, review, scene, ... } }.
export function describePhotos(server, { eventId, ids }, photos, riders = {}) {
  let text = 'BEGIN;\n';
  for (const [file, details] of Object.entries(photos)) {
    const id = ids[file];
    if (!id) throw new Error(`no photo ${file}`);
    text += readingSql(eventId, id, details) + detailsSql(id, details);
  }
  for (const [key, rider] of Object.entries(riders)) text += riderSql(eventId, key, rider);
  sql(server, text + 'COMMIT;\n');
}

// `count` more photos in the event, CL_00001.jpg..., each lending the thumbnail of one of the
// event's imported photos (their files do not exist); with `numbers`, each gets a confirmed
// number from 1 to `numbers`.
export function addClones(server, { eventId }, count, { numbers = 0 } = {}) {
  let text = `BEGIN;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ${count})
INSERT INTO assets (id, event_id, content_hash, import_status, created_at)
  SELECT printf('%s-%04x-4000-8000-%012x', lower(hex(randomblob(4))), i % 65536, i), ${q(eventId)}, 'clone' || i, 'indexed', ${NOW}
  FROM seq;
INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size)
  SELECT ${NEW_ID}, id, 'original', '/nowhere/' || id || '.jpg', 'present',
         printf('CL_%05d.jpg', CAST(substr(content_hash, 6) AS INTEGER)), '.jpg', 1 FROM assets WHERE event_id = ${q(eventId)} AND content_hash LIKE 'clone%';
CREATE TEMP TABLE lent AS
  SELECT row_number() OVER (ORDER BY p.rowid) - 1 AS n, p.path FROM previews p JOIN assets r ON r.id = p.asset_id
  WHERE r.event_id = ${q(eventId)} AND r.content_hash NOT LIKE 'clone%' AND p.kind = 'thumb';
INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at)
  SELECT ${NEW_ID}, a.id, 'thumb', l.path, 512, 341, 'local_raster', ${NOW}
  FROM assets a JOIN lent l ON l.n = a.rowid % (SELECT COUNT(*) FROM lent)
  WHERE a.event_id = ${q(eventId)} AND a.content_hash LIKE 'clone%';
`;
  if (numbers) {
    text += `INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at)
  SELECT ${NEW_ID}, id, event_id, CAST(rowid % ${numbers} + 1 AS TEXT), CAST(rowid % ${numbers} + 1 AS TEXT), 'ocr',
         'confirmed', ${NOW} FROM assets WHERE event_id = ${q(eventId)} AND content_hash LIKE 'clone%';
`;
  }
  sql(server, text + 'COMMIT;\n');
}

// ---- the page

// Opens the event from its home tile; the page goes to the event's first open step.
export async function openEventTile(p, name) {
  await tileOf(p, name).click();
  await p.page.locator('#steps-row').waitFor();
}

// The grid in its full mode, through "Altro" → "Tutte le foto e ricerca".
export async function showAllPhotos(p) {
  await p.page.click('#more-btn');
  await p.page.click('#more-menu [data-more="all"]');
  await p.page.locator('section[data-view="photos"]').waitFor();
  await p.page.locator('#photo-toolbar').waitFor();
}

export const cardOf = (p, id) => p.page.locator(`#photo-grid .photo-card[data-id="${id}"]`);

// The file names (or display names) of the grid's cards, in order.
export const gridNames = (p) => p.page.locator('#photo-grid .photo-card .name').allTextContents();

export const waitToast = (p, kind, text) => p.page.locator(`#toasts .toast.${kind}`, { hasText: text }).first().waitFor();

// People of an event as the face scan would leave them: { id, name, key (linked number),
// photos (photo ids) }, each photo one face "<person id>-<n>" whose tile file does not exist;
// every photo of the event counts as scanned.
export function describePeople(server, eventId, people) {
  let text = `BEGIN;\nUPDATE assets SET faces_scanned = 1 WHERE event_id = ${q(eventId)};\n`;
  for (const { id, name, key, photos } of people) {
    text += `INSERT INTO people (id, event_id, name, grouping_key, created_at)
      VALUES (${q(id)}, ${q(eventId)}, ${q(name)}, ${q(key)}, ${NOW});\n`;
    photos.forEach((photo, n) => {
      text += `INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding)
        VALUES (${q(`${id}-${n}`)}, ${q(photo)}, ${q(id)}, '[0,0,${10 + n},10]', 0.9, x'00');\n`;
    });
  }
  sql(server, text + 'COMMIT;\n');
}
