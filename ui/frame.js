// The page's frame: the local API client, message boxes and button helpers, the one state
// object, loading, navigation and the render step. Screens plug in through `screen` (what
// draws a view and what opening it loads) and `provide` (entry points the frame and other
// screens call by name through `call`); until a screen's file is part of the page, its
// entry points do nothing.

const token = document.querySelector('meta[name="vireta-token"]').content;

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

// A screen's parts: `render` draws it, `enter` runs once it is shown, `leave` before another is.
const SCREENS = {};
function screen(view, parts) {
  SCREENS[view] = parts;
}

const provided = {};
function provide(functions) {
  Object.assign(provided, functions);
}
function call(name, ...args) {
  const run = provided[name];
  return run ? run(...args) : undefined;
}

// ---- element builder: texts are always set as text, translated; never parsed as HTML

const TRANSLATED_PROPERTIES = new Set(['title', 'aria-label', 'placeholder']);

// Attributes are set in the order given: `loading` must come before `src` for a lazy picture.
function h(tag, properties, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(properties || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') element.className = value;
    else if (name === 'text') element.textContent = tr(value);
    else if (name.startsWith('on')) element.addEventListener(name.slice(2), value);
    else if (name === 'dataset') Object.assign(element.dataset, value);
    else if (name === 'value') element.value = value;
    else element.setAttribute(name, value === true ? '' : TRANSLATED_PROPERTIES.has(name) ? tr(value) : value);
  }
  appendChildren(element, children);
  return element;
}

function appendChildren(element, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendChildren(element, child);
    else if (child instanceof Node) element.append(child);
    else element.append(document.createTextNode(tr(String(child))));
  }
}

// ---- drawing a part of the page again

// A job's poll draws the open view again every few seconds. A part built of elements is built
// again only when what it shows has changed, and the element that had the keyboard focus in it
// comes back focused in the new drawing, found by its data-keep; a text field keeps its caret,
// and its text while unsaved. The photographer keeps their place while the program works.

// True while a part's children are replaced: a focused field dropped on the way must not save.
let redrawing = false;

function focusIn(container) {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !active.dataset.keep || !container.contains(active)) return null;
  const field = active instanceof HTMLInputElement && active.selectionStart !== null;
  return {
    keep: active.dataset.keep,
    typed: field && active.value !== active.defaultValue ? active.value : null,
    selection: field ? [active.selectionStart, active.selectionEnd, active.selectionDirection] : null,
  };
}

function replaceKeepingFocus(container, children) {
  const kept = focusIn(container);
  redrawing = true;
  try {
    container.replaceChildren(...children);
  } finally {
    redrawing = false;
  }
  if (!kept) return;
  const again = $$('[data-keep]', container).find((element) => element.dataset.keep === kept.keep);
  if (!again) return;
  if (kept.typed !== null) again.value = kept.typed;
  again.focus({ preventScroll: true });
  if (kept.selection && again.selectionStart !== null) again.setSelectionRange(...kept.selection);
}

const shownIn = new WeakMap();

// Builds the container's children again with `build` only when `shown`, what they show as plain
// values, differs from what its last drawing showed.
function redrawWhenChanged(container, shown, build) {
  const text = JSON.stringify(shown);
  if (shownIn.get(container) === text) return;
  shownIn.set(container, text);
  replaceKeepingFocus(container, build());
}

// ---- local storage under "vireta.": a storage that cannot be used is no storage

function store(key, value) {
  try {
    if (value === undefined) return localStorage.getItem('vireta.' + key);
    localStorage.setItem('vireta.' + key, value);
  } catch {
    // Disabled or private storage: reads give null, writes do nothing.
  }
  return null;
}

// ---- local API client

function requestError(message, status) {
  const error = new Error(message);
  error.status = status;
  return error;
}

