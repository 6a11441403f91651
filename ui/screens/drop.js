// Files dragged onto the window: the shell reports the drag and the drop through the page
// functions below. On the home screen the tile under the pointer decides the event; on the
// other screens the open event takes the files.

function importInto(id, paths) {
  return busy(null, async () => {
    await post('/api/import', { event_id: id, paths });
    await openEvent(id, 'import');
    await followJob();
  });
}

// The folder's name: the last part of the first path, or of its folder when it names a file.
function suggestedName(paths) {
  const parts = String(paths[0] ?? '')
    .split(/[/\\]/)
    .filter(Boolean);
  if (parts.length > 1 && /\.[A-Za-z0-9]{2,4}$/.test(parts[parts.length - 1])) parts.pop();
  return parts.length ? parts[parts.length - 1] : '';
}

async function dropOnNew(paths) {
  const name = await askName("Nome dell'evento", suggestedName(paths), 'Crea e importa', true);
  if (!name) return;
  await busy(null, async () => {
    const id = await createEvent(name);
    await importInto(id, paths);
    // A refused import still leaves the new event listed.
    await loadEvents();
    if (state.view === 'home') renderHome();
  });
}

function askWhere(paths) {
  const dialog = $('#where-dialog');
  const closeThen = (next) => () => {
    dialog.close();
    next();
  };
  $('#where-list').replaceChildren(
    ...state.events.map((event) =>
      h('button', { type: 'button', class: 'where-event', onclick: closeThen(() => importInto(event.id, paths)) }, event.name),
    ),
    h('button', { type: 'button', class: 'primary', onclick: closeThen(() => dropOnNew(paths)) }, '＋ Nuovo evento'),
  );
  $('#where-cancel').onclick = () => dialog.close();
  dialog.showModal();
}

function dropTargetAt(x, y) {
  const element = document.elementFromPoint(x, y);
  return element ? element.closest('[data-drop-event]') : null;
}

function markOver(target) {
  for (const tile of $('#home-tiles').children) if (tile !== target) tile.classList.remove('over');
  if (target) target.classList.add('over');
}

window.viretaDragging = (on) => {
  if (state.view === 'home') {
    $('#home-tiles').classList.toggle('dragging', Boolean(on));
    if (!on) markOver(null);
    return;
  }
  const event = currentEvent();
  $('#drop-target').textContent = event
    ? t("nell'evento «{0}». Cartelle e foto, anche RAW.", event.name)
    : tr('Apri prima un evento.');
  $('#drop-overlay').hidden = !(on && !state.rider);
  $('#dropzone').classList.toggle('over', Boolean(on));
};

window.viretaDragOver = (x, y) => {
  if (state.view === 'home') markOver(dropTargetAt(x, y));
};

window.viretaDropped = (paths, x, y) => {
  $('#drop-overlay').hidden = true;
  $('#dropzone').classList.remove('over');
  $('#home-tiles').classList.remove('dragging');
  markOver(null);
  if (state.rider || !Array.isArray(paths) || paths.length === 0) return;
  if (state.job) {
    toast('Aspetta che finisca il lavoro in corso.', 'info');
    return;
  }
  if (state.view === 'home') {
    const target = dropTargetAt(x, y);
    if (!target) askWhere(paths);
    else if (target.dataset.dropEvent === NEW_EVENT) dropOnNew(paths);
    else importInto(target.dataset.dropEvent, paths);
    return;
  }
  if (!currentEvent()) {
    toast('Apri prima un evento.', 'error');
    return;
  }
  importInto(state.eventId, paths);
};
