// The import screen: the event's discipline and an import from the folder picker or a typed
// path, handed to the job follower.

function renderImport() {
  const event = currentEvent();
  $('#import-target').textContent = event ? t('«{0}»', event.name) : tr('un evento (creane uno prima)');
  const discipline = $('#discipline');
  discipline.value = (event && event.discipline) || 'moto';
  discipline.disabled = !event;
  $('#pick-folder').hidden = !inApp();
  $('#import-next').hidden = !(state.assets.length > 0 && !state.job);
}

function startImport(body, button) {
  return busy(button, async () => {
    if (!currentEvent()) {
      toast('Crea prima un evento, poi importa le foto.', 'error', { label: 'Crea evento', run: () => show('home') });
      return;
    }
    await post('/api/import', { event_id: state.eventId, ...body });
    await followJob();
  });
}

async function changeDiscipline() {
  const list = $('#discipline');
  const event = currentEvent();
  const chosen = list.value;
  if (event) {
    await busy(list, async () => {
      const answer = await post('/api/event/discipline', { event_id: event.id, discipline: chosen });
      event.discipline = typeof answer.discipline === 'string' ? answer.discipline : chosen;
      toast('Disciplina salvata.', 'ok');
    });
  }
  render();
}

function submitPath(submit) {
  submit.preventDefault();
  const path = $('#folder-path').value.trim();
  if (!path) {
    toast('Scrivi il percorso della cartella, oppure trascinala nella finestra.', 'error');
    return;
  }
  startImport({ path }, $('#path-form button[type="submit"]'));
}

window.viretaSetFolder = (path) => {
  $('#folder-path').value = path;
  startImport({ path }, $('#pick-folder'));
};

$('#discipline').addEventListener('change', changeDiscipline);
$('#pick-folder').addEventListener('click', () => sendToApp('pick-folder'));
$('#path-form').addEventListener('submit', submitPath);

screen('import', { render: renderImport });
