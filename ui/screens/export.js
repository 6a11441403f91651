// The export view: the export into folders by number and the keyword sidecars, both handed to
// the job follower. The form keeps its values while the page lives.

function renderExport() {
  const prefix = (state.settings && state.settings.folder_prefix) || 'Rider_';
  $('#export-help').textContent = t(
    'Copia le foto in una cartella per numero ({0}46, {0}93…). Le foto nascoste restano fuori. Gli originali non vengono spostati.',
    prefix,
  );
}

// "#46, 93  7" gives ["46", "93", "7"]; commas and spaces only give [] (every number).
function exportNumbers(text) {
  return text
    .split(/[\s,]+/)
    .map((piece) => piece.trim().replace(/^#/, ''))
    .filter((piece) => piece !== '');
}

function startExport(submit) {
  submit.preventDefault();
  const kind = $('input[name="export-kind"]:checked');
  busy($('#export-form button[type="submit"]'), async () => {
    await post('/api/export', {
      event_id: state.eventId,
      destination: $('#export-path').value.trim(),
      numbers: exportNumbers($('#export-numbers').value),
      kind: kind ? kind.value : 'both',
    });
    await followJob();
  });
}

function startXmp() {
  busy($('#xmp-run'), async () => {
    await post('/api/xmp', { event_id: state.eventId });
    await followJob();
  });
}

function pickExportFolder() {
  if (!sendToApp('pick-export-folder')) $('#export-path').focus();
}

window.viretaSetExportFolder = (path) => {
  $('#export-path').value = path;
};

$('#export-form').addEventListener('submit', startExport);
$('#pick-export').addEventListener('click', pickExportFolder);
$('#xmp-run').addEventListener('click', startXmp);

screen('export', { render: renderExport });
