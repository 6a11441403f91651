// The gallery view: the sharing controls, the tab row, the notice and the riders' list; the
// people's tab is drawn by people.js. Both lists are drawn again by every job poll that changes
// them, so a field being typed in survives the redraw.

const GALLERY_TABS = [
  ['riders', 'Piloti'],
  ['people', 'Persone'],
];

// ---- fields that save when left

// `save` runs when the photographer presses Enter in the field or leaves it; it decides itself
// whether anything changed, so Enter then leaving saves once. The field's default value is its
// last saved text: what differs from it is still being typed.
function savedOnLeave(input, save) {
  input.defaultValue = input.value;
  const leave = () => {
    save();
    input.defaultValue = input.value;
  };
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    leave();
  });
  input.addEventListener('blur', () => {
    if (!redrawing && input.isConnected) leave();
  });
  return input;
}

// A one-line text field of a cell, known across redraws by `field`, saved when left.
function cellField({ className, value, placeholder, maxLength, label, field }, save) {
  const input = h('input', {
    type: 'text',
    class: className,
    value,
    placeholder,
    maxlength: String(maxLength),
    'aria-label': label,
    dataset: { keep: field },
  });
  return savedOnLeave(input, () => save(input));
}

// Text that is the photographer's own (names, numbers): shown as it is, never translated.
function plainText(tag, className, text) {
  const element = h(tag, { class: className });
  element.textContent = text;
  return element;
}

// ---- riders

let coversIndexed = null;
let assetsById = new Map();

function coverOf(group) {
  if (coversIndexed !== state.assets) {
    coversIndexed = state.assets;
    assetsById = new Map(state.assets.map((asset) => [asset.id, asset]));
  }
  return (group.cover && assetsById.get(group.cover)) || null;
}

function saveRiderName(drawnGroup, input) {
  // The cell may outlive its group's object: the list is drawn again only when it changes.
  const group = state.groups.find((g) => g.grouping_key === drawnGroup.grouping_key) || drawnGroup;
  const name = input.value.trim();
  if (name === (group.name || '')) return undefined;
  group.name = name;
  const number = String(group.display_number);
  return busy(null, async () => {
    await post('/api/riders/name', { event_id: state.eventId, grouping_key: group.grouping_key, name });
    toast(name ? t('#{0} è {1}.', number, name) : t('Nome tolto da #{0}.', number), 'ok');
  });
}

function riderCell(group) {
  const number = String(group.display_number);
  const cover = coverOf(group);
  const name = cellField(
    {
      className: 'rider-name',
      value: group.name || '',
      placeholder: 'Nome (facoltativo)',
      maxLength: 120,
      label: t('Nome del pilota #{0}', number),
      field: 'rider:' + group.grouping_key,
    },
    (input) => saveRiderName(group, input),
  );
  const extra = call('riderExtra', group);
  return h(
    'article',
    { class: 'num-cell' },
    h(
      'button',
      {
        type: 'button',
        class: 'num-cover',
        'aria-label': t('Vedi le foto di #{0}', number),
        dataset: { keep: 'cover:' + group.grouping_key },
        onclick: () => jump('photos', 'ALL', number),
      },
      cover && cover.thumb ? h('img', { loading: 'lazy', decoding: 'async', src: cover.thumb, alt: '' }) : null,
      plainText('span', 'plate', '#' + number),
    ),
    h(
      'div',
      { class: 'num-meta' },
      name,
      extra ? plainText('small', 'muted', extra) : null,
      h('small', { class: 'muted' }, t('{0} foto', group.photos ?? 0)),
    ),
  );
}

function riderCells() {
  if (!state.groups.length) {
    return [
      h(
        'div',
        { class: 'empty' },
        h('strong', { text: 'Nessun numero confermato ancora' }),
        h('p', { text: 'Leggi i numeri o assegnali a mano nelle foto.' }),
        h('button', { type: 'button', class: 'primary', onclick: () => goStep('numbers') }, 'Leggi i numeri'),
      ),
    ];
  }
  return state.groups.map(riderCell);
}

function drawRiders() {
  const shown = state.groups.map((g) => [
    g.grouping_key,
    g.display_number,
    g.name,
    g.team,
    g.class,
    g.photos,
    coverOf(g)?.thumb ?? null,
  ]);
  redrawWhenChanged($('#rider-list'), [state.eventId, athletes, shown], riderCells);
}

// ---- the view

function chooseGalleryTab(key) {
  state.galleryTab = key;
  renderGallery();
}

function drawGalleryTabs() {
  const row = $('#gallery-tabs');
  if (!row.children.length) {
    for (const [key] of GALLERY_TABS) {
      row.append(
        h(
          'button',
          { type: 'button', class: 'tab', dataset: { tab: key }, onclick: () => chooseGalleryTab(key) },
          h('span', { class: 'tab-label' }),
          h('span', { class: 'count' }),
        ),
      );
    }
  }
  const people = state.people ? state.people.filter((person) => person.photos >= 2).length : null;
  const shownCount = {
    riders: state.groups.length.toLocaleString(LOCALE),
    people: people === null ? '' : people.toLocaleString(LOCALE),
  };
  GALLERY_TABS.forEach(([key, label], index) => {
    const button = row.children[index];
    button.setAttribute('aria-pressed', String(state.galleryTab === key));
    button.querySelector('.tab-label').textContent = tr(label);
    button.querySelector('.count').textContent = shownCount[key];
  });
}

function drawGalleryNotice() {
  const waiting = counts().REVIEW_REQUIRED;
  $('#gallery-notice').hidden = waiting === 0;
  if (!waiting) return;
  const text =
    waiting === 1
      ? '{0} foto aspetta che tu confermi il numero: finché non lo fai non sono nella galleria.'
      : '{0} foto aspettano che tu confermi il numero: finché non lo fai non sono nella galleria.';
  $('#gallery-notice-text').textContent = t(text, waiting);
}

function renderGallery() {
  call('renderShares');
  $('#rider-start').disabled = state.groups.length === 0 || state.job;
  const people = state.galleryTab === 'people';
  drawGalleryTabs();
  drawGalleryNotice();
  const card = $('#entry-card');
  if (card && state.view === 'gallery') card.hidden = people;
  $('#rider-list').hidden = people;
  $('#people-list').hidden = !people;
  if (people) {
    call('renderPeople');
  } else {
    call('leavePeople');
    drawRiders();
  }
}

$('#gallery-check').addEventListener('click', () => goStep('photos'));

screen('gallery', { render: renderGallery, leave: () => call('leavePeople') });
provide({ renderGallery });
