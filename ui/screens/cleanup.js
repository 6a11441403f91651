// The clean-up: the quality check of the open event, the photos that look technically poor beside
// the rest of it at the chosen strictness, and hiding the ones the photographer keeps ticked.

const cleanupChosen = new Set();

const cleanupNumber = (value) => Number(value) || 0;
const cleanupSuggestions = () =>
  state.cleanup && Array.isArray(state.cleanup.suggestions) ? state.cleanup.suggestions : [];

async function loadCleanup() {
  const id = state.eventId;
  if (!id) {
    state.cleanup = null;
  } else {
    try {
      const answer = await api(
        '/api/cleanup?event=' + encodeURIComponent(id) + '&strictness=' + encodeURIComponent(state.strictness),
      );
      if (state.eventId === id) {
        state.cleanup = answer;
        cleanupChosen.clear();
        for (const suggestion of cleanupSuggestions()) cleanupChosen.add(suggestion.id);
      }
    } catch (error) {
      fail(error);
    }
  }
  if (state.view === 'cleanup') renderCleanup();
}

function cleanupInfo(answer) {
  const measured = cleanupNumber(answer.measured);
  if (!measured) return '';
  let text = t('{0} di {1} foto controllate', measured, cleanupNumber(answer.total));
  const hidden = cleanupNumber(answer.hidden);
  if (hidden) text += ' · ' + t('{0} nascoste', hidden);
  return text;
}

const showHidden = () => jump('photos', 'HIDDEN');

function nothingToDiscard(answer) {
  return h(
    'div',
    { class: 'card' },
    h('p', { text: 'Nessuna foto da scartare con questa severità.' }),
    cleanupNumber(answer.hidden) ? h('button', { type: 'button', onclick: showHidden }, 'Rivedi le nascoste') : null,
  );
}

function toggleChosen(id) {
  if (cleanupChosen.has(id)) cleanupChosen.delete(id);
  else cleanupChosen.add(id);
  renderCleanup();
}

// The suggestions found in the event's photo list, for the viewer.
function suggestedPhotos() {
  const byId = new Map(state.assets.map((asset) => [asset.id, asset]));
  return cleanupSuggestions()
    .map((suggestion) => byId.get(suggestion.id))
    .filter(Boolean);
}

function openSuggested(id) {
  const list = suggestedPhotos();
  const index = list.findIndex((asset) => asset.id === id);
  if (index >= 0) call('openLightbox', list, index, false);
}

function suggestionCard(suggestion) {
  const asset = state.assets.find((item) => item.id === suggestion.id);
  const name = asset ? nameOf(asset) : 'Foto';
  const chosen = cleanupChosen.has(suggestion.id);
  const reasons = Array.isArray(suggestion.reasons) ? suggestion.reasons : [];
  return h(
    'article',
    { class: chosen ? 'photo-card selected' : 'photo-card', dataset: { id: suggestion.id } },
    h(
      'button',
      {
        type: 'button',
        class: 'thumb',
        'aria-label': t('Apri {0}', name),
        dataset: { keep: 'open:' + suggestion.id },
        onclick: () => openSuggested(suggestion.id),
      },
      asset && asset.thumb ? h('img', { loading: 'lazy', decoding: 'async', src: asset.thumb, alt: '' }) : null,
      h(
        'span',
        { class: 'badges' },
        reasons.map((reason) => h('span', { class: 'chip danger', text: String(reason) })),
      ),
    ),
    h(
      'div',
      { class: 'name-line' },
      h(
        'button',
        {
          type: 'button',
          class: 'cleanup-pick',
          'aria-pressed': String(chosen),
          dataset: { keep: 'pick:' + suggestion.id },
          title: chosen ? 'Tieni questa foto' : 'Scarta questa foto',
          'aria-label': t(chosen ? 'Tieni {0}' : 'Scarta {0}', name),
          onclick: () => toggleChosen(suggestion.id),
        },
        chosen ? '✓' : '',
      ),
      h('span', { class: 'name', text: name }),
    ),
  );
}

function suggestionList(suggestions) {
  const chosen = suggestions.filter((suggestion) => cleanupChosen.has(suggestion.id)).length;
  return [
    h(
      'div',
      { class: 'card cleanup-head' },
      h('p', {
        text: t(
          '{0} foto sembrano da scartare. Apri una foto per guardarla da vicino; togli la spunta a quelle che vuoi tenere.',
          suggestions.length,
        ),
      }),
      h(
        'button',
        {
          type: 'button',
          id: 'cleanup-hide',
          class: 'primary',
          dataset: { keep: 'hide' },
          disabled: chosen === 0,
          onclick: (event) => hideChosen(event.currentTarget),
        },
        t('Nascondi le {0} selezionate', chosen),
      ),
    ),
    h('div', { class: 'cleanup-grid' }, suggestions.map(suggestionCard)),
  ];
}

function cleanupChildren(answer) {
  if (!answer) return [];
  if (!cleanupNumber(answer.measured)) {
    return [h('p', { class: 'note', text: 'Premi «Controlla la qualità». Ci vuole qualche secondo ogni cento foto.' })];
  }
  if (!cleanupSuggestions().length) return [nothingToDiscard(answer)];
  return suggestionList(cleanupSuggestions());
}

function renderCleanup() {
  for (const button of $$('#cleanup-strictness button')) {
    button.setAttribute('aria-pressed', String(button.dataset.strictness === state.strictness));
  }
  $('#cleanup-check').disabled = !state.assets.length || state.job;
  const answer = state.cleanup;
  $('#cleanup-info').textContent = answer ? cleanupInfo(answer) : '';
  const photos = cleanupSuggestions().map((suggestion) => {
    const asset = state.assets.find((item) => item.id === suggestion.id);
    return asset ? [nameOf(asset), asset.thumb] : null;
  });
  redrawWhenChanged($('#cleanup-results'), [answer, [...cleanupChosen], photos], () => cleanupChildren(answer));
}

async function checkQuality(button) {
  await busy(button, async () => {
    await post('/api/quality', { event_id: state.eventId });
    await followJob();
  });
  render();
}

async function hideChosen(button) {
  const ids = cleanupSuggestions()
    .map((suggestion) => suggestion.id)
    .filter((id) => cleanupChosen.has(id));
  if (!ids.length || !state.eventId) return;
  await busy(button, async () => {
    const answer = await post('/api/photos/hide', {
      event_id: state.eventId,
      asset_ids: ids,
      hidden: true,
      reason: 'pulizia',
    });
    await loadAssets();
    await loadCleanup();
    render();
    toast(t('{0} foto nascoste. Le puoi ripristinare da Foto → Nascoste.', cleanupNumber(answer.changed)), 'ok', {
      label: 'Vedi nascoste',
      run: showHidden,
    });
  });
}

for (const button of $$('#cleanup-strictness button')) {
  button.addEventListener('click', () => {
    state.strictness = button.dataset.strictness;
    loadCleanup();
  });
}
$('#cleanup-check').addEventListener('click', (event) => checkQuality(event.currentTarget));

screen('cleanup', { render: renderCleanup, enter: loadCleanup });
provide({ loadCleanup });
