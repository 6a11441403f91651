// The rider screen: the whole window shows one event's photos by race number until the
// photographer's PIN ends it, and the PIN dialog that starts and ends it.

// ---- the PIN dialog

let pinSend = null;
let pinSending = false;

function askPin(title, message, send) {
  $('#pin-title').textContent = tr(title);
  $('#pin-message').textContent = tr(message);
  $('#pin-input').value = '';
  $('#pin-error').textContent = '';
  pinSend = send;
  const dialog = $('#pin-dialog');
  if (!dialog.open) dialog.showModal();
  $('#pin-input').focus();
}

async function submitPin(event) {
  event.preventDefault();
  const send = pinSend;
  // One PIN at a time: a second Enter must not start or end the screen twice.
  if (!send || pinSending) return;
  pinSending = true;
  const input = $('#pin-input');
  try {
    await send(input.value);
    if (pinSend === send) pinSend = null;
    $('#pin-dialog').close();
  } catch (error) {
    $('#pin-error').textContent = error && error.message ? error.message : String(error);
    input.value = '';
    input.focus();
  } finally {
    pinSending = false;
  }
}

function closePin() {
  pinSend = null;
  $('#pin-dialog').close();
}

// ---- starting and ending

function startRider() {
  if (!state.eventId) {
    toast('Apri prima un evento.', 'error');
    return;
  }
  const eventId = state.eventId;
  askPin('Galleria pilota', 'Scegli un PIN di 4-8 cifre: ti servirà per tornare al banco.', async (pin) => {
    await post('/api/rider/start', { event_id: eventId, pin });
    enterRider();
  });
}

const plain = (text) => document.createTextNode(String(text ?? ''));
const filled = (value) => (typeof value === 'string' && value.trim() ? value.trim() : '');

function drawStudio(studio) {
  const studioName = filled(studio.studio_name);
  const photographer = filled(studio.photographer_name);
  $('#rs-studio').textContent = studioName || photographer || tr('Foto della giornata');
  const contact = [studioName ? photographer : '', filled(studio.phone), filled(studio.email), filled(studio.website)];
  $('#rs-contact').textContent = contact.filter(Boolean).join(' · ');
  $('#rs-message').textContent = filled(studio.rider_message) || tr('Scrivi il tuo numero di gara o toccalo qui sotto.');
}

async function enterRider() {
  state.rider = true;
  $('#toasts').replaceChildren();
  sendToApp('fullscreen-on');
  call('closeLightbox');
  closeShareMenu();
  $('#app').hidden = true;
  $('#rider-screen').hidden = false;
  try {
    const studio = await api('/api/studio');
    state.studio = studio && typeof studio === 'object' ? studio : {};
  } catch {
    state.studio = {};
  }
  drawStudio(state.studio);
  $('#rs-event').textContent = '';
  try {
    const answer = await api('/api/events');
    const first = Array.isArray(answer.events) ? answer.events[0] : null;
    $('#rs-event').textContent = first ? String(first.name ?? '') : '';
  } catch {
    // The event line stays empty.
  }
  $('#rider-number').value = '';
  try {
    await riderHome();
  } catch (error) {
    fail(error);
  }
}

// Everything a start in rider mode skipped is loaded before the events home shows.
async function leaveRider() {
  state.rider = false;
  sendToApp('fullscreen-off');
  call('closeLightbox');
  $('#rider-screen').hidden = true;
  $('#app').hidden = false;
  try {
    await Promise.all([loadSettings(), loadModel()]);
  } catch (error) {
    fail(error);
  }
  checkOnline();
  await loadShares();
  await refresh();
  show('home');
  try {
    const job = await api('/api/job');
    if (job.running === true) followJob();
  } catch (error) {
    fail(error);
  }
}

function exitRider() {
  askPin('Torna al banco', 'Inserisci il PIN del fotografo.', async (pin) => {
    await post('/api/rider/stop', { pin });
    leaveRider();
  });
}

// ---- the rider's photos

// The server lists the locked event's photos whatever event is named.
function riderFetch(number) {
  return api('/api/assets?event=rider&number=' + encodeURIComponent(number));
}

