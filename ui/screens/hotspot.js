// The hotspot guide: one step at a time, with a drawn copy of the screen to touch, how to share
// a phone's Internet with this computer, for three kinds of phone; then the connection check.

const HS_PHONES = ['iphone', 'samsung', 'android'];
// Passed through `t`, so each language shows a name that sounds like its own.
const HS_NETWORK = { iphone: 'iPhone di Giulia', samsung: 'Galaxy di Giulia', android: 'Telefono di Giulia' };
const HS_HOME_NETWORK = 'Casa_Rossi';
const HS_PASSWORD = 'kq58wx71';
const HS_WINDOWS = /Windows/.test(navigator.userAgent);

const hs = {
  phone: HS_PHONES.includes(store('phone')) ? store('phone') : 'iphone',
  step: 0,
};

// ---- line icons, 24 units, round ends

const HS_ICONS = {
  gear: 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2.5v2.5M12 19v2.5M2.5 12H5M19 12h2.5M5.3 5.3l1.8 1.8M16.9 16.9l1.8 1.8M5.3 18.7l1.8-1.8M16.9 7.1l1.8-1.8',
  airplane: 'M2.5 13.5l8-2.5V5a1.5 1.5 0 0 1 3 0v6l8 2.5v2l-8-1.5v4l2.5 2v1.5L12 20l-4 1.5V20l2.5-2v-4l-8 1.5z',
  wifi: 'M2.5 9a14 14 0 0 1 19 0M5.5 12.5a9.5 9.5 0 0 1 13 0M8.5 16a5 5 0 0 1 7 0M12 19.5h.01',
  bluetooth: 'M7 7l10 10-5 4.5v-19l5 4.5L7 17',
  signal: 'M5 19v-3M10 19v-6M15 19v-9M20 19V5',
  link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  devices: 'M3 6h12v9H3zM1.5 18h15M18 9h4v10h-4z',
  apps: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z',
  battery: 'M3 8h15v8H3zM21 11v2M5.5 10.5h6v3h-6z',
  phone: 'M5 3.5h3.5l1.5 4-2 1.5a11 11 0 0 0 5 5l1.5-2 4 1.5V17a2 2 0 0 1-2 2A15 15 0 0 1 3 5.5a2 2 0 0 1 2-2z',
  chat: 'M4 5h16v11H9l-5 4z',
  camera: 'M3 8h4l2-2.5h6L17 8h4v11H3zM12 10.5a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  photo: 'M3.5 5h17v14h-17zM3.5 16l5-5 4 4 3-3 5 5M15.5 8.5h.01',
  clock: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 7v5l3 2',
  mail: 'M3 6h18v12H3zM3 6l9 7 9-7',
  pin: 'M12 21s-6.5-6-6.5-11a6.5 6.5 0 0 1 13 0c0 5-6.5 11-6.5 11zM12 7.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z',
  music: 'M9 18V5l11-2v13M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0zM20 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z',
  lock: 'M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  laptop: 'M5 5h14v10H5zM2.5 18.5h19',
  mobile: 'M7 2.5h10v19H7zM11 18.5h2',
  routines: 'M4 12a8 8 0 0 1 14-5.3M20 12a8 8 0 0 1-14 5.3M18 3v4h-4M6 21v-4h4',
};

const HS_SVG = 'http://www.w3.org/2000/svg';

function hsIcon(name, size = 18) {
  const svg = document.createElementNS(HS_SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'hs-icon');
  const path = document.createElementNS(HS_SVG, 'path');
  path.setAttribute('d', HS_ICONS[name]);
  svg.append(path);
  return svg;
}

// A translated text whose <b>…</b> parts become bold elements; nothing is parsed as HTML.
function hsBold(translated) {
  const nodes = [];
  const bold = /<b>(.*?)<\/b>/g;
  let last = 0;
  for (let match = bold.exec(translated); match; match = bold.exec(translated)) {
    if (match.index > last) nodes.push(document.createTextNode(translated.slice(last, match.index)));
    const part = document.createElement('b');
    part.textContent = match[1];
    nodes.push(part);
    last = bold.lastIndex;
  }
  if (last < translated.length) nodes.push(document.createTextNode(translated.slice(last)));
  return nodes;
}

// A text node that is not translated again (names, passwords, already translated texts).
const hsPlain = (text) => document.createTextNode(text);

const hsTap = () => h('span', { class: 'hs-tap', 'aria-hidden': 'true' });

// ---- the phone drawings

