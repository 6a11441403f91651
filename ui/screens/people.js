// The gallery's people tab: the people found on the event's photos as face tiles, each named,
// linked to a race number by typing it or answering the suggestion, merged into another by
// dragging its face onto that tile, and opening its photos in the grid. Each opening of the tab
// loads the people, and starts the face scan when photos wait for one (never searched, or left
// by the last scan because their files could not be reached); no other load does.

const PERSON_TYPE = 'text/person';

// The load in flight: its event, and whether another was asked for meanwhile.
let peopleLoad = null;

// The event whose tab is open, null once the photographer has left it: only opening the tab,
// not a redraw of the open one, may start a scan.
let tabOpenFor = null;

let groupsKeyed = null;
let groupByKey = new Map();

function numberOf(key) {
  if (groupsKeyed !== state.groups) {
    groupsKeyed = state.groups;
    groupByKey = new Map(state.groups.map((group) => [group.grouping_key, group]));
  }
  const group = groupByKey.get(key);
  return group ? String(group.display_number) : key;
}

async function fetchPeople(eventId, scan) {
  try {
    const answer = await api('/api/people?event=' + encodeURIComponent(eventId));
    if (state.eventId !== eventId) return;
    state.people = Array.isArray(answer.people) ? answer.people : [];
    if (scan && Number(answer.pending) > 0 && !state.job) {
      await post('/api/faces/scan', { event_id: eventId });
      // Not awaited: the job's end loads the people again, which this load must not hold up.
      followJob().then((ended) => {
        if (ended && ended.error && state.eventId === eventId) state.faceScanFailed = true;
      });
    }
  } catch (error) {
    if (state.eventId !== eventId) return;
    if (state.people === null) state.people = [];
    fail(error);
  }
  if (state.eventId === eventId && state.view === 'gallery') call('renderGallery');
}

// One load at a time: asked again while one runs for the same event, the running load goes
// round once more when it ends, so an edit's reload never gets an answer from before the edit.
// Only the tab's opening asks for a scan: photos a scan has to leave (their files gone) stay
// pending, so the load after its end, or after each edit, would start it again and again.
function loadPeople({ scan = false } = {}) {
  const eventId = state.eventId;
  if (!eventId) {
    state.people = null;
    return Promise.resolve();
  }
  if (peopleLoad && peopleLoad.eventId === eventId) {
    peopleLoad.again = true;
    peopleLoad.scan ||= scan;
    return peopleLoad.promise;
  }
  const load = { eventId, again: true, scan };
  load.promise = (async () => {
    while (load.again && state.eventId === eventId) {
      load.again = false;
      const scanning = load.scan;
      load.scan = false;
      await fetchPeople(eventId, scanning);
    }
  })().finally(() => {
    if (peopleLoad === load) peopleLoad = null;
  });
  peopleLoad = load;
  return load.promise;
}

function openPerson(person) {
  jump('photos', 'ALL', '');
  state.person = person.id;
  render();
}

// ---- edits: each reloads the photos and the people, so order, counts and suggestions come
// from the server

function reloadAfterEdit() {
  return loadAssets().then(() => loadPeople());
}

function answerNumber(person, key, yes, button) {
  return busy(button, async () => {
    await post('/api/people/link', { person_id: person.id, grouping_key: key, yes });
    if (yes) toast(t('Le foto di questa persona sono ora anche in #{0}.', numberOf(key)), 'ok');
    await reloadAfterEdit();
  });
}

function mergePeople(from, into) {
  return busy(null, async () => {
    await post('/api/people/merge', { from, into });
    toast('Unite: è la stessa persona.', 'ok');
    await reloadAfterEdit();
  });
}

// A name change updates only the page's copy: nothing else depends on it. The tile may outlive
// its person's object: the list is drawn again only when it changes.
function savePersonName(drawnPerson, input) {
  const person = (state.people || []).find((p) => p.id === drawnPerson.id) || drawnPerson;
  const name = input.value.trim();
  if (name === (person.name || '')) return undefined;
  person.name = name || null;
  return busy(null, () => post('/api/people/name', { person_id: person.id, name }));
}

// ---- dragging a face onto another tile

function carriesPerson(event) {
  return Boolean(event.dataTransfer) && [...event.dataTransfer.types].includes(PERSON_TYPE);
}