async function api(path, options = {}) {
  const headers = { 'X-Vireta-Token': token, ...(options.headers || {}) };
  let response;
  try {
    response = await fetch(path, { ...options, headers });
  } catch (failure) {
    window.viretaLog('fetch failed ' + path + ' ' + failure);
    throw requestError(t("Vireta non risponde. Chiudi e riapri l'app."), 0);
  }
  let body = {};
  try {
    const text = await response.text();
    const parsed = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === 'object') body = parsed;
  } catch {
    body = {};
  }
  if (!response.ok) {
    const message = typeof body.error === 'string' && body.error ? body.error : 'Richiesta non riuscita.';
    throw requestError(t(message), response.status);
  }
  return body;
}

function post(path, body) {
  return api(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

// ---- the native bridge

function inApp() {
  return Boolean(window.ipc && typeof window.ipc.postMessage === 'function');
}

function sendToApp(message) {
  if (!inApp()) return false;
  window.ipc.postMessage(message);
  return true;
}

// ---- messages and buttons

function toast(text, kind = 'info', action) {
  const box = h('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' }, h('span', { text }));
  const close = () => box.remove();
  if (action) {
    const run = () => {
      close();
      action.run();
    };
    box.append(h('button', { type: 'button', class: kind === 'error' ? 'action primary' : 'action', onclick: run }, action.label));
  }
  box.append(h('button', { type: 'button', class: 'toast-close', 'aria-label': 'Chiudi', onclick: close }, '✕'));
  const area = $('#toasts');
  area.append(box);
  if (kind !== 'error') setTimeout(close, action ? 9000 : 4500);
  while (area.children.length > 4) area.firstElementChild.remove();
  return box;
}

function fail(error) {
  toast(error && error.message ? error.message : String(error), 'error');
}

async function busy(button, work) {
  if (button) button.disabled = true;
  try {
    return await work();
  } catch (error) {
    fail(error);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

const armings = new WeakMap();

function disarm(button) {
  const arming = armings.get(button);
  armings.delete(button);
  clearTimeout(arming.timer);
  button.classList.remove('armed');
  button.textContent = arming.label;
}

function armed(button, label, run) {
  if (button.classList.contains('armed') && armings.has(button)) {
    disarm(button);
    return run();
  }
  const arming = { label: button.textContent, timer: setTimeout(() => disarm(button), 5000) };
  armings.set(button, arming);
  button.classList.add('armed');
  button.textContent = tr(label);
  return undefined;
}

function capital(text) {
  return text ? text.charAt(0).toLocaleUpperCase(LOCALE) + text.slice(1) : text;
}

// Building a formatter costs far more than using one: the home draws a date per event.
const DATE_FORMAT = new Intl.DateTimeFormat(LOCALE, { day: 'numeric', month: 'long', year: 'numeric' });
const SIZE_FORMAT = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 1 });

function dateText(value) {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value ?? '');
  return DATE_FORMAT.format(date);
}

function sizeText(bytes) {
  return SIZE_FORMAT.format(Number(bytes || 0) / 1e9) + ' GB';
}

// ---- state

const STATUS = {
  CONFIRMED: 'Confermata',
  REVIEW_REQUIRED: 'Da verificare',
  UNKNOWN: 'Senza numero',
  UNANALYZED: 'Da leggere',
  ERROR: 'Non leggibile',
};
const ENHANCE = 'auto';
const NEW_EVENT = '__new__';
const VIEW_NAME = {
  home: 'Eventi',
  import: 'Importa',
  numbers: 'Leggi i numeri',
  photos: 'Controlla',
  gallery: 'Galleria',
  cleanup: 'Pulizia',
  export: 'Esporta',
  settings: 'Impostazioni',
  review: 'Da rivedere',
};
const STEPS = [
  ['import', 'Importa'],
  ['numbers', 'Leggi i numeri'],
  ['photos', 'Controlla'],
  ['gallery', 'Galleria'],
];
const PAGES = new Set(['settings']);
const EVENT_SCREENS = new Set(['import', 'numbers', 'photos', 'gallery', 'cleanup', 'export', 'review']);