const HS_APPS = [
  ['Telefono', 'phone', '#34c759'],
  ['Messaggi', 'chat', '#30b0c7'],
  ['Fotocamera', 'camera', '#636366'],
  ['Foto', 'photo', '#ff9f0a'],
  ['Mail', 'mail', '#0a84ff'],
  ['Mappe', 'pin', '#ff453a'],
  ['Musica', 'music', '#ff375f'],
  ['Orologio', 'clock', '#1c1c1e'],
];

function hsPhone(ios, content, home = false) {
  return h(
    'div',
    { class: `hs-phone ${ios ? 'ios' : 'android'}${home ? ' home' : ''}` },
    h(
      'div',
      { class: 'hs-screen' },
      ios ? h('span', { class: 'hs-pill' }) : null,
      h('div', { class: 'hs-statusbar' }, h('span', {}, hsPlain('9:41')), h('span', {}, hsPlain(ios ? '5G ▮' : '▲ ▮'))),
      content,
    ),
  );
}

function hsHome(ios) {
  const settings = ['Impostazioni', 'gear', ios ? '#8e8e93' : '#5b6b8a'];
  const apps = [...HS_APPS, settings].map(([name, icon, colour]) => {
    const lit = name === 'Impostazioni';
    return h(
      'div',
      { class: lit ? 'hs-app hs-lit' : 'hs-app' },
      h('span', { class: 'hs-app-icon', style: `background:${colour}` }, hsIcon(icon, 20)),
      h('span', { class: 'hs-app-name', text: name }),
      lit ? hsTap() : null,
    );
  });
  return hsPhone(ios, h('div', { class: 'hs-apps' }, apps), true);
}

// rows: { label, small, value, mono, icon: [name, colour], toggle: true/false, lit }
function hsRow(ios, row) {
  const colour = row.toggle ? (ios ? '#34c759' : '#3b6ef5') : '#d1d1d6';
  return h(
    'div',
    { class: row.lit ? 'hs-row hs-lit' : 'hs-row' },
    row.icon ? h('span', { class: 'hs-row-icon', style: `background:${row.icon[1]}` }, hsIcon(row.icon[0], 15)) : null,
    h(
      'span',
      { class: 'hs-row-label' },
      h('span', { text: row.label }),
      row.small ? h('small', { class: row.mono ? 'hs-mono' : undefined }, hsPlain(row.small)) : null,
    ),
    row.value ? h('span', { class: row.mono ? 'hs-row-value hs-mono' : 'hs-row-value' }, hsPlain(row.value)) : null,
    row.toggle === undefined
      ? ios
        ? h('span', { class: 'hs-chevron' }, hsPlain('›'))
        : null
      : h('span', { class: row.toggle ? 'hs-switch on' : 'hs-switch', style: `background:${colour}` }),
    row.lit ? hsTap() : null,
  );
}

function hsSettings(ios, { back, title, groups }) {
  return hsPhone(
    ios,
    h(
      'div',
      { class: 'hs-settings' },
      back ? h('span', { class: 'hs-back-link' }, hsPlain(ios ? '‹ ' + tr(back) : '←')) : null,
      h('span', { class: 'hs-page-title', text: title }),
      groups.map((rows) => h('div', { class: 'hs-group' }, rows.map((row) => hsRow(ios, row)))),
    ),
  );
}

// ---- the computer drawings

function hsComputer(wifiLit, content) {
  const wifi = h('span', { class: wifiLit ? 'hs-wifi hs-lit' : 'hs-wifi' }, hsIcon('wifi', 14));
  const bar = HS_WINDOWS
    ? h('div', { class: 'hs-taskbar' }, h('span', {}, hsPlain('⊞')), h('span', { class: 'hs-tray' }, wifi, hsPlain('10:41')))
    : h('div', { class: 'hs-menubar' }, wifi, hsPlain(tr('Lun') + ' 10:41'));
  return h(
    'div',
    { class: HS_WINDOWS ? 'hs-computer windows' : 'hs-computer' },
    h('div', { class: 'hs-desktop' }, HS_WINDOWS ? null : bar, content, HS_WINDOWS ? bar : null),
  );
}

function hsWifiMenu(network) {
  const item = (name, lit) =>
    h(
      'div',
      { class: lit ? 'hs-network hs-lit' : 'hs-network' },
      hsIcon(lit ? 'link' : 'wifi', 14),
      h('span', {}, hsPlain(name)),
      lit ? hsTap() : null,
    );
  return hsComputer(
    true,
    h(
      'div',
      { class: 'hs-menu' },
      h('strong', { text: 'Reti Wi-Fi' }),
      item(HS_HOME_NETWORK, false),
      item(network, true),
      item('Bar_Circuito', false),
    ),
  );
}

