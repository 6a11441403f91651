// The entry-list card: the organisers' CSV of riders, read in the page and merged into the open
// event, so that names show beside the numbers. The frame places the card on the import screen
// and the gallery.

const SHOWN_PROBLEMS = 5;

function decodeEntryList(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    // Not UTF-8: spreadsheets on Windows save CSV in their Western code page.
    return new TextDecoder('windows-1252').decode(bytes);
  }
}

function entryLine(text, faint) {
  const line = h('p', { class: faint ? 'entry-problem' : 'entry-summary' });
  line.textContent = text;
  return line;
}

function showEntryReport(report) {
  const problems = Array.isArray(report.problems) ? report.problems : [];
  const tally = [report.added ?? 0, report.updated ?? 0, report.skipped ?? 0];
  const lines = [
    entryLine(t('Elenco importato: {0} aggiunti, {1} aggiornati, {2} saltati.', ...tally), false),
    ...problems.slice(0, SHOWN_PROBLEMS).map((problem) => entryLine(tr(String(problem)), true)),
  ];
  const hidden = problems.length - SHOWN_PROBLEMS;
  if (hidden > 0) lines.push(entryLine(t('…e altri {0} problemi.', hidden), true));
  const area = $('#entry-result');
  area.replaceChildren(...lines);
  area.hidden = false;
}

function importEntryList() {
  const input = $('#entry-file');
  const file = input.files && input.files[0];
  // Cleared at once, so choosing the same file again is a new choice.
  input.value = '';
  if (!file) return undefined;
  return busy($('#entry-import'), async () => {
    if (!state.eventId) {
      toast('Apri prima un evento.', 'error');
      return;
    }
    const csv = decodeEntryList(new Uint8Array(await file.arrayBuffer()));
    const report = await post('/api/entry-list', { event_id: state.eventId, csv });
    await loadAssets();
    render();
    showEntryReport(report);
  });
}

$('#entry-import').addEventListener('click', () => $('#entry-file').click());
$('#entry-file').addEventListener('change', importEntryList);
