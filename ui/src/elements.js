// The element map: the 44 elements that the page script uses,
// looked up by id once, right after the markup is written, and keyed by the
// camelCase form of the id. Later code reaches elements only through the map.

export const BUTTON_IDS = Object.freeze([
  'install-update', 'install-plugin-update', 'finish-update', 'prepare', 'open-codex', 'repair',
  'verify', 'update', 'logs', 'remove', 'claude-prepare', 'claude-open', 'claude-repair',
  'claude-remove', 'copy-mcp',
]);

export const PROGRESS_IDS = Object.freeze(['update-progress', 'plugin-update-progress']);

export const ELEMENT_IDS = Object.freeze([
  'version', 'status-icon', 'status-title', 'status-message', 'notice', 'details', 'update-panel',
  'update-title', 'update-message', 'plugin-update-panel', 'plugin-update-icon', 'plugin-update-title',
  'plugin-update-message', 'codex-update-panel', 'codex-update-title', 'codex-update-message',
  'update-caption', 'claude-icon', 'claude-step-folder', 'claude-step-connector', 'claude-step-project',
  'claude-title', 'claude-message', 'claude-folder', 'claude-folder-path', 'claude-mcp-url', 'claude-notice',
]);

// `open-codex` becomes `openCodex`, `claude-mcp-url` becomes `claudeMcpUrl`.
export function camelCaseId(id) {
  return id.replace(/-([a-z0-9])/g, (_, letter) => letter.toUpperCase());
}

// Each of these returns the element or stops the script with its error.
export function requireElement(id, doc = document) {
  const element = doc.getElementById(id);
  if (!element) {
    throw new Error(`Missing element #${id}`);
  }
  return element;
}

export function requireButton(id, doc = document) {
  const element = requireElement(id, doc);
  if (element.localName !== 'button') {
    throw new Error(`#${id} is not a button`);
  }
  return element;
}

export function requireProgress(id, doc = document) {
  const element = requireElement(id, doc);
  if (element.localName !== 'progress') {
    throw new Error(`#${id} is not a progress element`);
  }
  return element;
}

// The map of the page, once built; the other modules read it from here.
export let elements = null;

export function buildElementMap(doc = document) {
  const map = {};
  for (const id of BUTTON_IDS) map[camelCaseId(id)] = requireButton(id, doc);
  for (const id of PROGRESS_IDS) map[camelCaseId(id)] = requireProgress(id, doc);
  for (const id of ELEMENT_IDS) map[camelCaseId(id)] = requireElement(id, doc);
  elements = Object.freeze(map);
  return elements;
}
