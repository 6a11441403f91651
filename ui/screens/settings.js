// The settings page: the photographer's profile and the gallery, export and photo settings,
// the page language, and the library facts. The form is filled from the stored settings only
// when the page opens and after they load again, so a redraw never undoes what is being typed.

const SETTINGS_TEXTS = ['photographer_name', 'studio_name', 'email', 'phone', 'website', 'rider_message', 'folder_prefix'];
const SETTINGS_DEFAULT_PREFIX = 'Rider_';

const settingsField = (key) => $('#set-' + key);

function fillSettingsForm() {
  const settings = state.settings;
  const text = (key) => (typeof settings[key] === 'string' ? settings[key] : '');
  for (const key of SETTINGS_TEXTS) settingsField(key).value = text(key);
  settingsField('watermark').checked = settings.watermark === '1';
  settingsField('default_preset').checked = text('default_preset') !== '';
}

function renderSettings() {
  const fact = (term, value, kind) => [h('dt', { text: term }), h('dd', { class: kind }, value)];
  redrawWhenChanged($('#settings-info'), [state.libraryPath, state.version], () => [
    ...fact('Libreria', document.createTextNode(state.libraryPath ?? ''), 'path'),
    ...fact('Versione', document.createTextNode(state.version ?? '')),
    ...fact('Originali', 'Restano nelle loro cartelle: Vireta non li sposta e non li modifica.'),
  ]);
}

// The nine settings as the server stores them; texts go untrimmed, the server trims them.
function settingsFromForm() {
  const settings = {};
  for (const key of SETTINGS_TEXTS) settings[key] = settingsField(key).value;
  if (settings.folder_prefix === '') settings.folder_prefix = SETTINGS_DEFAULT_PREFIX;
  settings.watermark = settingsField('watermark').checked ? '1' : '';
  settings.default_preset = settingsField('default_preset').checked ? ENHANCE : '';
  return settings;
}

function saveSettings(event) {
  event.preventDefault();
  return busy($('#settings-save'), async () => {
    await post('/api/settings', { settings: settingsFromForm() });
    await loadSettings();
    if (state.view === 'settings') fillSettingsForm();
    render();
    toast('Impostazioni salvate.', 'ok');
  });
}

function chooseLanguage(event) {
  store('lang', event.currentTarget.value);
  location.reload();
}

$('#settings-form').addEventListener('submit', saveSettings);
$('#language-select').value = lang;
$('#language-select').addEventListener('change', chooseLanguage);

screen('settings', { render: renderSettings, enter: fillSettingsForm });
provide({ renderSettings });
