// The page state: what the page last showed and what it is doing. Held in
// memory only; a reload starts afresh. Every module reads and writes it here.

export const state = {
  // The last InstallerStatus rendered into the Codex card.
  codexStatus: null,
  // The last ClaudeProjectStatusPayload rendered into the Claude card.
  claudeStatus: null,
  // The last plugin-content update status rendered in the plugin update panel.
  pluginUpdateStatus: null,
  // The application update offered by the updater and not yet installed.
  pendingAppUpdate: null,
  // Whether a user-started operation is running.
  busy: false,
  // Wall-clock milliseconds at which the last application / plugin check started.
  lastAppCheckAt: null,
  lastPluginCheckAt: null,
};