const state = {
  view: 'home',
  events: [],
  eventId: null,
  assets: [],
  groups: [],
  stats: {},
  settings: {},
  presets: [],
  libraryPath: null,
  version: null,
  filter: 'ALL',
  search: '',
  scene: '',
  person: '',
  galleryTab: 'riders',
  people: null,
  faceScanFailed: false,
  sort: 'manual',
  selecting: false,
  selected: new Set(),
  strictness: 'normal',
  cleanup: null,
  rider: false,
  showAll: false,
  riderNumber: '',
  studio: {},
  job: false,
  back: null,
  model: { ready: true, engine: true, bytes: 0 },
};

function currentEvent() {
  return state.events.find((event) => event.id === state.eventId) || null;
}

function counts() {
  const c = { ALL: 0, CONFIRMED: 0, REVIEW_REQUIRED: 0, UNKNOWN: 0, UNANALYZED: 0, ERROR: 0, HIDDEN: 0 };
  for (const asset of state.assets) {
    if (asset.hidden) {
      c.HIDDEN += 1;
      continue;
    }
    c.ALL += 1;
    if (Object.hasOwn(STATUS, asset.status)) c[asset.status] += 1;
  }
  return c;
}

function nameOf(asset) {
  return asset.display_name || asset.filename || 'Foto';
}

function presetName(id) {
  if (id === ENHANCE) return 'Migliorata';
  const preset = state.presets.find((p) => p.id === id);
  return preset ? preset.name : id;
}

function enhance(ids, on, button) {
  return busy(button, async () => {
    if (!state.eventId) return;
    const answer = await post('/api/photos/look', { event_id: state.eventId, asset_ids: ids, look: on ? ENHANCE : '' });
    await loadAssets();
    render();
    const changed = answer.changed || 0;
    if (!on) toast(t('Miglioramento tolto da {0} foto.', changed), 'ok');
    else if (changed) toast(t('{0} foto migliorate: luce, contrasto e colori. Gli originali non cambiano.', changed), 'ok');
    else toast('Le foto sono già a posto: il miglioramento non cambierebbe nulla.', 'ok');
  });
}

// ---- loading

async function loadEvents() {
  const answer = await api('/api/events');
  state.events = Array.isArray(answer.events) ? answer.events : [];
  if (currentEvent()) return;
  const remembered = store('event');
  const known = (id) => state.events.some((event) => event.id === id);
  state.eventId = known(remembered) ? remembered : state.events.length ? state.events[0].id : null;
}

async function loadAssets() {
  const id = state.eventId;
  if (!id) {
    state.assets = [];
    state.groups = [];
    state.stats = {};
    call('setReviewBadges', 0);
    return;
  }
  const answer = api('/api/assets?event=' + encodeURIComponent(id));
  call('loadReviewCount');
  const listing = await answer;
  // Another event was opened while this one loaded: its own load fills the state.
  if (state.eventId !== id) return;
  state.assets = Array.isArray(listing.assets) ? listing.assets : [];
  state.groups = Array.isArray(listing.groups) ? listing.groups : [];
  state.stats = listing.stats && typeof listing.stats === 'object' ? listing.stats : {};
  const present = new Set(state.assets.map((asset) => asset.id));
  for (const selected of [...state.selected]) if (!present.has(selected)) state.selected.delete(selected);
}

async function loadSettings() {
  const answer = await api('/api/settings');
  state.settings = answer.settings && typeof answer.settings === 'object' ? answer.settings : {};
  state.presets = Array.isArray(answer.presets) ? answer.presets : [];
  state.libraryPath = answer.library_path ?? null;
  state.version = answer.version ?? null;
}

async function refresh() {
  try {
    await loadEvents();
    await loadAssets();
  } catch (error) {
    fail(error);
  }
  render();
}

