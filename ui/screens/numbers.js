// The number-reading screen: starts readings, shows which reader this computer has, offers the
// online re-read of doubtful photos, and counts the photos by reading status.

// "Ready" for the card needs the engine too; the files alone decide whether reading is primary.
function readerState() {
  const model = state.model;
  if (model.ready && model.engine) return 'ready';
  return model.ready ? 'incomplete' : 'online';
}

const READER_CARD = {
  ready: [
    'Lettore senza Internet pronto',
    'Con Internet le foto si leggono online. Senza connessione le legge questo computer, con meno precisione.',
  ],
  incomplete: [
    'Lettore senza Internet incompleto',
    "Il modello c'è ma il motore che lo esegue manca: reinstalla Vireta.",
  ],
  online: [
    'Lettura online',
    'Con Internet le foto si leggono online. Per leggere anche senza connessione, scarica il lettore una volta ({0}).',
  ],
};

// The saved speed check's line, or none when the check never timed a reading.
function readerSpeedText(check) {
  if (!check || typeof check.seconds_per_photo !== 'number') return null;
  const devices = Array.isArray(check.devices) && check.devices.length ? check.devices.join(', ') : null;
  const where = ' (' + (devices ?? tr('senza scheda grafica utilizzabile')) + ')';
  const time = SIZE_FORMAT.format(check.seconds_per_photo) + ' ' + tr('s a foto');
  return check.slow
    ? t('Su questo computer{0} senza Internet la lettura è lenta: circa {1}. Usa la connessione quando puoi.', where, time)
    : t('Questo computer{0} legge anche senza Internet: circa {1}.', where, time);
}

function renderReaderCard() {
  const reader = readerState();
  const [title, text] = READER_CARD[reader];
  $('#reader-dot').className = reader === 'ready' ? 'ok' : 'warn';
  $('#reader-title').textContent = tr(title);
  $('#reader-text').textContent = t(text, sizeText(state.model.bytes));
  const download = $('#reader-download');
  download.hidden = state.model.ready || state.job;
  download.classList.toggle('big', !state.model.ready);
  $('#reader-check').hidden = reader !== 'ready' || state.job;
  const speed = readerSpeedText(state.model.check);
  $('#reader-speed').hidden = speed === null;
  $('#reader-speed').textContent = speed ?? '';
}

function renderReadingButtons(c) {
  const fresh = c.UNANALYZED;
  const next = state.assets.length > 0 && fresh === 0 && !state.job;
  const analyze = $('#analyze');
  analyze.hidden = next;
  analyze.disabled = fresh === 0 || state.job;
  analyze.className = state.model.ready ? 'primary big' : 'big';
  if (fresh === 1) analyze.textContent = tr('Leggi la foto nuova');
  else if (fresh) analyze.textContent = t('Leggi le {0} foto nuove', fresh);
  else analyze.textContent = tr('Tutte le foto sono lette');
  $('#numbers-next').hidden = !next;
  $('#reanalyze').disabled = state.assets.length === 0 || state.job;
}

function renderCloudReread() {
  const pending = Number(state.stats.cloud_pending) || 0;
  const doubt = $('#doubt-card');
  doubt.hidden = !(pending > 0 && state.online === true && !state.job);
  $('#doubt-text').textContent =
    (pending === 1
      ? tr('1 foto letta su questo computer è rimasta in dubbio')
      : t('{0} foto lette su questo computer sono rimaste in dubbio', pending)) +
    '. ' +
    tr('Online Vireta ne riconosce molte di più.');
  const cloud = $('#cloud');
  cloud.textContent = pending ? t('Rileggi online {0} foto', pending) : tr('Rileggi online');
  cloud.disabled = pending === 0 || state.job;
  $('#cloud-none').hidden = pending !== 0;
}

function renderStatusTiles(c) {
  for (const tile of $$('#status-tiles .status-tile')) {
    tile.querySelector('strong').textContent = c[tile.dataset.status].toLocaleString(LOCALE);
  }
}

function renderNumbers() {
  const c = counts();
  renderReadingButtons(c);
  renderCloudReread();
  $('#offline-card').hidden = state.online !== false;
  renderReaderCard();
  renderStatusTiles(c);
}

// A refused start (another job runs, no event) shows the server's sentence and follows nothing.
async function startReading(onlyNew, button) {
  await busy(button, async () => {
    await post('/api/analyze', { event_id: state.eventId, only_new: onlyNew });
    await followJob();
  });
  render();
}

async function downloadModel(button) {
  await busy(button, async () => {
    await post('/api/model/download', {});
    await followJob();
  });
  render();
}

// Also started by the page itself once a download has ended.
async function checkComputer(button) {
  await busy(button, async () => {
    await post('/api/model/check', {});
    await followJob();
  });
  render();
}

async function startCloud(button) {
  await busy(button, async () => {
    await post('/api/cloud', { event_id: state.eventId });
    await followJob();
  });
  render();
}

$('#analyze').addEventListener('click', (event) => startReading(true, event.currentTarget));
$('#reanalyze').addEventListener('click', (event) => {
  const button = event.currentTarget;
  armed(button, 'Conferma: rileggi tutte', () => startReading(false, button));
});
$('#cloud').addEventListener('click', (event) => startCloud(event.currentTarget));
$('#reader-download').addEventListener('click', (event) => downloadModel(event.currentTarget));
$('#reader-check').addEventListener('click', (event) => checkComputer(event.currentTarget));
$('#doubt-reread').addEventListener('click', () => $('#cloud').click());
$('#offline-guide').addEventListener('click', () => call('openHotspotGuide'));
$('#offline-retry').addEventListener('click', (event) => call('retryOnline', event.currentTarget));
for (const tile of $$('#status-tiles .status-tile')) {
  tile.addEventListener('click', () => jump('photos', tile.dataset.status));
}

screen('numbers', { render: renderNumbers, enter: checkOnline });
provide({ startReading, checkComputer });