function hsPasswordBox(network) {
  return hsComputer(
    false,
    h(
      'div',
      { class: 'hs-password' },
      hsIcon('lock', 18),
      h('span', {}, hsPlain(t('Password per «{0}»', network))),
      h('span', { class: 'hs-field' }, hsPlain('••••••••')),
      h('span', { class: 'hs-button' }, hsPlain(tr(HS_WINDOWS ? 'Avanti' : 'Accedi'))),
    ),
  );
}

const hsWifiCheck = () =>
  hsComputer(false, h('div', { class: 'hs-bigwifi' }, h('span', { class: 'hs-circle' }, hsIcon('wifi', 56))));

function hsIntroDrawing() {
  return h(
    'div',
    { class: 'hs-intro' },
    h('span', { class: 'hs-intro-phone' }, hsIcon('mobile', 64)),
    h('span', { class: 'hs-waves' }, hsIcon('wifi', 40)),
    h('span', { class: 'hs-intro-laptop' }, hsIcon('laptop', 72)),
  );
}

// ---- the guides

const HS_INTRO = {
  visual: hsIntroDrawing,
  title: 'Il telefono può dare Internet al computer',
  text: 'Si chiama <b>hotspot</b>: il telefono crea una piccola rete Wi-Fi e il computer ci si collega, come a quella di casa. Usa i giga del tuo telefono: circa 180 MB ogni 1.000 foto.',
  note: 'Online Vireta riconosce circa il doppio dei numeri rispetto alla lettura sul computer.',
};

const HS_PHONE_NOTE = {
  iphone:
    'Il computer non trova la rete? Sul telefono, nella stessa pagina, attiva <b>Massimizza compatibilità</b>.',
  samsung:
    "Non vedi la password? Nella pagina del Router Wi-Fi tocca la scritta <b>Password</b>, oppure il simbolo dell'occhio.",
  android: 'Non vedi la password? Tocca <b>Password hotspot</b> per mostrarla.',
};

// The three computer steps; N, the phone's network name, is shown in the page's language.
function hsComputerSteps(phone) {
  const network = () => tr(HS_NETWORK[phone]);
  return [
    {
      visual: () => hsWifiMenu(network()),
      title: 'Sul computer, scegli la rete del telefono',
      text: HS_WINDOWS
        ? "In basso a destra sullo schermo, vicino all'orologio, clicca il simbolo del <b>Wi-Fi</b>. Nell'elenco clicca la rete con il nome del tuo telefono, poi <b>Connetti</b>."
        : 'In alto a destra sullo schermo clicca il simbolo del <b>Wi-Fi</b>. Nell\'elenco clicca la rete con il nome del tuo telefono.',
      note: () => t('Il nome è quello del telefono, per esempio «{0}».', network()),
    },
    {
      visual: () => hsPasswordBox(network()),
      title: 'Scrivi la password del telefono',
      text: "Il computer chiede una password: scrivi quella che vedi sul telefono, nella pagina dell'hotspot, e conferma. Le lettere maiuscole e minuscole contano.",
      note: HS_PHONE_NOTE[phone],
    },
    {
      visual: hsWifiCheck,
      title: 'Fatto? Controlliamo insieme',
      text: 'Premi <b>Controlla la connessione</b>. Se è tutto a posto, Vireta leggerà i numeri online.',
      note: "Tieni il telefono in carica: l'hotspot consuma batteria. Quando hai finito, spegnilo dallo stesso interruttore.",
    },
  ];
}

const HS_ANDROID_SETTINGS = {
  visual: () => hsHome(false),
  title: 'Apri le Impostazioni',
  text: "Cerca l'icona con l'ingranaggio, che si chiama <b>Impostazioni</b>, e toccala.",
  note: "Non la trovi? Dalla schermata principale scorri il dito verso l'alto: vedi tutte le app.",
};

