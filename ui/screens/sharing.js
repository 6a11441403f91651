// Showing the event to riders from the gallery view: the "Mostra ai piloti" menu, the chips of
// the running galleries, the phones card with its QR code, and the second-screen window.

state.shares = {};
state.phonesHidden = false;

const SHARE_LABEL = { phones: 'Telefoni', screen: 'Secondo schermo' };
const SHARE_TITLE = { phones: 'Mostra il codice QR', screen: "Galleria aperta sull'altro monitor" };

// The slot's share when it shows the open event; a share of another event counts as none here.
function shareOf(slot) {
  const share = state.shares && state.shares[slot];
  return share && state.eventId && share.event_id === state.eventId ? share : null;
}

function shareChip(slot) {
  const label = tr(SHARE_LABEL[slot]);
  const show = () => {
    if (slot !== 'phones') return;
    state.phonesHidden = false;
    renderShares();
  };
  return h(
    'span',
    { class: 'share-chip', dataset: { slot } },
    h(
      'button',
      {
        type: 'button',
        class: 'share-chip-label',
        title: SHARE_TITLE[slot],
        dataset: { keep: 'show:' + slot },
        onclick: show,
      },
      h('span', { class: 'share-dot', 'aria-hidden': 'true' }),
      label,
    ),
    h(
      'button',
      {
        type: 'button',
        class: 'share-chip-stop',
        'aria-label': t('Ferma {0}', label),
        title: 'Ferma',
        dataset: { keep: 'stop:' + slot },
        onclick: () => stopShare(slot),
      },
      '✕',
    ),
  );
}

function renderShares(status) {
  if (status && typeof status === 'object') state.shares = status;
  const phones = shareOf('phones');
  const card = $('#phones-card');
  if (card) card.hidden = !phones || state.phonesHidden;
  if (phones) {
    $('#phones-url').textContent = String(phones.url ?? '');
    const qr = '/gallery-qr.svg?u=' + encodeURIComponent(String(phones.url ?? ''));
    if ($('#phones-qr').getAttribute('src') !== qr) $('#phones-qr').src = qr;
  }
  const area = $('#share-status');
  const shared = ['phones', 'screen'].filter(shareOf);
  if (area) redrawWhenChanged(area, shared, () => shared.map(shareChip));
}

function stopShare(slot) {
  return busy(null, async () => {
    if (slot === 'screen') sendToApp('gallery-window-close');
    renderShares(await post('/api/gallery/stop', { where: slot }));
    toast(slot === 'phones' ? 'Condivisione fermata: il codice non funziona più.' : 'Galleria chiusa sul secondo schermo.', 'ok');
  });
}

async function loadShares() {
  try {
    renderShares(await api('/api/gallery'));
  } catch {
    // The chips wait for the next sharing call.
  }
}

function sharePhones(button) {
  return busy(button, async () => {
    if (!state.eventId) return;
    state.phonesHidden = false;
    if (shareOf('phones')) {
      renderShares();
      return;
    }
    renderShares(await post('/api/gallery/start', { event_id: state.eventId, where: 'phones' }));
    toast('Galleria sui telefoni attiva. Se il computer chiede di accettare connessioni in entrata, rispondi sì.', 'ok');
  });
}

function shareScreen(button) {
  return busy(button, async () => {
    if (!state.eventId) return;
    const status = await post('/api/gallery/start', { event_id: state.eventId, where: 'screen' });
    renderShares(status);
    const url = status.screen && typeof status.screen.url === 'string' ? status.screen.url : '';
    if (url && !sendToApp('gallery-window:' + url)) window.open(url, '_blank', 'noopener');
    toast("Galleria aperta sull'altro schermo. Chiudi quella finestra per fermarla.", 'ok');
  });
}

window.viretaGalleryClosed = async () => {
  try {
    renderShares(await post('/api/gallery/stop', { where: 'screen' }));
  } catch {
    // The chip stays until the next status.
  }
};

$('#share-open').addEventListener('click', () => {
  const menu = $('#share-menu');
  menu.hidden = !menu.hidden;
  $('#share-open').setAttribute('aria-expanded', String(!menu.hidden));
});
$('#share-phones').addEventListener('click', (event) => sharePhones(event.currentTarget));
$('#share-screen').addEventListener('click', (event) => shareScreen(event.currentTarget));
$('#phones-hide').addEventListener('click', () => {
  state.phonesHidden = true;
  renderShares();
});
$('#phones-stop').addEventListener('click', () => stopShare('phones'));

provide({ renderShares, stopShare, loadShares });
