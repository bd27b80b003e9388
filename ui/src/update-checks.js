// When the page looks for updates: both checks together, joining a check
// already in flight, the 15-minute timer and the window's focus.

import { runAppUpdateCheck } from './app-update.js';
import { runPluginUpdateCheck } from './plugin-update.js';
import { state } from './state.js';

export const APP_CHECK_INTERVAL_MS = 900_000;
export const PLUGIN_CHECK_INTERVAL_MS = 900_000;

// The checks that are running; later requests join them and keep none of
// their own mode.
let appCheckInFlight = null;
let pluginCheckInFlight = null;

export function checkAppUpdate(mode) {
  if (!appCheckInFlight) {
    appCheckInFlight = runAppUpdateCheck(mode).finally(() => {
      appCheckInFlight = null;
    });
  }
  return appCheckInFlight;
}

export function checkPluginUpdate(mode) {
  if (!pluginCheckInFlight) {
    pluginCheckInFlight = runPluginUpdateCheck(mode).finally(() => {
      pluginCheckInFlight = null;
    });
  }
  return pluginCheckInFlight;
}

export async function checkForUpdates(mode) {
  await Promise.all([checkAppUpdate(mode), checkPluginUpdate(mode)]);
}

// Due with no earlier start, with a start in the future (the clock was set
// back), or once the interval has passed.
function checkDue(lastStartedAt, now, interval) {
  return lastStartedAt === null || lastStartedAt > now || now - lastStartedAt >= interval;
}

export const appCheckDue = (lastStartedAt, now) => checkDue(lastStartedAt, now, APP_CHECK_INTERVAL_MS);
export const pluginCheckDue = (lastStartedAt, now) => checkDue(lastStartedAt, now, PLUGIN_CHECK_INTERVAL_MS);

// Every 15 minutes a silent check of both, while the window is visible and no
// user operation runs; the last start times are not consulted.
export function startUpdateTimer() {
  return window.setInterval(() => {
    if (!state.busy && document.visibilityState === 'visible') void checkForUpdates('silent');
  }, APP_CHECK_INTERVAL_MS);
}

// On focus, each kind of check that is due runs silently.
export function watchWindowFocus() {
  window.addEventListener('focus', () => {
    if (state.busy) return;
    const now = Date.now();
    if (appCheckDue(state.lastAppCheckAt, now)) void checkAppUpdate('silent');
    if (pluginCheckDue(state.lastPluginCheckAt, now)) void checkPluginUpdate('silent');
  });
}
