// Command results as the application sends them, for the scripted bridge:
// small builders with the values of a plain installation, each overridable.

export const APP_VERSION = '1.5.0';
export const PLUGIN_VERSION = '1.2.0';
export const MARKETPLACE_PATH = '/home/anna/.local/share/example.brelix.codex-plugin-installer/marketplace/.agents/plugins/marketplace.json';
export const FOLDER_PATH = '/home/anna/Brelix';
export const MCP_URL = 'https://brelix.example/mcp/v3';

const hex = (digit, length) => digit.repeat(length);

export function fileStatus(path, condition = 'unchanged') {
  return { path, condition, expectedSha256: hex('a', 64), actualSha256: condition === 'missing' ? null : hex('a', 64) };
}

// The flags and versions that go with each phase.
const PHASES = {
  not_prepared: { installedPluginVersion: null, canOpenCodex: false },
  ready_for_codex: { installedPluginVersion: PLUGIN_VERSION, canOpenCodex: true },
  installed_bundle: { installedPluginVersion: PLUGIN_VERSION, canOpenCodex: true },
  modified_files: { installedPluginVersion: PLUGIN_VERSION, canOpenCodex: false, needsRepair: true },
  incomplete_state: { installedPluginVersion: PLUGIN_VERSION, canOpenCodex: false },
};

export function installerStatus(phase = 'not_prepared', overrides = {}) {
  return {
    appVersion: APP_VERSION,
    embeddedPluginVersion: PLUGIN_VERSION,
    installedPluginVersion: null,
    bundleOrigin: 'embedded',
    sourceCommit: hex('c', 40),
    pluginBundleSha256: hex('b', 64),
    marketplacePath: MARKETPLACE_PATH,
    phase,
    files: [],
    unknownFiles: [],
    canOpenCodex: false,
    needsRepair: false,
    updateRequired: false,
    downgradeDetected: false,
    ...PHASES[phase],
    ...overrides,
  };
}

// The status after the installed plugin was updated to 1.3.0.
export function updatedStatus() {
  return installerStatus('installed_bundle', { embeddedPluginVersion: '1.3.0', installedPluginVersion: '1.3.0' });
}

// Modified, missing and unchanged files and an unknown one, as a prepare
// refused for modified files reports them.
export function modifiedFilesStatus() {
  return installerStatus('modified_files', {
    files: [fileStatus('skills/brelix/SKILL.md', 'modified'), fileStatus('.codex-plugin/plugin.json', 'missing'), fileStatus('a.md')],
    unknownFiles: ['notes <draft>.txt'],
  });
}

export function claudePayload(phase = 'not_prepared', overrides = {}) {
  return {
    status: installerStatus(phase, { marketplacePath: `${FOLDER_PATH}/CLAUDE.md`, ...overrides }),
    folderPath: FOLDER_PATH,
    projectCommit: hex('d', 40),
    mcpUrl: MCP_URL,
  };
}

export function operationOutcome(status, overrides = {}) {
  return {
    status,
    message: 'Файлы плагина подготовлены.',
    changedFiles: ['.agents/plugins/marketplace.json'],
    preservedFiles: [],
    backupDirectory: null,
    ...overrides,
  };
}

export function clientError(code, message, details = []) {
  return { code, message, details };
}

export function releaseSummary(pluginVersion = '1.3.0', overrides = {}) {
  return {
    pluginVersion,
    minInstallerVersion: '1.5.0',
    publishedAt: '2026-12-01T10:00:00Z',
    sourceCommit: hex('e', 40),
    bundleSize: 1048576,
    ...overrides,
  };
}

export function pluginUpdateStatus(state = 'up_to_date', release = releaseSummary(state === 'up_to_date' ? PLUGIN_VERSION : '1.3.0')) {
  return { state, installerVersion: APP_VERSION, currentPluginVersion: PLUGIN_VERSION, release };
}

export function appUpdate(version = '1.6.0', body = 'Исправления и улучшения.') {
  return { version, currentVersion: APP_VERSION, body, date: '2026-12-01T10:00:00Z' };
}

export const NOTHING_SYNCED = { marketplace: null, claude: null, claudeSyncError: null };

// Answers of a new user's start: nothing installed, no updates.
export function newUserReplies(overrides = {}) {
  return {
    sync_bundle_after_update: { result: NOTHING_SYNCED },
    get_status: { result: installerStatus('not_prepared') },
    get_claude_status: { result: claudePayload('not_prepared') },
    'plugin:updater|check': { result: null },
    check_plugin_content_update: { result: pluginUpdateStatus('up_to_date') },
    retry_plugin_content_update: { result: pluginUpdateStatus('up_to_date') },
    ...overrides,
  };
}
