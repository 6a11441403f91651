// The events home: one tile per event beside the new-event tile, the event dialogs, and
// opening, creating, renaming and removing events.

const TILE_STATES = [
  [(event) => !event.photos, 'Vuoto', 'plain'],
  [(event) => event.unread_photos > 0, 'Da leggere', 'warn'],
  [(event) => event.review_photos > 0, 'Da controllare', 'warn'],
  [() => true, 'Pronto', 'ok'],
];

function tileState(event) {
  const [, label, kind] = TILE_STATES.find(([applies]) => applies(event));
  return { label, kind };
}

function askName(title, value, ok, discipline) {
  const dialog = $('#name-dialog');
  const input = $('#name-input');
  $('#name-title').textContent = tr(title);
  $('#name-ok').textContent = tr(ok);
  input.value = value;
  $('#name-discipline-row').hidden = !discipline;
  $('#name-discipline').value = 'moto';
  return new Promise((resolve) => {
    let answer = null;
    $('#name-form').onsubmit = (event) => {
      event.preventDefault();
      answer = input.value.trim() || null;
      dialog.close();
    };
    $('#name-cancel').onclick = () => dialog.close();
    dialog.addEventListener('close', () => resolve(answer), { once: true });
    dialog.showModal();
    input.focus();
    input.select();
  });
}

async function openEvent(id, view) {
  state.eventId = id;
  state.people = null;
  state.faceScanFailed = false;
  state.cleanup = null;
  const entryResult = $('#entry-result');
  if (entryResult) entryResult.hidden = true;
  store('event', id);
  state.selected.clear();
  await refresh();
  goStep(view || firstOpenStep());
}

async function createEvent(name) {
  const answer = await post('/api/events', { name, discipline: $('#name-discipline').value });
  return answer.id;
}

function todayText() {
  return new Date().toLocaleDateString(LOCALE, { day: 'numeric', month: 'long' });
}

async function newEvent() {
  const name = await askName("Nome dell'evento", t('Evento del {0}', todayText()), 'Crea e apri', true);
  if (!name) return;
  await busy(null, async () => {
    const id = await createEvent(name);
    await openEvent(id, 'import');
  });
}