const HS_PHONE_STEPS = {
  iphone: [
    {
      visual: () => hsHome(true),
      title: 'Apri le Impostazioni',
      text: "Sulla schermata del telefono cerca l'icona grigia con l'ingranaggio, che si chiama <b>Impostazioni</b>, e toccala.",
    },
    {
      visual: () =>
        hsSettings(true, {
          title: 'Impostazioni',
          groups: [
            [
              { label: 'Uso in aereo', icon: ['airplane', '#ff9f0a'], toggle: false },
              { label: 'Wi-Fi', icon: ['wifi', '#0a84ff'], value: OFF },
              { label: 'Bluetooth', icon: ['bluetooth', '#0a84ff'], value: ON },
              { label: 'Cellulare', icon: ['signal', '#34c759'] },
              { label: 'Hotspot personale', icon: ['link', '#34c759'], value: OFF, lit: true },
            ],
            [{ label: 'Batteria', icon: ['battery', '#34c759'] }],
          ],
        }),
      title: 'Tocca «Hotspot personale»',
      text: "È nel primo gruppo dell'elenco, sotto Wi-Fi, Bluetooth e Cellulare.",
      note: 'Non lo vedi? Tocca <b>Cellulare</b>, poi <b>Hotspot personale</b>.',
    },
    {
      visual: () =>
        hsSettings(true, {
          back: 'Impostazioni',
          title: 'Hotspot personale',
          groups: [
            [{ label: 'Consenti accesso ad altri', toggle: true, lit: true }],
            [{ label: 'Password Wi-Fi', value: HS_PASSWORD, mono: true }],
            [{ label: 'Massimizza compatibilità', toggle: false }],
          ],
        }),
      title: "Accendi l'interruttore",
      text: "Tocca l'interruttore accanto a <b>Consenti accesso ad altri</b>: diventa verde. Sotto c'è la <b>Password Wi-Fi</b>: ti servirà tra poco.",
      note: 'Lascia il telefono su questa pagina, sbloccato, finché il computer non si collega.',
    },
  ],
  samsung: [
    HS_ANDROID_SETTINGS,
    {
      visual: () =>
        hsSettings(false, {
          title: 'Impostazioni',
          groups: [
            [
              { label: 'Connessioni', small: tr('Wi-Fi · Bluetooth · Uso dati'), icon: ['wifi', '#3b6ef5'], lit: true },
              { label: 'Dispositivi connessi', small: tr('Quick Share · Android Auto'), icon: ['devices', '#20a463'] },
              { label: 'Modalità e routine', icon: ['routines', '#20a463'] },
            ],
            [{ label: 'Batteria', icon: ['battery', '#20a463'] }],
          ],
        }),
      title: 'Tocca «Connessioni»',
      text: "È la prima voce in alto nell'elenco.",
    },
    {
      visual: () =>
        hsSettings(false, {
          back: 'Impostazioni',
          title: 'Connessioni',
          groups: [
            [
              { label: 'Wi-Fi', toggle: true },
              { label: 'Bluetooth' },
              { label: 'Uso dati' },
              { label: 'Router Wi-Fi e tethering', lit: true },
              { label: 'Altre impostazioni di rete' },
            ],
          ],
        }),
      title: 'Tocca «Router Wi-Fi e tethering»',
      text: "Se non la vedi subito, scorri un po' verso il basso.",
    },
    {
      visual: () =>
        hsSettings(false, {
          back: 'Connessioni',
          title: 'Router Wi-Fi e tethering',
          groups: [
            [{ label: 'Router Wi-Fi', small: tr('Nome e password'), toggle: true, lit: true }],
            [
              { label: 'Nome rete', value: tr(HS_NETWORK.samsung) },
              { label: 'Password', value: HS_PASSWORD, mono: true },
            ],
          ],
        }),
      title: 'Accendi «Router Wi-Fi»',
      text: "Tocca l'interruttore accanto a <b>Router Wi-Fi</b>: diventa blu. Tocca la scritta <b>Router Wi-Fi</b> per vedere il <b>nome della rete</b> e la <b>password</b>.",
    },
  ],
  android: [
    HS_ANDROID_SETTINGS,
    {
      visual: () =>
        hsSettings(false, {
          title: 'Impostazioni',
          groups: [
            [
              { label: 'Rete e Internet', small: tr('Wi-Fi, dati mobili, hotspot'), icon: ['wifi', '#3b6ef5'], lit: true },
              { label: 'Dispositivi connessi', small: tr('Bluetooth'), icon: ['devices', '#20a463'] },
              { label: 'App', icon: ['apps', '#e8710a'] },
            ],
            [{ label: 'Batteria', icon: ['battery', '#20a463'] }],
          ],
        }),
      title: 'Tocca «Rete e Internet»',
      text: "È tra le prime voci dell'elenco.",
      note: "I nomi cambiano un po' da un telefono all'altro: cerca le parole <b>hotspot</b> o <b>tethering</b>.",
    },
    {
      visual: () =>
        hsSettings(false, {
          back: 'Impostazioni',
          title: 'Rete e Internet',
          groups: [
            [
              { label: 'Internet', small: tr('Connesso a 5G') },
              { label: 'SIM' },
              { label: 'Hotspot e tethering', small: tr('Non attivo'), lit: true },
              { label: 'Modalità aereo', toggle: false },
            ],
          ],
        }),
      title: 'Tocca «Hotspot e tethering»',
      text: "È nell'elenco, sotto Internet e SIM.",
    },
    {
      visual: () =>
        hsSettings(false, {
          back: 'Hotspot e tethering',
          title: 'Hotspot Wi-Fi',
          groups: [
            [{ label: 'Usa hotspot Wi-Fi', toggle: true, lit: true }],
            [
              { label: 'Nome hotspot', small: tr(HS_NETWORK.android) },
              { label: 'Password hotspot', small: HS_PASSWORD, mono: true },
            ],
          ],
        }),
      title: "Accendi l'hotspot Wi-Fi",
      text: 'Tocca <b>Hotspot Wi-Fi</b> e accendi l\'interruttore <b>Usa hotspot Wi-Fi</b>. Nella stessa pagina trovi il <b>nome</b> e la <b>password</b>.',
    },
  ],
};

