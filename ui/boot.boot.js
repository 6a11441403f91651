// Early diagnostics: they run before the styles, the body and the main script, so even a
// page that fails to start leaves its reason in the app's log.
window.viretaLog = (message) => {
  try {
    if (window.ipc && typeof window.ipc.postMessage === 'function') window.ipc.postMessage('log:' + message);
  } catch {
    // Diagnostics never break the page.
  }
};
window.addEventListener('error', (event) => {
  window.viretaLog('error ' + event.message + ' line ' + event.lineno);
});
window.addEventListener('unhandledrejection', (event) => {
  const reason = event.reason;
  window.viretaLog('rejection ' + ((reason && (reason.stack || reason.message)) || reason));
});
window.viretaLog('boot ' + navigator.userAgent);
