// The element map and its checks, on a stand-in document.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { importPageModule } from './support.mjs';

const { BUTTON_IDS, PROGRESS_IDS, ELEMENT_IDS, buildElementMap, camelCaseId, requireButton, requireElement, requireProgress } =
  await importPageModule('elements.js');

// Just enough of a document: elements by id, each with its tag name.
function standInDocument(tags) {
  const elements = new Map(Object.entries(tags).filter(([, localName]) => localName !== undefined).map(([id, localName]) => [id, { id, localName }]));
  return { getElementById: (id) => elements.get(id) ?? null };
}

function fullDocument(overrides = {}) {
  const tags = {};
  for (const id of BUTTON_IDS) tags[id] = 'button';
  for (const id of PROGRESS_IDS) tags[id] = 'progress';
  for (const id of ELEMENT_IDS) tags[id] = 'div';
  return standInDocument({ ...tags, ...overrides });
}

describe('element map', () => {
  it('names 15 buttons, 2 progress bars and 27 other elements', () => {
    assert.deepEqual(BUTTON_IDS, [
      'install-update', 'install-plugin-update', 'finish-update', 'prepare', 'open-codex', 'repair', 'verify',
      'update', 'logs', 'remove', 'claude-prepare', 'claude-open', 'claude-repair', 'claude-remove', 'copy-mcp',
    ]);
    assert.deepEqual(PROGRESS_IDS, ['update-progress', 'plugin-update-progress']);
    assert.deepEqual(ELEMENT_IDS, [
      'version', 'status-icon', 'status-title', 'status-message', 'notice', 'details', 'update-panel',
      'update-title', 'update-message', 'plugin-update-panel', 'plugin-update-icon', 'plugin-update-title',
      'plugin-update-message', 'codex-update-panel', 'codex-update-title', 'codex-update-message', 'update-caption',
      'claude-icon', 'claude-step-folder', 'claude-step-connector', 'claude-step-project', 'claude-title',
      'claude-message', 'claude-folder', 'claude-folder-path', 'claude-mcp-url', 'claude-notice',
    ]);
  });

  it('keys elements by the camelCase form of their ids', () => {
    assert.equal(camelCaseId('open-codex'), 'openCodex');
    assert.equal(camelCaseId('claude-mcp-url'), 'claudeMcpUrl');
    assert.equal(camelCaseId('version'), 'version');
    const map = buildElementMap(fullDocument());
    assert.equal(Object.keys(map).length, 44);
    assert.equal(map.openCodex.id, 'open-codex');
    assert.equal(map.claudeMcpUrl.id, 'claude-mcp-url');
    assert.equal(map.pluginUpdateProgress.localName, 'progress');
    assert.ok(Object.isFrozen(map));
  });

  it('stops with its error texts', () => {
    assert.throws(() => buildElementMap(fullDocument({ details: undefined })), { message: 'Missing element #details' });
    assert.throws(() => buildElementMap(fullDocument({ 'copy-mcp': 'a' })), { message: '#copy-mcp is not a button' });
    assert.throws(() => buildElementMap(fullDocument({ 'update-progress': 'div' })), {
      message: '#update-progress is not a progress element',
    });
    const doc = standInDocument({ prepare: 'button', bar: 'progress', note: 'div' });
    assert.equal(requireElement('note', doc).id, 'note');
    assert.equal(requireButton('prepare', doc).id, 'prepare');
    assert.equal(requireProgress('bar', doc).id, 'bar');
    assert.throws(() => requireButton('missing', doc), { message: 'Missing element #missing' });
    assert.throws(() => requireProgress('prepare', doc), { message: '#prepare is not a progress element' });
  });

  it('writes the page only into an existing app root', async () => {
    const { writePage } = await importPageModule('markup.js');
    assert.throws(() => writePage({ getElementById: () => null }, {}), { message: 'App root is missing' });
  });
});
