// The photo grid: the open event's photos as cards with their numbers, filtered, searched and
// sorted in the page; typing numbers, renaming, hiding, the improvement, selection with its
// action bar. It opens narrowed to the photos that need a decision. The grid's windowing is in
// grid.js, reordering by dragging in reorder.js.

const GRID_TABS = [
  ['ALL', 'Tutte'],
  ['CONFIRMED', 'Confermate'],
  ['REVIEW_REQUIRED', 'Da verificare'],
  ['UNKNOWN', 'Senza numero'],
  ['UNANALYZED', 'Da leggere'],
  ['ERROR', 'Non leggibili'],
  ['HIDDEN', 'Nascoste'],
];
const SCENES = [
  ['race', 'In gara'],
  ['pack', 'In gruppo'],
  ['people', 'Persone'],
];
const STATUS_TONE = { REVIEW_REQUIRED: 'warn', UNKNOWN: 'danger', ERROR: 'danger' };
const NAME_ORDER = new Intl.Collator('it', { numeric: true });

function photoById(id) {
  return state.assets.find((asset) => asset.id === id) || null;
}

function riderExtra(group) {
  if (!group) return '';
  return [group.team, group.class].filter(Boolean).join(' · ');
}

let groupsIndexed = null;
let groupsByNumber = new Map();

function groupOfNumber(number) {
  if (groupsIndexed !== state.groups) {
    groupsIndexed = state.groups;
    groupsByNumber = new Map(state.groups.map((group) => [String(group.display_number).toUpperCase(), group]));
  }
  return groupsByNumber.get(String(number).toUpperCase()) || null;
}

// ---- the grid's list