const HS_GUIDE = Object.fromEntries(
  HS_PHONES.map((phone) => [phone, [HS_INTRO, ...HS_PHONE_STEPS[phone], ...hsComputerSteps(phone)]]),
);

// ---- drawing and navigation

// An Italian source text, or a function that gives the text already translated.
const hsShown = (value) => (typeof value === 'function' ? value() : tr(value));

function renderHotspot() {
  const steps = HS_GUIDE[hs.phone];
  hs.step = Math.min(hs.step, steps.length - 1);
  const step = steps[hs.step];
  for (const button of $$('#hs-phones [data-phone]')) {
    button.setAttribute('aria-pressed', String(button.dataset.phone === hs.phone));
  }
  $('#hs-visual').replaceChildren(step.visual());
  $('#hs-count').textContent = t('Passo {0} di {1}', hs.step + 1, steps.length);
  $('#hs-title').textContent = tr(step.title);
  $('#hs-text').replaceChildren(...hsBold(hsShown(step.text)));
  $('#hs-note').hidden = !step.note;
  $('#hs-note-text').replaceChildren(...(step.note ? hsBold(hsShown(step.note)) : []));
  $('#hs-dots').replaceChildren(
    ...steps.map((_, index) => h('span', { class: index === hs.step ? 'hs-dot now' : 'hs-dot' })),
  );
  const last = hs.step === steps.length - 1;
  $('#hs-back').disabled = hs.step === 0;
  $('#hs-next').textContent = tr(last ? 'Controlla la connessione' : 'Avanti');
  $('#hs-status').hidden = true;
}

function hsChoosePhone(phone) {
  hs.phone = phone;
  store('phone', phone);
  renderHotspot();
}

function openHotspotGuide() {
  hs.step = 0;
  renderHotspot();
  const dialog = $('#hotspot-dialog');
  if (!dialog.open) dialog.showModal();
}

// Online closes the guide; offline says so inside the guide, where a message box would sit
// behind the dialog, or as an error message when the guide is closed.
async function retryOnline(button) {
  if (button) button.disabled = true;
  let online;
  try {
    online = await checkOnline();
  } finally {
    if (button) button.disabled = false;
  }
  const dialog = $('#hotspot-dialog');
  if (online === true) {
    if (dialog.open) dialog.close();
    toast('Collegato a Internet: i numeri si leggeranno online.', 'ok');
    return;
  }
  const text = 'Ancora nessuna connessione. Controlla che il computer sia sulla rete del telefono.';
  if (dialog.open) {
    const status = $('#hs-status');
    status.textContent = tr(text);
    status.hidden = false;
  } else {
    toast(text, 'error');
  }
}

function hsForward(event) {
  if (hs.step === HS_GUIDE[hs.phone].length - 1) {
    retryOnline(event.currentTarget);
    return;
  }
  hs.step += 1;
  renderHotspot();
}

for (const button of $$('#hs-phones [data-phone]')) {
  button.addEventListener('click', () => hsChoosePhone(button.dataset.phone));
}
$('#hs-back').addEventListener('click', () => {
  hs.step = Math.max(0, hs.step - 1);
  renderHotspot();
});
$('#hs-next').addEventListener('click', hsForward);
$('#hs-close').addEventListener('click', () => $('#hotspot-dialog').close());
window.addEventListener('online', () => checkOnline());
window.addEventListener('offline', () => checkOnline());

provide({ openHotspotGuide, retryOnline });
