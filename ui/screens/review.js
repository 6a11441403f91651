// The review queue: the uncertain photos one at a time, a candidate chosen with one key, and
// the count of what is left in the two badges of the "Altro" menu.

const REVIEW_KEYS_SHOWN = 9;

// Until its queue arrives the screen shows nothing: neither the empty queue's message nor the
// queue of its last opening, which may be another event's.
const reviewState = { assets: [], busy: false, loading: true };
let reviewCountAsked = 0;

function reviewAddress(eventId) {
  return '/api/review?event=' + encodeURIComponent(eventId);
}

function setReviewBadges(count) {
  const n = Number(count) || 0;
  for (const badge of [$('#review-count'), $('#more-badge')]) {
    badge.textContent = n ? n.toLocaleString(LOCALE) : '';
    badge.hidden = !n;
  }
}

// Only the newest answer about the event still open reaches the badges.
async function loadReviewCount() {
  const id = state.eventId;
  const asked = ++reviewCountAsked;
  if (!id) {
    setReviewBadges(0);
    return;
  }
  let count = 0;
  try {
    count = Number((await api(reviewAddress(id))).count) || 0;
  } catch {
    count = 0;
  }
  if (state.eventId === id && asked === reviewCountAsked) setReviewBadges(count);
}

async function loadReview() {
  const id = state.eventId;
  if (id) {
    try {
      const answer = await api(reviewAddress(id));
      if (state.eventId === id && Array.isArray(answer.assets)) reviewState.assets = answer.assets;
    } catch (error) {
      fail(error);
    }
  }
  reviewState.loading = false;
  if (state.view === 'review') renderReview();
}

function forgetReview() {
  reviewState.assets = [];
  reviewState.loading = true;
}

function reviewEmpty() {
  return [
    h('h2', { text: 'Niente da rivedere' }),
    h('p', { class: 'note', text: 'Le foto incerte compaiono qui.' }),
    h('button', { type: 'button', class: 'primary', dataset: { go: 'gallery', keep: 'gallery' } }, 'Vai alla galleria'),
  ];
}

function reviewItem(item) {
  const numbers = item.numbers || [];
  const candidates = (item.candidates || []).slice(0, REVIEW_KEYS_SHOWN);
  const choose = (number) => () => reviewAct(number);
  return [
    h('p', { class: 'review-left', text: t('{0} da rivedere', reviewState.assets.length) }),
    h('img', { class: 'review-photo', src: '/view/' + encodeURIComponent(item.id) + '?look=', alt: item.filename || '' }),
    numbers.length ? h('p', { class: 'review-known', text: t('Già confermati: {0}', plateList(numbers)) }) : null,
    h(
      'div',
      { class: 'review-choices' },
      candidates.map((number, index) =>
        h(
          'button',
          {
            type: 'button',
            class: 'primary big',
            disabled: reviewState.busy,
            dataset: { keep: 'number:' + number },
            onclick: choose(number),
          },
          h('kbd', {}, String(index + 1)),
          ' #' + number,
        ),
      ),
    ),
    h(
      'div',
      { class: 'review-other' },
      h(
        'button',
        { type: 'button', disabled: reviewState.busy, dataset: { keep: 'none' }, onclick: choose(null) },
        'Nessuno di questi',
      ),
      h('button', { type: 'button', disabled: reviewState.busy, dataset: { keep: 'skip' }, onclick: reviewSkip }, 'Salta'),
    ),
    h('p', { class: 'note', text: 'Tasti: 1-9 sceglie un numero · Backspace: nessuno di questi · Spazio o → : salta' }),
  ];
}

function renderReview() {
  const queue = reviewState.assets;
  const shown = reviewState.loading ? null : [reviewState.busy, queue.length, queue[0] ?? null];
  redrawWhenChanged($('#review-card'), shown, () => {
    if (!shown) return [];
    const parts = queue.length ? reviewItem(queue[0]) : reviewEmpty();
    return parts.filter(Boolean);
  });
}

// A candidate's number confirms it; null rejects them all.
async function reviewAct(number) {
  if (reviewState.busy || !reviewState.assets.length) return;
  const item = reviewState.assets[0];
  reviewState.busy = true;
  renderReview();
  try {
    if (number === null) await post('/api/review/reject', { event_id: state.eventId, asset_id: item.id });
    else await post('/api/review/confirm', { event_id: state.eventId, asset_id: item.id, number });
    reviewState.assets = reviewState.assets.filter((queued) => queued !== item);
    await loadAssets();
  } catch (error) {
    fail(error);
  } finally {
    reviewState.busy = false;
  }
  render();
}

function reviewSkip() {
  if (reviewState.assets.length > 1) reviewState.assets.push(reviewState.assets.shift());
  renderReview();
}

// ---- keys

function reviewKeysApply(event) {
  if (state.view !== 'review' || state.rider) return false;
  if (event.metaKey || event.ctrlKey || event.altKey) return false;
  const target = event.target instanceof Element ? event.target : null;
  if (target && target.closest('input, textarea, select, [contenteditable]')) return false;
  if ($('dialog[open]') || viewerOpen()) return false;
  return reviewState.assets.length > 0;
}

function reviewKeyAction(key) {
  const candidates = (reviewState.assets[0].candidates || []).slice(0, REVIEW_KEYS_SHOWN);
  if (/^[1-9]$/.test(key)) {
    const number = candidates[Number(key) - 1];
    return number === undefined ? null : () => reviewAct(number);
  }
  if (key === 'Backspace' || key === 'Delete') return () => reviewAct(null);
  if (key === ' ' || key === 'ArrowRight') return reviewSkip;
  return null;
}

function onReviewKey(event) {
  if (!reviewKeysApply(event)) return;
  const action = reviewKeyAction(event.key);
  if (!action) return;
  event.preventDefault();
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  action();
}

document.addEventListener('keydown', onReviewKey);
screen('review', { render: renderReview, enter: loadReview, leave: forgetReview });
provide({ loadReviewCount, setReviewBadges });