function searchText(text) {
  return String(text ?? '')
    .trim()
    .toUpperCase()
    .replace(/^#/, '');
}

const withoutLeadingZeros = (text) => text.replace(/^0+/, '');

function carriesNumber(asset, wanted) {
  const bare = withoutLeadingZeros(wanted);
  return [...(asset.numbers || []), ...(asset.review_numbers || [])].some((number) => {
    const own = String(number).toUpperCase();
    return own === wanted || withoutLeadingZeros(own) === bare;
  });
}

const sceneOf = (asset) => asset.scene || 'race';
const sharpnessOf = (asset) => Number(asset.quality && asset.quality.sharpness) || 0;

function filteredAssets() {
  let list =
    state.filter === 'HIDDEN'
      ? state.assets.filter((asset) => asset.hidden)
      : state.assets.filter((asset) => !asset.hidden && (state.filter === 'ALL' || asset.status === state.filter));
  if (state.scene) list = list.filter((asset) => sceneOf(asset) === state.scene);
  if (state.person) list = list.filter((asset) => (asset.people || []).includes(state.person));
  const wanted = searchText(state.search);
  if (wanted) list = list.filter((asset) => carriesNumber(asset, wanted));
  if (state.sort === 'name') list = [...list].sort((a, b) => NAME_ORDER.compare(nameOf(a), nameOf(b)));
  else if (state.sort === 'sharp') list = [...list].sort((a, b) => sharpnessOf(b) - sharpnessOf(a));
  return list;
}

// ---- badges and cards

function chip(kind, ...children) {
  return h('span', { class: kind ? `chip ${kind}` : 'chip' }, ...children);
}

// The plate chips alone for riders; for the photographer also teams, status, look and hiding.
function badgesFor(asset, platesOnly) {
  const numbers = asset.numbers || [];
  const badges = numbers.map((number) => {
    const group = platesOnly ? null : groupOfNumber(number);
    return chip('plate', '#' + number, group && group.name ? ' ' + group.name : null);
  });
  if (platesOnly) return badges;
  for (const number of numbers) {
    const extra = riderExtra(groupOfNumber(number));
    if (extra) badges.push(chip('extra', extra));
  }
  if (asset.status !== 'CONFIRMED') {
    // A long list wraps between candidates, never inside one.
    const candidates = (asset.review_numbers || []).flatMap((number) => [
      ' ',
      h('span', { class: 'candidate', text: '?' + number }),
    ]);
    const word = h('span', { text: STATUS[asset.status] || asset.status });
    badges.push(chip(`status ${STATUS_TONE[asset.status] || ''}`, word, ...candidates));
  }
  if (asset.look) badges.push(chip('look', presetName(asset.look)));
  if (asset.hidden) badges.push(chip('', 'Nascosta'));
  return badges;
}

function thumbButton(asset, name) {
  const selected = state.selected.has(asset.id);
  return h(
    'button',
    {
      type: 'button',
      class: 'thumb',
      'aria-label': t(state.selecting ? 'Seleziona {0}' : 'Apri {0}', name),
      'aria-pressed': state.selecting ? String(selected) : null,
      onclick: () => pressThumb(asset.id),
    },
    asset.thumb
      ? h('img', { loading: 'lazy', decoding: 'async', src: asset.thumb, alt: '', draggable: 'false' })
      : h('span', { class: 'no-thumb', text: 'Nessuna anteprima' }),
    h('span', { class: 'badges' }, badgesFor(asset, false)),
    state.selecting ? h('span', { class: 'check', 'aria-hidden': 'true' }, selected ? '✓' : '') : null,
  );
}

function nameLine(asset, name) {
  return h(
    'div',
    { class: 'name-line' },
    h('span', { class: 'name', text: name, title: asset.filename || null }),
    h(
      'button',
      {
        type: 'button',
        class: 'icon',
        title: 'Rinomina',
        'aria-label': t('Rinomina {0}', name),
        onclick: (event) => openRename(event.currentTarget, asset.id),
      },
      '✎',
    ),
  );
}

function numbersForm(asset, name) {
  const field = h('input', {
    class: 'numbers-field',
    value: (asset.numbers || []).join(', '),
    placeholder: (asset.review_numbers || []).join(', ') || 'Numero',
    'aria-label': t('Numeri di {0}', name),
    autocomplete: 'off',
    spellcheck: 'false',
  });
  const save = h('button', { type: 'submit' }, 'Salva');
  const submit = (event) => {
    event.preventDefault();
    const current = photoById(asset.id);
    if (current) saveNumbers(current, field.value, save);
  };
  return h('form', { class: 'numbers-form field-form', onsubmit: submit }, field, save);
}

function photoCard(asset, draggable) {
  const name = nameOf(asset);
  const classes = ['photo-card'];
  if (asset.hidden) classes.push('is-hidden');
  if (state.selected.has(asset.id)) classes.push('selected');
  return h(
    'article',
    { class: classes.join(' '), dataset: { id: asset.id }, draggable: draggable ? 'true' : null },
    thumbButton(asset, name),
    nameLine(asset, name),
    numbersForm(asset, name),
  );
}

// ---- typing numbers and renaming

function typedNumbers(text) {
  return String(text)
    .split(/[\s,]+/)
    .map((piece) => piece.trim().replace(/^#/, ''))
    .filter(Boolean);
}

const plateList = (numbers) => numbers.map((number) => '#' + number).join(' ');

async function reloadPhotos() {
  await loadAssets();
  render();
}

// Resolves true once the numbers are stored and the page reloaded.
async function saveNumbers(asset, text, button, reload = reloadPhotos) {
  const numbers = typedNumbers(text);
  if (!numbers.length) {
    toast('Scrivi almeno un numero. Per una foto senza pilota apri la foto e scegli «Nessun numero».', 'error');
    return false;
  }
  const saved = await busy(button, async () => {
    await post('/api/assign', { event_id: state.eventId, asset_id: asset.id, numbers });
    forgetCard(asset.id);
    await reload();
    toast(t('Numero salvato: {0}. Una nuova lettura non lo cambierà.', plateList(numbers)), 'ok');
    return true;
  });
  return saved === true;
}

function openRename(button, id) {
  const asset = photoById(id);
  const line = button.closest('.name-line');
  if (!asset || !line) return;
  const field = h('input', {
    value: asset.display_name || '',
    placeholder: asset.filename || '',
    'aria-label': 'Nuovo nome',
    autocomplete: 'off',
    spellcheck: 'false',
  });
  const ok = h('button', { type: 'submit' }, 'OK');
  const submit = (event) => {
    event.preventDefault();
    renamePhoto(id, field.value, ok);
  };
  line.replaceWith(h('form', { class: 'rename-form', onsubmit: submit }, field, ok));
  field.focus();
}

function renamePhoto(id, typed, button) {
  return busy(button, async () => {
    await post('/api/photos/rename', { asset_id: id, name: typed });
    forgetCard(id);
    await reloadPhotos();
    toast(typed.trim() ? 'Foto rinominata.' : 'Torna il nome del file.', 'ok');
  });
}

// ---- selection and the action bar

function pressThumb(id) {
  if (!state.selecting) {
    const index = gridList.findIndex((asset) => asset.id === id);
    if (index >= 0) openLightbox(gridList, index, false);
    return;
  }
  if (state.selected.has(id)) state.selected.delete(id);
  else state.selected.add(id);
  render();
}

function toggleSelecting() {
  state.selecting = !state.selecting;
  if (!state.selecting) state.selected.clear();
  render();
}

function selectedOrComplain() {
  const ids = [...state.selected];
  if (!ids.length) toast('Seleziona prima qualche foto toccandole.', 'error');
  return ids;
}

function bulkAction(button, send, message) {
  const ids = selectedOrComplain();
  if (!ids.length) return undefined;
  return busy(button, async () => {
    await send(ids);
    state.selected.clear();
    await reloadPhotos();
    toast(t(message, ids.length), 'ok');
  });
}

const hideBody = (ids, hidden) => ({ event_id: state.eventId, asset_ids: ids, hidden });
const lookBody = (ids, look) => ({ event_id: state.eventId, asset_ids: ids, look });

function assignSelected(event) {
  event.preventDefault();
  const field = $('#assign-numbers');
  const ids = selectedOrComplain();
  if (!ids.length) return undefined;
  const numbers = typedNumbers(field.value);
  if (!numbers.length) {
    toast('Scrivi il numero da assegnare.', 'error');
    return undefined;
  }
  return busy($('#assign-form button[type="submit"]'), async () => {
    for (const id of ids) await post('/api/assign', { event_id: state.eventId, asset_id: id, numbers });
    state.selected.clear();
    field.value = '';
    await reloadPhotos();
    toast(t('{0} assegnato a {1} foto.', plateList(numbers), ids.length), 'ok');
  });
}

function selectAllListed() {
  for (const asset of gridList) state.selected.add(asset.id);
  render();
}

// ---- drawing

// The narrow mode shows only what needs a decision.
function narrowToCheck() {
  state.filter = 'REVIEW_REQUIRED';
  state.search = '';
  state.scene = '';
  state.person = '';
  if (state.selecting) {
    state.selecting = false;
    state.selected.clear();
  }
}

function drawPhotosHead(c) {
  const title = $('#photos-title');
  const lead = $('#photos-lead');
  $('#photos-next').hidden = state.showAll;
  if (state.showAll) {
    title.textContent = tr('Tutte le foto');
    lead.textContent = tr(
      "Cerca per numero, rinomina, nascondi e trascina le foto per cambiare l'ordine in cui le vedono i piloti.",
    );
    return;
  }
  const pending = c.REVIEW_REQUIRED;
  title.textContent = pending ? t('{0} foto da controllare', pending) : tr('Tutto controllato');
  let text = pending ? tr('Conferma il numero e vai avanti. Le altre foto sono già a posto.') : tr("Non c'è niente da decidere.");
  if (c.UNKNOWN) text += ' ' + t('{0} foto senza numero: le trovi in «Altro».', c.UNKNOWN);
  lead.textContent = text;
}

function setFilter(filter) {
  state.filter = filter;
  render();
}

function drawTabs(c) {
  const shown = GRID_TABS.filter(([key]) => key !== 'ERROR' || c.ERROR > 0 || state.filter === 'ERROR').map(
    ([key, label]) => [key, label, c[key], state.filter === key],
  );
  redrawWhenChanged($('#photo-tabs'), shown, () =>
    shown.map(([key, label, count, pressed]) =>
      h(
        'button',
        {
          type: 'button',
          class: 'tab',
          'aria-pressed': String(pressed),
          dataset: { keep: key },
          onclick: () => setFilter(key),
        },
        h('span', { text: label }),
        h('span', { class: 'count' }, count.toLocaleString(LOCALE)),
      ),
    ),
  );
}

function drawControls() {
  const search = $('#photo-search');
  if (document.activeElement !== search && search.value !== state.search) search.value = state.search;
  $('#photo-sort').value = state.sort;
  const select = $('#photo-select');
  select.textContent = tr(state.selecting ? 'Fine selezione' : 'Seleziona');
  select.setAttribute('aria-pressed', String(state.selecting));
  const enhanced = state.assets.some((asset) => !asset.hidden && asset.look);
  const all = $('#enhance-all');
  all.textContent = tr(enhanced ? '✨ Togli miglioramento' : '✨ Migliora tutte');
  all.setAttribute('aria-pressed', String(enhanced));
  all.disabled = state.assets.length === 0;
}

function drawSceneChips(shown) {
  const row = $('#scene-chips');
  const mixed = state.assets.some((asset) => asset.scene === 'pack' || asset.scene === 'people');
  row.hidden = !shown || !(mixed || state.scene);
  if (row.hidden) return;
  const visible = state.assets.filter((asset) => !asset.hidden);
  const chips = [];
  for (const [scene, label] of SCENES) {
    const count = visible.filter((asset) => sceneOf(asset) === scene).length;
    // A chip in use stays, so the filter can always be lifted.
    if (count || state.scene === scene) chips.push([scene, label, count]);
  }
  redrawWhenChanged(row, [state.scene, chips], () =>
    chips.map(([scene, label, count]) => sceneChip(scene, label, count)),
  );
}

function sceneChip(scene, label, count) {
  const pressed = state.scene === scene;
  const toggle = () => {
    state.scene = pressed ? '' : scene;
    render();
  };
  return h(
    'button',
    { type: 'button', class: 'filter-chip', 'aria-pressed': String(pressed), dataset: { keep: scene }, onclick: toggle },
    h('span', { text: label }),
    h('small', {}, count.toLocaleString(LOCALE)),
  );
}

function personChip() {
  const person = (state.people || []).find((p) => p.id === state.person);
  const clear = () => {
    state.person = '';
    render();
  };
  return h(
    'button',
    {
      type: 'button',
      class: 'filter-chip person',
      'aria-pressed': 'true',
      title: 'Mostra tutte le foto',
      dataset: { keep: 'person' },
      onclick: clear,
    },
    h('span', { text: person && person.name ? person.name : 'Questa persona' }),
    ' ✕',
  );
}

function groupChip(group, searched) {
  const number = String(group.display_number);
  const pressed = searched === number.toUpperCase();
  const press = () => {
    state.search = pressed ? '' : number;
    render();
  };
  return h(
    'button',
    {
      type: 'button',
      class: 'filter-chip number',
      'aria-pressed': String(pressed),
      dataset: { keep: 'number:' + number },
      title: t('{0} foto', group.photos),
      onclick: press,
    },
    h('b', {}, '#' + number),
    group.name ? ' ' + group.name : null,
    h('small', {}, Number(group.photos || 0).toLocaleString(LOCALE)),
  );
}

function drawNumberChips(shown) {
  const row = $('#number-chips');
  row.hidden = !shown;
  if (!shown) return;
  const searched = searchText(state.search);
  // An event may have hundreds of numbers: the row is drawn again only when it changes.
  const shownGroups = state.groups.map((group) => [group.display_number, group.name, group.photos]);
  redrawWhenChanged(row, [shownGroups, searched, state.person, state.people, athletes], () => {
    const clearAll = () => {
      state.search = '';
      state.person = '';
      render();
    };
    const chips = [
      state.person ? personChip() : null,
      h(
        'button',
        {
          type: 'button',
          class: 'filter-chip',
          'aria-pressed': String(!searched && !state.person),
          dataset: { keep: 'all' },
          onclick: clearAll,
        },
        h('span', { text: 'Tutti' }),
      ),
      ...state.groups.map((group) => groupChip(group, searched)),
    ];
    return chips.filter(Boolean);
  });
}

function drawHint(draggable) {
  let hint = '';
  if (state.selecting) hint = 'Tocca le foto per selezionarle.';
  else if (draggable && state.assets.length > 1) hint = "Trascina una foto per cambiare l'ordine in cui la vedono i piloti.";
  $('#photo-hint').textContent = tr(hint);
}

function drawSelectBar() {
  $('#select-bar').hidden = !state.selecting;
  $('#select-count').textContent = t('{0} selezionate', state.selected.size);
}

function renderPhotos() {
  if (!state.showAll) narrowToCheck();
  const c = counts();
  gridList = filteredAssets();
  gridDraggable = canDrag();
  const draggable = gridDraggable;
  drawPhotosHead(c);
  $('#photo-toolbar').hidden = !state.showAll;
  if (state.showAll) {
    drawTabs(c);
    drawControls();
  }
  drawSceneChips(state.showAll);
  drawNumberChips(state.showAll);
  drawHint(draggable);
  drawGrid();
  drawSelectBar();
  syncToolbarBack();
}

// ---- handlers of the screen's fixed controls

function installPhotoControls() {
  $('#photo-search').addEventListener('input', (event) => {
    state.search = event.target.value;
    render();
  });
  $('#photo-sort').addEventListener('change', (event) => {
    state.sort = event.target.value;
    render();
  });
  $('#photo-select').addEventListener('click', toggleSelecting);
  $('#enhance-all').addEventListener('click', (event) => {
    const button = event.currentTarget;
    enhance([], button.getAttribute('aria-pressed') !== 'true', button);
  });
  $('#assign-form').addEventListener('submit', assignSelected);
  const bulk = [
    ['#bulk-hide', (ids) => post('/api/photos/hide', hideBody(ids, true)), '{0} foto nascoste. Le trovi in «Nascoste».'],
    ['#bulk-show', (ids) => post('/api/photos/hide', hideBody(ids, false)), '{0} foto di nuovo visibili.'],
    ['#bulk-enhance', (ids) => post('/api/photos/look', lookBody(ids, ENHANCE)), '{0} foto migliorate.'],
    ['#bulk-plain', (ids) => post('/api/photos/look', lookBody(ids, '')), 'Miglioramento tolto da {0} foto.'],
  ];
  for (const [selector, send, message] of bulk) {
    $(selector).addEventListener('click', (event) => bulkAction(event.currentTarget, send, message));
  }
  $('#select-all').addEventListener('click', selectAllListed);
  $('#select-none').addEventListener('click', () => {
    state.selected.clear();
    render();
  });
  installDragging($('#photo-grid'));
  $('#main').addEventListener('scroll', followGridScroll, { passive: true });
  window.addEventListener('resize', followGridScroll);
}

installPhotoControls();
screen('photos', { render: renderPhotos });
provide({ riderExtra });
