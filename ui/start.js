// Last of the main script: the static page in the page's language, the shell told that
// language, the frame's handlers, and the start sequence.

translatePage();
sendToApp('lang:' + lang);
installFrameHandlers();

async function start() {
  window.viretaLog('script ready');
  try {
    const rider = await api('/api/rider');
    if (rider.active === true) {
      // The server refuses everything else until the photographer's PIN.
      state.eventId = rider.event_id ?? null;
      await call('enterRider');
      return;
    }
    await Promise.all([loadSettings(), loadModel()]);
    checkOnline();
    await loadEvents();
    await loadAssets();
    show('home');
    const job = await api('/api/job');
    if (job.running === true) followJob();
    call('loadShares');
    setTimeout(() => call('checkUpdate'), 3000);
    window.viretaLog('started, view ' + state.view);
  } catch (error) {
    window.viretaLog('start failed ' + (error.status ?? '') + ' ' + error.message);
    fail(error);
    show('home');
  }
}

start();
