// The job follower: the bar at the top while the one background job runs, the open event's
// photos kept fresh meanwhile, and the job's report or error turned into a message at its end.
// Screens that start a job add the message for its kind to JOB_DONE.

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

const JOB_DONE = { import: importDone };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
  const total = Number(job.total) || 0;
  const done = Number(job.done) || 0;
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

async function followJob() {
  if (state.job) return;
  state.job = true;
  setJobBar(true);
  try {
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
    setJobBar(false);
    state.job = false;
    await loadModel();
    await refresh();
    if (job.error) toast(tr(job.error), 'error');
    else if (job.report) jobDone(job.kind, job.report);
  } catch (error) {
    fail(error);
  } finally {
    state.job = false;
    setJobBar(false);
    render();
  }
}

function jobDone(kind, report) {
  if (Object.hasOwn(JOB_DONE, kind)) JOB_DONE[kind](report);
}

function importDone(report) {
  const created = Number(report.assets_created) || 0;
  const errors = (report.thumbnail_errors || []).length + (report.read_errors || []).length;
  let text = t('{0} foto nuove importate', created);
  if (report.skipped_paths) text += ', ' + t('{0} già presenti', report.skipped_paths);
  if (errors) text += ', ' + tr('alcuni file non letti');
  text += '.';
  if (created) afterImportPrompt(report);
  else toast(report.files_seen ? text : 'Nessuna foto in questa cartella.', 'info');
}

function afterImportPrompt(report) {
  const created = Number(report.assets_created) || 0;
  const event = currentEvent();
  const title = t(created === 1 ? '{0} foto importata in «{1}»' : '{0} foto importate in «{1}»', created, event ? event.name : '');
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
