// The job follower: the bar at the top while the one background job runs, the open event's
// photos kept fresh meanwhile, and the job's report or error turned into a message at its end.
// What a message opens that belongs to a screen not in the page yet goes through `call`.

const JOB_LABEL = {
  import: 'Importazione',
  analyze: 'Lettura dei numeri',
  quality: 'Controllo della qualità',
  model: 'Download del lettore per leggere senza Internet',
  check: 'Prova velocità',
  cloud: 'Rilettura online',
  export: 'Esportazione',
  xmp: 'Parole chiave XMP',
  faces: 'Ricerca delle persone',
};

const JOB_POLL_MS = 600;
const JOB_RELOAD_MS = 2500;

const JOB_DONE = {
  import: importDone,
  analyze: analyzeDone,
  model: modelDone,
  check: checkDone,
  faces: facesDone,
  quality: qualityDone,
  cloud: cloudDone,
  export: exportDone,
  xmp: xmpDone,
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const jobNumber = (value) => Number(value) || 0;
const jobList = (value) => (Array.isArray(value) ? value : []);

async function loadModel() {
  try {
    const answer = await api('/api/model');
    state.model = { ...state.model, ...answer };
  } catch {
    // The last known status stays.
  }
}

function drawJobBar(job) {
  const label = Object.hasOwn(JOB_LABEL, job.kind) ? JOB_LABEL[job.kind] : 'Lavoro';
  $('#job-label').textContent = t('{0} in corso…', tr(label));
  const total = jobNumber(job.total);
  const done = jobNumber(job.done);
  let count = '';
  if (total && job.kind === 'model') count = t('{0} di {1}, una volta sola', sizeText(done), sizeText(total));
  else if (total) count = t('{0} di {1} foto', done, total);
  $('#job-count').textContent = count;
  const meter = $('#job-meter');
  const fill = meter.firstElementChild;
  meter.classList.toggle('indeterminate', !total);
  fill.style.width = total ? `${Math.min(100, (100 * done) / total)}%` : '';
}

function setJobBar(shown) {
  $('#jobbar').hidden = !shown;
}

// Polls until the server says the job no longer runs; the photos are reloaded at most every
// JOB_RELOAD_MS, the first pass always. Answers the last job status.
async function pollJob() {
  let lastReload = 0;
  let job = await api('/api/job');
  while (job.running) {
    drawJobBar(job);
    if (Date.now() - lastReload > JOB_RELOAD_MS) {
      lastReload = Date.now();
      try {
        await loadAssets();
      } catch {
        // The next reload tries again.
      }
      render();
    }
    await sleep(JOB_POLL_MS);
    job = await api('/api/job');
  }
  return job;
}

// The end message comes after the follower has let go, so a message that starts the next job
// (a download chains into the speed check) starts a follower of its own. Answers the job's last
// status, or null when another follower had it or the page lost it.
async function followJob() {
  if (state.job) return null;
  state.job = true;
  setJobBar(true);
  let ended = null;
  try {
    ended = await pollJob();
    setJobBar(false);
    state.job = false;
    await loadModel();
    await refresh();
  } catch (error) {
    ended = null;
    fail(error);
  } finally {
    state.job = false;
    setJobBar(false);
    render();
  }
  if (!ended) return null;
  if (ended.error) toast(tr(ended.error), 'error');
  else if (ended.report && typeof ended.report === 'object') jobDone(ended.kind, ended.report);
  return ended;
}

function jobDone(kind, report) {
  if (Object.hasOwn(JOB_DONE, kind)) JOB_DONE[kind](report);
}

function importDone(report) {
  const created = jobNumber(report.assets_created);
  const errors = jobList(report.thumbnail_errors).length + jobList(report.read_errors).length;
  let text = t('{0} foto nuove importate', created);
  if (jobNumber(report.skipped_paths)) text += ', ' + t('{0} già presenti', report.skipped_paths);
  if (errors) text += ', ' + tr('alcuni file non letti');
  text += '.';
  if (created) afterImportPrompt(report);
  else toast(jobNumber(report.files_seen) ? text : 'Nessuna foto in questa cartella.', 'info');
}

const READER_WORD = {
  cloud: 'online',
  mixed: 'in parte online, in parte senza Internet',
  basic: 'di base, senza Internet',
};

function analyzeDone(report) {
  state.people = null;
  const reader = Object.hasOwn(READER_WORD, report.reader) ? READER_WORD[report.reader] : 'senza Internet';
  const found = report.counts && typeof report.counts === 'object' ? report.counts : {};
  const review = jobNumber(found.REVIEW_REQUIRED);
  let text = t(
    'Lettura {0} finita: {1} confermate, {2} da verificare, {3} senza numero',
    tr(reader),
    jobNumber(found.CONFIRMED),
    review,
    jobNumber(found.UNKNOWN),
  );
  if (jobNumber(report.errors)) text += ', ' + t('{0} non lette', report.errors);
  if (jobNumber(report.unreachable)) {
    text += ', ' + t("{0} lasciate com'erano perché i loro file non sono raggiungibili", report.unreachable);
  }
  text += '.';
  const stop = report.stopped && typeof report.stopped === 'object' ? report.stopped : {};
  if (stop.kind === 'offline' && jobNumber(report.online)) {
    text += ' ' + tr('La connessione si è interrotta: le altre foto sono state lette su questo computer.');
  }
  if (stop.kind === 'error') {
    text += ' ' + tr('La lettura online non ha funzionato: le foto sono state lette su questo computer.');
    if (stop.message) text += ' ' + tr(String(stop.message));
  }
  if (stop.kind === 'offline') checkOnline();
  if (stop.kind === 'limit') toast('Quota online esaurita: le altre foto sono state lette su questo computer.', 'info');
  if (stop.kind === 'offline') {
    toast(text, 'info', { label: 'Guida hotspot', run: () => call('openHotspotGuide') });
    return;
  }
  let action;
  if (review) action = { label: 'Rivedi', run: () => jump('photos', 'REVIEW_REQUIRED') };
  else if (stop.kind === 'error') action = { label: 'Assistenza', run: () => $('#support-open').click() };
  toast(text, stop.kind === 'error' ? 'info' : 'ok', action);
}

async function modelDone() {
  await loadModel();
  render();
  toast('Lettore dei numeri pronto. Ora misuro quanto è veloce su questo computer.', 'ok');
  call('checkComputer');
}

async function checkDone(report) {
  await loadModel();
  render();
  const text = report.slow
    ? 'Senza Internet questo computer legge piano: circa {0} s a foto. Con la connessione le foto si leggono online.'
    : 'Questo computer legge anche senza Internet: circa {0} s a foto.';
  toast(t(text, report.seconds_per_photo), report.slow ? 'info' : 'ok', {
    label: 'Leggi i numeri',
    run: () => show('numbers'),
  });
}

function facesDone(report) {
  call('loadPeople');
  const photos = jobNumber(report.people_photos);
  const unreachable = jobNumber(report.unreachable);
  const parts = [];
  if (photos === 1) parts.push(tr('1 foto con persone trovata.'));
  else if (photos) parts.push(t('{0} foto con persone trovate.', photos));
  if (unreachable === 1) {
    parts.push(tr('1 foto lasciata per la prossima ricerca perché i suoi file non sono raggiungibili.'));
  } else if (unreachable) {
    parts.push(
      t("{0} foto lasciate per la prossima ricerca perché i loro file non sono raggiungibili.", unreachable),
    );
  }
  if (parts.length) toast(parts.join(' '), unreachable ? 'info' : 'ok');
}

function qualityDone(report) {
  const measured = jobNumber(report.measured);
  const unreachable = jobNumber(report.unreachable);
  const text = unreachable
    ? t(
        "Controllo finito su {0} foto, {1} lasciate com'erano perché i loro file non sono raggiungibili.",
        measured,
        unreachable,
      )
    : t('Controllo finito su {0} foto.', measured);
  toast(text, 'ok');
  call('loadCleanup');
}

function cloudDone(report) {
  const done = jobNumber(report.done);
  const failed = jobNumber(report.failed);
  let text = t(done === 1 ? 'Rilettura online: {0} foto riletta' : 'Rilettura online: {0} foto rilette', done);
  if (failed) text += ', ' + t('{0} non riuscite (le riprova la prossima volta)', failed);
  toast(text + '.', failed ? 'error' : 'ok');
}

// The end of an export or XMP job's message: how many photos it left out because their files
// cannot be reached (the last lines of its errors name them), then its other failures, the first
// of them named; the rest stay in the job's report. `leftOut` words that count for one photo,
// then for more.
function failuresPart(report, leftOut) {
  const errors = jobList(report.errors);
  const unreachable = Math.min(jobNumber(report.unreachable), errors.length);
  const others = errors.slice(0, errors.length - unreachable);
  let text = '';
  if (unreachable) text += ', ' + t(leftOut[unreachable === 1 ? 0 : 1], unreachable);
  if (others.length) text += ', ' + t('{0} non riusciti: {1}', others.length, tr(String(others[0])));
  return text;
}

function exportDone(report) {
  let text = t('{0} file esportati in {1}', jobNumber(report.copied), report.destination ?? '');
  if (jobNumber(report.already)) text += ', ' + t('{0} già presenti', report.already);
  text += failuresPart(report, [
    '1 foto lasciata fuori perché i suoi file non sono raggiungibili',
    '{0} foto lasciate fuori perché i loro file non sono raggiungibili',
  ]);
  toast(text + '.', jobList(report.errors).length ? 'error' : 'ok');
}

function xmpDone(report) {
  let text = t('{0} file .xmp scritti', jobNumber(report.written));
  if (jobNumber(report.skipped)) {
    text += ', ' + t("{0} lasciati com'erano (creati da un altro programma)", report.skipped);
  }
  text += failuresPart(report, [
    '1 foto senza .xmp perché i suoi file non sono raggiungibili',
    '{0} foto senza .xmp perché i loro file non sono raggiungibili',
  ]);
  toast(text + '.', jobList(report.errors).length ? 'error' : 'ok');
}

function afterImportPrompt(report) {
  const created = jobNumber(report.assets_created);
  const event = currentEvent();
  const title = t(
    created === 1 ? '{0} foto importata in «{1}»' : '{0} foto importate in «{1}»',
    created,
    event ? event.name : '',
  );
  let text;
  if (state.online === false) {
    text = tr(
      "Sei senza Internet: li leggo su questo computer, con meno precisione. Con l'hotspot del telefono ne riconosco circa il doppio.",
    );
  } else {
    text = tr(
      "Vuoi che legga ora i numeri di gara? Con Internet li legge online; puoi continuare a usare l'app mentre lavora.",
    );
    if (!state.model.ready) {
      text += ' ' + tr('Per leggere anche senza connessione, scarica il lettore dalla pagina Leggi i numeri.');
    }
  }
  const dialog = h('dialog', { id: 'import-prompt', class: 'prompt' });
  const closeThen = (next) => () => {
    dialog.close();
    if (next) next();
  };
  const readNow = h(
    'button',
    {
      type: 'button',
      class: 'primary',
      onclick: closeThen(() => {
        show('numbers');
        call('startReading', true, null);
      }),
    },
    'Leggi i numeri ora',
  );
  dialog.append(
    h('h2', { text: title }),
    h('p', { text }),
    h(
      'div',
      { class: 'actions' },
      h('button', { type: 'button', onclick: closeThen(null) }, 'Più tardi'),
      state.online === false
        ? h('button', { type: 'button', onclick: closeThen(() => call('openHotspotGuide')) }, "Usa l'hotspot")
        : null,
      readNow,
    ),
  );
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  readNow.focus();
}
