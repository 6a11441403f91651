// Reordering by dragging: a photo dropped on a card takes its place, and the order is stored.

let draggedPhoto = null;

function canDrag() {
  return (
    state.sort === 'manual' &&
    state.filter === 'ALL' &&
    !searchText(state.search) &&
    !state.scene &&
    !state.person &&
    !state.selecting
  );
}

function reorderPhotos(draggedId, targetId) {
  const order = state.assets.map((asset) => asset.id).filter((id) => id !== draggedId);
  const at = order.indexOf(targetId);
  if (at < 0 || draggedId === targetId) return undefined;
  order.splice(at, 0, draggedId);
  const byId = new Map(state.assets.map((asset) => [asset.id, asset]));
  state.assets = order.map((id) => byId.get(id));
  render();
  return busy(null, async () => {
    await post('/api/photos/order', { event_id: state.eventId, asset_ids: order });
    toast("Ordine salvato: i piloti vedranno le foto in quest'ordine.", 'ok');
  });
}

function clearDropMarks() {
  for (const card of $$('#photo-grid .drop-before')) card.classList.remove('drop-before');
}

function cardOf(event) {
  return event.target instanceof Element ? event.target.closest('.photo-card') : null;
}

function installDragging(grid) {
  grid.addEventListener('dragstart', (event) => {
    const card = cardOf(event);
    if (!card || !card.draggable) return;
    draggedPhoto = card.dataset.id;
    card.classList.add('dragging');
    // Scrolling while dragging may take the card out of the page: it ends the drag itself.
    card.addEventListener('dragend', endDrag, { once: true });
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', draggedPhoto);
  });
  grid.addEventListener('dragover', (event) => {
    const card = cardOf(event);
    if (!draggedPhoto || !card || card.dataset.id === draggedPhoto) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    if (!card.classList.contains('drop-before')) {
      clearDropMarks();
      card.classList.add('drop-before');
    }
  });
  grid.addEventListener('dragleave', (event) => {
    const card = cardOf(event);
    const within = event.relatedTarget instanceof Node && card && card.contains(event.relatedTarget);
    if (card && !within) card.classList.remove('drop-before');
  });
  grid.addEventListener('drop', (event) => {
    const card = cardOf(event);
    const dragged = draggedPhoto;
    clearDropMarks();
    if (!dragged || !card || card.dataset.id === dragged) return;
    event.preventDefault();
    reorderPhotos(dragged, card.dataset.id);
  });
}

function endDrag(event) {
  draggedPhoto = null;
  clearDropMarks();
  event.currentTarget.classList.remove('dragging');
}