function eventActivation(element, run) {
  element.addEventListener('click', run);
  element.addEventListener('keydown', (event) => {
    if (event.target !== element || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    run();
  });
}

function newEventTile() {
  const tile = h(
    'article',
    { class: 'event-tile new-tile', role: 'button', tabindex: '0', dataset: { dropEvent: NEW_EVENT, keep: NEW_EVENT } },
    h('h2', { class: 'new-title', text: '＋ Nuovo evento' }),
    h('small', { text: 'trascina qui le foto per cominciare da zero' }),
  );
  eventActivation(tile, newEvent);
  return tile;
}

async function renameEvent(event) {
  const name = await askName("Rinomina l'evento", event.name, 'Salva', false);
  if (!name || name === event.name) return;
  await busy(null, async () => {
    await post('/api/events/rename', { event_id: event.id, name });
    await refresh();
    renderHome();
    toast('Evento rinominato.', 'ok');
  });
}

function removeEvent(event, button) {
  armed(button, "Conferma: togli l'evento", () =>
    busy(button, async () => {
      await post('/api/events/delete', { event_id: event.id });
      if (state.eventId === event.id) state.eventId = null;
      await refresh();
      renderHome();
      toast('Evento tolto dalla libreria. Le foto sul disco restano dove sono.', 'ok');
    }),
  );
}

function toggleTileMenu(tile, event, button) {
  const open = $('.tile-menu', tile);
  removeTileMenus();
  if (!open) openTileMenu(tile, event, button);
}

function openTileMenu(tile, event, button) {
  const remove = h(
    'button',
    { type: 'button', class: 'danger', dataset: { keep: 'remove:' + event.id } },
    'Togli dalla libreria',
  );
  remove.addEventListener('click', () => removeEvent(event, remove));
  const menu = h(
    'div',
    { class: 'tile-menu', role: 'menu' },
    h(
      'button',
      { type: 'button', dataset: { keep: 'rename:' + event.id }, onclick: () => renameEvent(event) },
      'Rinomina',
    ),
    remove,
  );
  menu.addEventListener('click', (click) => click.stopPropagation());
  menu.addEventListener('keydown', (key) => key.stopPropagation());
  tile.append(menu);
  button.setAttribute('aria-expanded', 'true');
}

function eventTile(event, menuOpen) {
  const status = tileState(event);
  const tile = h('article', {
    class: event.cover ? 'event-tile has-cover' : 'event-tile',
    role: 'button',
    tabindex: '0',
    dataset: { dropEvent: event.id, keep: 'tile:' + event.id },
  });
  if (event.cover) {
    tile.style.backgroundImage = `linear-gradient(rgba(10, 10, 8, 0.15), rgba(10, 10, 8, 0.85)), url(${JSON.stringify(String(event.cover))})`;
  }
  const menuButton = h(
    'button',
    {
      type: 'button',
      class: 'tile-menu-btn',
      'aria-label': t('Altro su {0}', event.name),
      'aria-haspopup': 'true',
      'aria-expanded': 'false',
      dataset: { keep: 'menu:' + event.id },
    },
    '⋯',
  );
  menuButton.addEventListener('click', (click) => {
    click.stopPropagation();
    toggleTileMenu(tile, event, menuButton);
  });
  tile.append(
    h('h2', { class: 'tile-name', text: event.name, title: event.name }),
    h(
      'div',
      { class: 'chips' },
      h('span', { class: `chip ${status.kind}`, text: status.label }),
      h('span', { class: 'chip', text: t('{0} foto', event.photos || 0) }),
      event.riders ? h('span', { class: 'chip', text: t('{0} piloti', event.riders) }) : null,
    ),
    h('small', { class: 'tile-date', text: t('Creato il {0}', dateText(event.created_at)) }),
    menuButton,
  );
  eventActivation(tile, () => busy(null, () => openEvent(event.id)));
  if (menuOpen) openTileMenu(tile, event, menuButton);
  return tile;
}

// The grid fills the window: the new-event tile is the large one, and the last row's free
// cells go to the last event.
function homeLayout(n) {
  if (n === 0) return { mode: 'solo', columns: 1, rows: 1 };
  if (n <= 2) return { mode: 'fill roomy', columns: 2, rows: n, newRows: n === 2 ? 2 : 1, newColumns: 1, lastSpan: 1 };
  const rows = Math.max(2, Math.ceil((n + 4) / 4));
  const free = rows * 4 - 4 - n;
  return { mode: 'fill', columns: 4, rows, newRows: 2, newColumns: 2, lastSpan: 1 + free };
}

// Tiles drawn anew keep what the old ones showed of the photographer's doing: an open menu (a
// list that arrives under it must not close it), a dragged file's highlight, and the focus.
function homeTiles(grid, layout) {
  const openMenu = $('.tile-menu', grid);
  const menuFor = openMenu ? openMenu.closest('.event-tile').dataset.dropEvent : null;
  const over = $('.event-tile.over', grid);
  const tiles = [newEventTile(), ...state.events.map((event) => eventTile(event, String(event.id) === menuFor))];
  if (over) for (const tile of tiles) tile.classList.toggle('over', tile.dataset.dropEvent === over.dataset.dropEvent);
  if (layout.mode !== 'solo') {
    tiles[0].style.gridRow = `span ${layout.newRows}`;
    tiles[0].style.gridColumn = `span ${layout.newColumns}`;
    if (layout.lastSpan > 1) tiles[tiles.length - 1].style.gridColumn = `span ${layout.lastSpan}`;
  }
  return tiles;
}

function renderHome() {
  const grid = $('#home-tiles');
  const layout = homeLayout(state.events.length);
  const dragging = grid.classList.contains('dragging');
  grid.className = layout.mode + (dragging ? ' dragging' : '');
  grid.style.gridTemplateColumns = layout.mode === 'solo' ? '' : `repeat(${layout.columns}, minmax(0, 1fr))`;
  grid.style.gridTemplateRows = layout.mode === 'solo' ? '' : `repeat(${layout.rows}, minmax(min-content, 1fr))`;
  redrawWhenChanged(grid, [athletes, state.events], () => homeTiles(grid, layout));
}

screen('home', {
  render: renderHome,
  enter: () =>
    loadEvents()
      .then(renderHome)
      .catch(fail),
});

// Both discipline menus carry the same options before the static texts are captured.
$('#name-discipline').replaceChildren(...$$('#discipline option').map((option) => option.cloneNode(true)));