async function checkOnline() {
  let online = null;
  try {
    const answer = await api('/api/online');
    if (typeof answer.online === 'boolean') online = answer.online;
  } catch {
    online = null;
  }
  state.online = online;
  const card = $('#offline-card');
  if (card) card.hidden = online !== false;
  if (state.view === 'numbers') drawView('numbers');
  return online;
}

// ---- steps and navigation

function stepStates() {
  const c = counts();
  const hasPhotos = state.assets.length > 0;
  const read = hasPhotos && c.UNANALYZED === 0;
  const done = {
    import: hasPhotos,
    numbers: read,
    photos: read && c.REVIEW_REQUIRED === 0,
    gallery: false,
  };
  const notes = {
    import: c.ALL ? String(c.ALL) : '',
    numbers: c.UNANALYZED ? t('{0} da leggere', c.UNANALYZED) : '',
    photos: c.REVIEW_REQUIRED ? t('{0} da controllare', c.REVIEW_REQUIRED) : '',
    gallery: state.groups.length ? t('{0} piloti', state.groups.length) : '',
  };
  let open = STEPS.findIndex(([key]) => !done[key]);
  if (open < 0) open = STEPS.length;
  const views = STEPS.map(([key]) => key);
  const current = state.back && state.back.view === 'gallery' ? 'gallery' : views.includes(state.view) ? state.view : null;
  return STEPS.map(([key, label], index) => {
    const reachable = index <= open || (key === 'gallery' && hasPhotos);
    const now = key === current;
    return { key, label, note: notes[key], done: done[key], reachable, current: now, state: now ? 'now' : done[key] ? 'done' : 'todo' };
  });
}

function firstOpenStep() {
  const step = stepStates().find((s) => s.reachable && !s.done && s.key !== 'gallery');
  return step ? step.key : 'gallery';
}

function goStep(key) {
  if (key === 'photos') {
    state.showAll = false;
    state.filter = 'REVIEW_REQUIRED';
    state.search = '';
  }
  show(key);
}

function jump(view, filter = 'ALL', search = '') {
  const back = { view: state.view, filter: state.filter, search: state.search };
  state.showAll = true;
  state.filter = filter;
  state.search = search;
  state.person = '';
  show(view);
  if (back.view !== view) state.back = back;
  renderShell();
}

function placeEntryCard(view) {
  const card = $('#entry-card');
  if (!card) return;
  const discipline = $('#discipline-card');
  const tabs = $('#gallery-tabs');
  if (view === 'import' && discipline) {
    discipline.after(card);
    card.hidden = false;
  } else if (view === 'gallery' && tabs) {
    tabs.before(card);
  }
}

function hideMoreMenu() {
  $('#more-menu').hidden = true;
  $('#more-btn').setAttribute('aria-expanded', 'false');
}

function show(view) {
  const leaving = view === state.view ? null : SCREENS[state.view];
  if (leaving && leaving.leave) leaving.leave();
  state.back = null;
  if (PAGES.has(view) && !PAGES.has(state.view)) state.pageBack = state.view;
  state.view = view;
  $('#settings-open').setAttribute('aria-current', PAGES.has(view) ? 'page' : 'false');
  hideMoreMenu();
  for (const section of $$('section.view')) section.hidden = section.dataset.view !== view;
  $('#main').scrollTop = 0;
  placeEntryCard(view);
  render();
  const screenParts = SCREENS[view];
  if (screenParts && screenParts.enter) screenParts.enter();
}

function drawView(view) {
  const screenParts = SCREENS[view];
  if (screenParts && screenParts.render) screenParts.render();
}

function render() {
  const event = currentEvent();
  setAthletesFor(event ? event.discipline : null);
  renderShell();
  drawView(state.view);
}

