// The page's only way to the application: the bridge that the host puts into
// the page before its script runs (`window.__brelix`). The window and the
// test host provide the same two calls; this module names what the page uses.

// Resolves with the command's JSON result; rejects with the ClientError object
// {code, message, details} or with the host's own error text.
export async function invoke(command, args = {}) {
  return window.__brelix.invoke(command, args);
}

// Calls `handler` with each payload of the named event; returns the function
// that stops listening.
export function listen(event, handler) {
  return window.__brelix.listen(event, handler);
}

// The shell's updater: the update on offer ({version, currentVersion, body,
// date}) or null.
export function checkForAppUpdate() {
  return invoke('plugin:updater|check', { allowDowngrades: false, timeout: 15000 });
}

// Downloads and installs the update found by the last successful check; the
// progress arrives as `updater://download` events.
export function downloadAndInstallAppUpdate(onProgress) {
  const stopListening = listen('updater://download', onProgress);
  return invoke('plugin:updater|download_and_install', {}).finally(stopListening);
}

export function restartApplication() {
  return invoke('plugin:process|restart', {});
}
