// The support form that sends a problem report through the product site, and the banner that
// announces a newer version.

async function studioEmail() {
  try {
    const card = await api('/api/studio');
    return typeof card.email === 'string' ? card.email : '';
  } catch {
    return '';
  }
}

async function openSupport() {
  const dialog = $('#support-dialog');
  $('#support-error').textContent = '';
  if (!dialog.open) dialog.showModal();
  const email = $('#support-email');
  if (email.value !== '') return;
  const known = await studioEmail();
  // An address typed while the card loaded stays.
  if (email.value === '') email.value = known;
}

async function sendSupport(event) {
  event.preventDefault();
  const button = $('#support-send');
  const message = $('#support-message');
  button.disabled = true;
  $('#support-error').textContent = '';
  try {
    await post('/api/support', {
      message: message.value,
      email: $('#support-email').value.trim(),
      include_log: $('#support-log').checked,
      lang,
    });
    message.value = '';
    $('#support-dialog').close();
    toast('Messaggio inviato. Ti rispondiamo per email.', 'ok');
  } catch (error) {
    $('#support-error').textContent = error.message;
  } finally {
    button.disabled = false;
  }
}

$('#support-open').addEventListener('click', openSupport);
$('#support-cancel').addEventListener('click', () => $('#support-dialog').close());
$('#support-form').addEventListener('submit', sendSupport);

// ---- the update banner

const UPDATE_ADDRESS = /^https?:\/\//;

async function checkUpdate() {
  let update;
  try {
    update = await api('/api/update');
  } catch {
    return;
  }
  if (update.available !== true || state.rider) return;
  $('#update-banner-text').textContent = t(
    'È disponibile Vireta {0} (hai la {1}). Scaricala e installala sopra questa: eventi e foto restano dove sono.',
    update.latest,
    update.current,
  );
  $('#update-download').onclick = () => {
    if (!sendToApp('open-download') && UPDATE_ADDRESS.test(String(update.url))) {
      window.open(update.url, '_blank', 'noopener');
    }
  };
  $('#update-banner').hidden = false;
}

// The banner sits under the top bar; its markup comes with the dialogs.
$('#topbar').after($('#update-banner'));
$('#update-later').addEventListener('click', () => {
  $('#update-banner').hidden = true;
});

provide({ checkUpdate });