function stepPill(step, index) {
  return h(
    'button',
    {
      type: 'button',
      class: `step-pill ${step.state}`,
      role: 'listitem',
      disabled: !step.reachable && !step.current,
      dataset: { keep: step.key },
      onclick: () => goStep(step.key),
    },
    h('span', { class: 'step-mark' }, step.done ? '✓' : String(index + 1)),
    h('span', { class: 'step-label', text: step.label }),
    step.note ? h('small', { class: 'step-note' }, step.note) : null,
  );
}

function renderSteps() {
  const steps = stepStates();
  redrawWhenChanged($('#steps'), [athletes, steps], () => steps.map(stepPill));
}

function renderShell() {
  const event = currentEvent();
  const inEvent = EVENT_SCREENS.has(state.view) && Boolean(event);
  $('#steps-row').hidden = !inEvent;
  $('#top-event').hidden = !inEvent;
  if (inEvent) renderSteps();
  $('#top-back').hidden = !PAGES.has(state.view);
  const name = $('#event-name');
  name.textContent = inEvent ? tr(event.name) : '';
  name.title = inEvent ? tr(event.name) : '';
  $('#back-row').hidden = !state.back;
  syncToolbarBack();
  if (state.back) $('#back').textContent = t('← Torna a {0}', tr(VIEW_NAME[state.back.view] || state.back.view));
}

function syncToolbarBack() {
  const toolbar = $('#photo-toolbar');
  const button = $('#toolbar-back');
  if (!toolbar) return;
  const main = $('#main');
  const shown = toolbar.offsetParent !== null;
  const stuck =
    shown && Math.abs(toolbar.getBoundingClientRect().top - main.getBoundingClientRect().top) <= 1 && main.scrollTop > 0;
  toolbar.classList.toggle('stuck', stuck);
  if (!button) return;
  button.hidden = !(stuck && state.back);
  if (state.back) {
    const label = t('Torna a {0}', tr(VIEW_NAME[state.back.view] || state.back.view));
    button.title = label;
    button.setAttribute('aria-label', label);
  }
}

function openMore(key) {
  if (key === 'all') {
    state.showAll = true;
    state.filter = 'ALL';
    state.search = '';
    show('photos');
  } else {
    show(key);
  }
}

function removeTileMenus() {
  for (const menu of $$('.tile-menu')) menu.remove();
  for (const button of $$('.tile-menu-btn[aria-expanded="true"]')) button.setAttribute('aria-expanded', 'false');
}

function closeShareMenu() {
  const menu = $('#share-menu');
  if (!menu) return;
  menu.hidden = true;
  const button = $('#share-open');
  if (button) button.setAttribute('aria-expanded', 'false');
}

function onDocumentClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const go = target.closest('[data-go]');
  if (go) goStep(go.dataset.go);
  const more = target.closest('[data-more]');
  if (more) openMore(more.dataset.more);
  if (!target.closest('#more-btn, #more-menu')) hideMoreMenu();
  if (!target.closest('#share-open') || target.closest('#share-menu button')) closeShareMenu();
  if (!target.closest('.tile-menu, .tile-menu-btn')) removeTileMenus();
  if (target.closest('#toolbar-back')) $('#back').click();
}

function installFrameHandlers() {
  $('#event-home').addEventListener('click', () => show('home'));
  $('#top-logo').addEventListener('click', () => show('home'));
  for (const element of $$('[data-page-back]')) {
    element.addEventListener('click', () => show(state.pageBack && !PAGES.has(state.pageBack) ? state.pageBack : 'home'));
  }
  $('#back').addEventListener('click', () => {
    const back = state.back;
    if (!back) return;
    state.filter = back.filter;
    state.search = back.search;
    state.person = '';
    show(back.view);
  });
  $('#more-btn').addEventListener('click', () => {
    const menu = $('#more-menu');
    menu.hidden = !menu.hidden;
    $('#more-btn').setAttribute('aria-expanded', String(!menu.hidden));
  });
  $('#main').addEventListener('scroll', syncToolbarBack, { passive: true });
  document.addEventListener('click', onDocumentClick);
}
