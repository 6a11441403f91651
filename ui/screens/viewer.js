// The photo viewer: one photo large over any list of photos, with its numbers, covers,
// improvement, hiding and a way to reveal the file; the riders' variant shows the photo alone.

const viewerState = { list: [], index: 0, original: false, rider: false };

const viewerOpen = () => !$('#lightbox').hidden;
const viewerPhoto = () => viewerState.list[viewerState.index] || null;

function viewAddress(asset) {
  const address = '/view/' + encodeURIComponent(asset.id) + '?look=' + encodeURIComponent(asset.look || '');
  return viewerState.original ? address + '&original=1' : address;
}

function openLightbox(list, index, rider) {
  viewerState.list = Array.isArray(list) ? [...list] : [];
  if (!viewerState.list.length) return;
  viewerState.index = Math.min(Math.max(Number(index) || 0, 0), viewerState.list.length - 1);
  viewerState.original = false;
  viewerState.rider = Boolean(rider);
  const box = $('#lightbox');
  box.classList.toggle('rider', viewerState.rider);
  box.hidden = false;
  // The arrow keys belong to the viewer, not to the control that opened it.
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  drawLightbox();
  box.focus();
}

function closeLightbox() {
  $('#lightbox').hidden = true;
  // Removing the image stops a large view still on its way.
  const image = $('#lb-image');
  if (image) image.remove();
  viewerState.list = [];
  viewerState.index = 0;
}

// The image exists only while the viewer is open.
function viewerImage() {
  let image = $('#lb-image');
  if (!image) {
    image = h('img', { id: 'lb-image', alt: '' });
    $('#lightbox .lb-stage').prepend(image);
  }
  return image;
}

function stepLightbox(delta) {
  const next = Math.min(Math.max(viewerState.index + delta, 0), viewerState.list.length - 1);
  if (next === viewerState.index) return;
  viewerState.index = next;
  viewerState.original = false;
  drawLightbox();
}

function watermarkText() {
  const studio = state.studio || {};
  if (studio.watermark !== true) return '';
  return String(studio.studio_name || studio.photographer_name || '');
}

function drawLightbox() {
  const asset = viewerPhoto();
  if (!asset) return;
  const image = viewerImage();
  const address = viewAddress(asset);
  if (image.getAttribute('src') !== address) image.src = address;
  image.alt = viewerState.rider ? t('Foto {0}', plateList(asset.numbers || [])) : tr(nameOf(asset));
  const mark = $('#lb-watermark');
  const watermark = viewerState.rider ? watermarkText() : '';
  mark.hidden = !watermark;
  mark.textContent = watermark;
  $('#lb-badges').replaceChildren(...badgesFor(asset, viewerState.rider));
  $('#lb-prev').disabled = viewerState.index === 0;
  $('#lb-next').disabled = viewerState.index === viewerState.list.length - 1;
  const panel = $('#lb-panel');
  panel.hidden = viewerState.rider;
  if (viewerState.rider) panel.replaceChildren();
  else panel.replaceChildren(...sidePanel(asset));
}

// ---- the side panel

function panelForm(field, label, send) {
  const save = h('button', { type: 'submit' }, label);
  const submit = (event) => {
    event.preventDefault();
    send(field.value, save);
  };
  return h('form', { class: 'lb-form field-form', onsubmit: submit }, field, save);
}

function panelButton(label, run, kind) {
  return h('button', { type: 'button', class: kind || null, onclick: (event) => run(event.currentTarget) }, label);
}

function nameSection(asset) {
  const field = h('input', {
    value: asset.display_name || '',
    placeholder: asset.filename || '',
    'aria-label': 'Nome',
    autocomplete: 'off',
    spellcheck: 'false',
  });
  const kinds = (asset.formats || []).join(' + ');
  return [
    h('h3', { text: 'Nome' }),
    panelForm(field, 'Salva', (typed, button) =>
      viewerAction(button, () => post('/api/photos/rename', { asset_id: asset.id, name: typed }), 'Nome salvato.'),
    ),
    h('small', { class: 'lb-file', text: t('File: {0}', [asset.filename || '', kinds].filter(Boolean).join(' · ')) }),
  ];
}

function coverControls(asset) {
  const numbers = asset.numbers || [];
  return state.groups
    .filter((group) => numbers.includes(group.display_number))
    .map((group) => {
      if (group.cover === asset.id) {
        return h('span', { class: 'chip ok', text: t('✓ Copertina di #{0}', group.display_number) });
      }
      const choose = (button) =>
        viewerAction(
          button,
          () => post('/api/riders/cover', { event_id: state.eventId, grouping_key: group.grouping_key, asset_id: asset.id }),
          t('Copertina di #{0} cambiata.', group.display_number),
        );
      return panelButton(t('Usa come copertina di #{0}', group.display_number), choose);
    });
}

