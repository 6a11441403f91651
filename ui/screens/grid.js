// The windowed grid of the photos screen.
// Only the cards near the window are in the page (a card with its fields costs too much to
// build thousands of them), and those are kept by photo and rebuilt only when what they show
// changes: the redraw of every job poll touches only the photos that changed and keeps a
// half-typed field as it is. Padding above and below the cards stands for the rows left out.
const photoCards = new Map();
const GRID_MARGIN_SCREENS = 1;
let gridList = [];
let gridDraggable = false;
let gridHasCards = false;
let cardPitch = 0;

function cardKey(asset, draggable) {
  const groups = (asset.numbers || []).map((number) => {
    const group = groupOfNumber(number);
    return group ? [group.name, group.team, group.class] : null;
  });
  const selected = state.selected.has(asset.id);
  return JSON.stringify([asset, state.selecting, selected, draggable, athletes, presetName(asset.look), groups]);
}

// After a change made on a card the card shows the stored record again, even an unchanged one.
function forgetCard(id) {
  photoCards.delete(id);
}

function cardFor(asset, draggable) {
  const key = cardKey(asset, draggable);
  const kept = photoCards.get(asset.id);
  if (kept && kept.key === key) return kept.card;
  const card = photoCard(asset, draggable);
  photoCards.set(asset.id, { key, card });
  return card;
}

function gridMessage(text, action) {
  return h(
    'div',
    { class: 'grid-empty' },
    h('p', { text }),
    action ? h('button', { type: 'button', class: 'primary', onclick: action.run }, action.label) : null,
  );
}

function placeCards(grid, cards) {
  let at = grid.firstChild;
  for (const card of cards) {
    if (at === card) at = at.nextSibling;
    else grid.insertBefore(card, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

function gridMetrics(grid) {
  const style = getComputedStyle(grid);
  const columns = style.gridTemplateColumns.split(' ').filter((track) => track.endsWith('px')).length;
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  return { columns: Math.max(1, columns), rowGap: parseFloat(style.rowGap) || 0, rem };
}

// The rows within a screen's height of the visible part of #main get their cards.
function placeWindow(grid) {
  const { columns, rowGap, rem } = gridMetrics(grid);
  const pitch = cardPitch || 17 * rem;
  const main = $('#main');
  const view = main.clientHeight || innerHeight;
  const seen = main.getBoundingClientRect().top - grid.getBoundingClientRect().top;
  const margin = view * GRID_MARGIN_SCREENS;
  const rows = Math.ceil(gridList.length / columns);
  const first = Math.min(rows, Math.max(0, Math.floor((seen - margin) / pitch)));
  const last = Math.min(rows, Math.max(first, Math.ceil((seen + view + margin) / pitch)));
  const cards = gridList.slice(first * columns, last * columns).map((asset) => cardFor(asset, gridDraggable));
  placeCards(grid, cards);
  const extra = state.selecting ? 6 * rem : 0;
  grid.style.paddingTop = `${first * pitch}px`;
  grid.style.paddingBottom = `${Math.max(0, (rows - last) * pitch - rowGap) + extra}px`;
  const measured = cards.length ? cards[0].offsetHeight + rowGap : 0;
  // The first cards drawn tell the real height of a row; draw again once with it.
  if (measured && Math.abs(measured - pitch) > 1 && !cardPitch) {
    cardPitch = measured;
    placeWindow(grid);
  } else if (measured) {
    cardPitch = measured;
  }
}

function drawGrid() {
  const grid = $('#photo-grid');
  let message = null;
  if (!currentEvent()) {
    message = gridMessage('Nessun evento aperto', { label: 'Vai agli eventi', run: () => show('home') });
  } else if (!state.assets.length) {
    message = gridMessage('Nessuna foto in questo evento', { label: 'Importa foto', run: () => goStep('import') });
  } else if (!gridList.length) {
    message = gridMessage(state.showAll ? 'Nessuna foto con questo filtro.' : 'Nessuna foto da controllare.');
  }
  gridHasCards = !message;
  if (message) {
    grid.style.padding = '';
    grid.replaceChildren(message);
  } else {
    placeWindow(grid);
  }
  const listed = new Set(state.assets.map((asset) => asset.id));
  for (const id of photoCards.keys()) if (!listed.has(id)) photoCards.delete(id);
}

let windowQueued = false;

function followGridScroll() {
  if (windowQueued) return;
  windowQueued = true;
  requestAnimationFrame(() => {
    windowQueued = false;
    if (state.view === 'photos' && gridHasCards) placeWindow($('#photo-grid'));
  });
}