const riderList = (answer, key) => (Array.isArray(answer[key]) ? answer[key] : []);

// The look rides on the thumbnail's address; the viewer puts it on the view's, so a photo
// whose look changes is not shown from the browser's cache.
function withLook(asset) {
  const look = new URL(String(asset.thumb || ''), location.href).searchParams.get('look') || '';
  return { ...asset, look };
}

function riderScreenCell(group, cover) {
  const extra = riderExtra(group);
  const open = () => riderOpen(String(group.display_number)).catch(fail);
  return h(
    'button',
    { type: 'button', class: 'rider-cell', onclick: open },
    h('img', { loading: 'lazy', src: cover.thumb, alt: '' }),
    h('span', { class: 'rider-plate' }, plain('#' + group.display_number)),
    group.name ? h('span', { class: 'rider-name' }, plain(group.name)) : null,
    extra ? h('span', { class: 'rider-small' }, plain(extra)) : null,
    h('span', { class: 'rider-small', text: t('{0} foto', group.photos) }),
  );
}

async function riderHome() {
  state.riderNumber = '';
  const answer = await riderFetch('');
  const assets = new Map(riderList(answer, 'assets').map((asset) => [asset.id, asset]));
  const cells = riderList(answer, 'groups')
    .filter((group) => Number(group.photos) > 0 && assets.has(group.cover))
    .map((group) => riderScreenCell(group, assets.get(group.cover)));
  $('#rs-back').hidden = true;
  $('#rider-grid').hidden = true;
  $('#rider-grid').replaceChildren();
  const box = $('#rider-cells');
  box.hidden = false;
  box.replaceChildren(...cells);
  $('#rs-result').textContent = tr(
    cells.length ? 'Tocca il tuo numero per vedere solo le tue foto.' : 'Le foto non sono ancora pronte. Torna tra poco.',
  );
}

function riderWatermark() {
  const studio = state.studio || {};
  if (studio.watermark !== true) return '';
  return filled(studio.studio_name) || filled(studio.photographer_name);
}

function riderPhoto(list, index, mark) {
  const asset = list[index];
  return h(
    'button',
    { type: 'button', class: 'rider-photo', 'aria-label': 'Apri foto', onclick: () => call('openLightbox', list, index, true) },
    h('img', { loading: 'lazy', src: asset.thumb, alt: '' }),
    h('span', { class: 'badges' }, ...(asset.numbers || []).map((n) => h('span', { class: 'chip plate' }, plain('#' + n)))),
    mark ? h('span', { class: 'rider-mark', 'aria-hidden': 'true' }, plain(mark)) : null,
  );
}

async function riderOpen(number) {
  const answer = await riderFetch(number);
  const list = riderList(answer, 'assets').map(withLook);
  if (!list.length) {
    $('#rs-result').textContent = t('Nessuna foto per il numero {0}. Controlla il numero o chiedi al fotografo.', number);
    return;
  }
  state.riderNumber = number;
  const wanted = number.toLowerCase();
  const group = riderList(answer, 'groups').find((g) => String(g.display_number).toLowerCase() === wanted);
  const extra = riderExtra(group);
  $('#rs-result').textContent = ['#' + number, group && group.name, extra, t('{0} foto', list.length)]
    .filter(Boolean)
    .join(' · ');
  $('#rs-back').hidden = false;
  $('#rider-cells').hidden = true;
  const mark = riderWatermark();
  const grid = $('#rider-grid');
  grid.replaceChildren(...list.map((_, index) => riderPhoto(list, index, mark)));
  grid.hidden = false;
}

$('#pin-form').addEventListener('submit', submitPin);
$('#pin-cancel').addEventListener('click', closePin);
$('#rider-start').addEventListener('click', startRider);
$('#rider-exit').addEventListener('click', exitRider);
$('#rs-back').addEventListener('click', () => riderHome().catch(fail));
$('#rider-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const number = $('#rider-number').value.trim().replace(/^#/, '');
  (number ? riderOpen(number) : riderHome()).catch(fail);
});

provide({ askPin, startRider, enterRider, riderFetch, riderHome, riderOpen });