function numbersSection(asset) {
  const field = h('input', {
    value: (asset.numbers || []).join(', '),
    placeholder: (asset.review_numbers || []).join(', ') || 'es. 46',
    'aria-label': 'Numeri',
    autocomplete: 'off',
    spellcheck: 'false',
  });
  const noNumber = (button) =>
    viewerAction(
      button,
      () => post('/api/assign', { event_id: state.eventId, asset_id: asset.id, numbers: [] }),
      'Segnata come foto senza numero.',
    );
  const unlock = (button) =>
    viewerAction(
      button,
      () => post('/api/unlock', { asset_id: asset.id }),
      'La prossima lettura potrà cambiare il numero di questa foto.',
    );
  const status = tr(STATUS[asset.status] || asset.status) + (asset.manual_lock ? ' · ' + tr('scelto da te') : '');
  return [
    h('h3', { text: 'Numeri' }),
    panelForm(field, 'Salva', (typed, button) => saveNumbers(asset, typed, button, refreshViewer)),
    h(
      'div',
      { class: 'lb-row' },
      panelButton('Nessun numero', noNumber),
      asset.manual_lock ? panelButton('Rileggi in automatico', unlock) : null,
    ),
    h('p', { class: 'lb-status', text: status }),
    h('div', { class: 'lb-row lb-covers' }, coverControls(asset)),
  ];
}

function improvementSection(asset) {
  const had = Boolean(asset.look);
  const toggleLook = (button) =>
    busy(button, async () => {
      const answer = await post('/api/photos/look', { event_id: state.eventId, asset_ids: [asset.id], look: had ? '' : ENHANCE });
      await refreshViewer();
      if (had) toast('Miglioramento tolto.', 'ok');
      else toast(answer.changed ? 'Foto migliorata.' : 'Questa foto è già a posto: nessuna differenza.', 'ok');
    });
  const compare = () => {
    viewerState.original = !viewerState.original;
    drawLightbox();
  };
  return [
    h('h3', { text: 'Miglioramento' }),
    h(
      'div',
      { class: 'lb-row' },
      panelButton(had ? 'Togli miglioramento' : '✨ Migliora questa foto', toggleLook),
      had ? panelButton(viewerState.original ? "Vedi con l'effetto" : "Vedi l'originale", compare) : null,
    ),
  ];
}

function lastSection(asset) {
  const hide = (button) =>
    viewerAction(
      button,
      () => post('/api/photos/hide', { event_id: state.eventId, asset_ids: [asset.id], hidden: !asset.hidden }),
      asset.hidden ? 'Foto di nuovo visibile.' : "Foto nascosta: non la vedranno i piloti né l'export.",
    );
  const reveal = (button) => busy(button, () => post('/api/reveal', { asset_id: asset.id }));
  return [
    h(
      'div',
      { class: 'lb-row lb-last' },
      panelButton(asset.hidden ? 'Mostra di nuovo' : 'Nascondi', hide),
      inApp() ? panelButton('Mostra nel Finder', reveal) : null,
    ),
    h('p', { class: 'lb-hint', text: '← → per scorrere · Esc per chiudere' }),
  ];
}

function sidePanel(asset) {
  return [...nameSection(asset), ...numbersSection(asset), ...improvementSection(asset), ...lastSection(asset)];
}

// After a change: fresh records for the viewer's list, the same photo again, and the page.
async function refreshViewer() {
  const id = viewerPhoto() ? viewerPhoto().id : null;
  await loadAssets();
  const fresh = new Map(state.assets.map((asset) => [asset.id, asset]));
  viewerState.list = viewerState.list.map((asset) => fresh.get(asset.id) || asset);
  const at = viewerState.list.findIndex((asset) => asset.id === id);
  viewerState.index = at >= 0 ? at : 0;
  if (viewerOpen()) drawLightbox();
  render();
}

function viewerAction(button, send, message) {
  return busy(button, async () => {
    await send();
    await refreshViewer();
    toast(message, 'ok');
  });
}

// ---- keys

function onViewerKey(event) {
  if (!viewerOpen()) return;
  const box = $('#lightbox');
  const field = event.target instanceof Element ? event.target.closest('input, textarea, select') : null;
  if (field && box.contains(field)) {
    if (event.key === 'Escape') {
      event.preventDefault();
      box.focus();
    }
    return;
  }
  const moves = { Escape: closeLightbox, ArrowLeft: () => stepLightbox(-1), ArrowRight: () => stepLightbox(1) };
  if (!Object.hasOwn(moves, event.key)) return;
  event.preventDefault();
  moves[event.key]();
}

$('#lb-close').addEventListener('click', closeLightbox);
$('#lb-prev').addEventListener('click', () => stepLightbox(-1));
$('#lb-next').addEventListener('click', () => stepLightbox(1));
document.addEventListener('keydown', onViewerKey);
provide({ openLightbox, closeLightbox });