function acceptsDrops(tile, person) {
  const over = (event) => {
    if (!carriesPerson(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    tile.classList.add('drop');
  };
  tile.addEventListener('dragenter', over);
  tile.addEventListener('dragover', over);
  tile.addEventListener('dragleave', (event) => {
    if (!(event.relatedTarget instanceof Node && tile.contains(event.relatedTarget))) tile.classList.remove('drop');
  });
  tile.addEventListener('drop', (event) => {
    tile.classList.remove('drop');
    if (!carriesPerson(event)) return;
    event.preventDefault();
    const from = event.dataTransfer.getData(PERSON_TYPE);
    if (from && from !== person.id) mergePeople(from, person.id);
  });
}

// ---- drawing

function peopleEmpty(title, text) {
  return h('div', { class: 'empty' }, h('strong', { text: title }), text ? h('p', { text }) : null);
}

function personFace(person) {
  const face = h(
    'button',
    {
      type: 'button',
      class: 'num-cover face-cover',
      draggable: 'true',
      dataset: { keep: 'face:' + person.id },
      'aria-label': 'Vedi le foto di questa persona',
      onclick: () => openPerson(person),
    },
    // "loading" before "src": the other way round the picture would start loading at once.
    h('img', { loading: 'lazy', decoding: 'async', src: person.face, alt: '', draggable: 'false' }),
  );
  face.addEventListener('dragstart', (event) => {
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData(PERSON_TYPE, person.id);
  });
  return face;
}

function personNumberField(person) {
  let sent = person.grouping_key ? numberOf(person.grouping_key) : '';
  const options = {
    className: 'person-number',
    value: sent,
    placeholder: 'Numero di gara',
    maxLength: 8,
    label: 'Numero di gara',
    field: 'number:' + person.id,
  };
  // An emptied field does nothing: a link is not taken back from here.
  return cellField(options, (field) => {
    const typed = field.value.trim();
    if (!typed || typed === sent) return undefined;
    sent = typed;
    return answerNumber(person, typed, true, null);
  });
}

function personAsk(person) {
  const key = person.suggestion;
  const reply = (yes) => (event) => answerNumber(person, key, yes, event.currentTarget);
  const yes = h('button', { type: 'button', dataset: { keep: 'yes:' + person.id }, onclick: reply(true) }, 'Sì');
  const no = h(
    'button',
    { type: 'button', class: 'ghost', dataset: { keep: 'no:' + person.id }, onclick: reply(false) },
    'No',
  );
  const question = plainText('span', 'person-question', t('È il pilota #{0}?', numberOf(key)));
  return h('div', { class: 'person-ask' }, question, yes, no);
}

function personTile(person) {
  const name = cellField(
    {
      className: 'person-name',
      value: person.name || '',
      placeholder: 'Nome',
      maxLength: 120,
      label: 'Nome della persona',
      field: 'name:' + person.id,
    },
    (input) => savePersonName(person, input),
  );
  const tile = h(
    'article',
    { class: 'num-cell', dataset: { person: person.id } },
    personFace(person),
    h(
      'div',
      { class: 'num-meta' },
      name,
      personNumberField(person),
      h('small', { class: 'muted' }, t('{0} foto', person.photos ?? 0)),
      person.suggestion ? personAsk(person) : null,
    ),
  );
  acceptsDrops(tile, person);
  return tile;
}

function peopleBlocks(people) {
  const seenOften = people.filter((person) => person.photos >= 2);
  const seenOnce = people.filter((person) => !(person.photos >= 2));
  const blocks = [
    h('p', {
      class: 'muted people-intro',
      text: 'Volti trovati su questo computer. Trascina un volto su un altro se è la stessa persona.',
    }),
    seenOften.length
      ? h('div', { class: 'num-grid' }, seenOften.map(personTile))
      : peopleEmpty('Nessuno compare in più di una foto.'),
  ];
  if (seenOnce.length) {
    blocks.push(
      h(
        'details',
        { class: 'people-more' },
        h('summary', {}, t('Altre persone ({0})', seenOnce.length)),
        h('div', { class: 'num-grid' }, seenOnce.map(personTile)),
      ),
    );
  }
  return blocks;
}

function leavePeople() {
  tabOpenFor = null;
}

// What the tab shows: the search under way, nobody, or the people's tiles.
function peopleChildren(list) {
  const people = state.people;
  if (people === null || (!people.length && state.job)) return [peopleEmpty('Cerco le persone nelle foto…')];
  if (!people.length) {
    const where = athletes
      ? "Qui compaiono i volti delle foto dell'evento."
      : 'Qui compaiono i volti delle foto nel paddock, nei box e sul podio. Chi ha il casco non si vede.';
    return [peopleEmpty('Nessuna persona trovata', where)];
  }
  const blocks = peopleBlocks(people);
  // The disclosure stays as the photographer left it.
  const more = $('.people-more', list);
  const moreAgain = blocks.find((block) => block.classList.contains('people-more'));
  if (more && moreAgain) moreAgain.open = more.open;
  return blocks;
}

function drawPeople() {
  const list = $('#people-list');
  const people = state.people;
  const shown =
    people &&
    people.map((p) =>
      [p.id, p.name, p.photos, p.face, p.grouping_key, p.suggestion].concat(
        [p.grouping_key, p.suggestion].map((key) => (key ? numberOf(key) : null)),
      ),
    );
  redrawWhenChanged(list, [state.eventId, athletes, Boolean(state.job), shown], () => peopleChildren(list));
}

// Each opening looks again: photos imported since the last look, or whose files are back, are
// searched now. A scan that failed (the face models cannot be had) is not tried again until the
// event is opened again.
function renderPeople() {
  const opening = tabOpenFor !== state.eventId;
  tabOpenFor = state.eventId;
  if (opening) loadPeople({ scan: !state.faceScanFailed });
  else if (state.people === null && !(peopleLoad && peopleLoad.eventId === state.eventId)) loadPeople();
  drawPeople();
}

provide({ loadPeople, renderPeople, leavePeople, openPerson });
