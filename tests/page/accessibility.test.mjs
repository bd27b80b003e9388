// Every state the cards, panels and notices can be in, checked with axe-core
// in Chromium against the WCAG 2.0 A and AA, WCAG 2.1 AA and best-practice
// rules. A state passes with no violation at all.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import {
  appUpdate,
  claudePayload,
  clientError,
  fileStatus,
  installerStatus,
  modifiedFilesStatus,
  newUserReplies,
  operationOutcome,
  pluginUpdateStatus,
  updatedStatus,
} from './records.mjs';
import { browserForFile, closingAfter, openPage, openStartedPage, uiDir } from './support.mjs';

const session = browserForFile();

const AXE_SOURCE = readFileSync(createRequire(join(uiDir, 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');
const RULE_SETS = ['wcag2a', 'wcag2aa', 'wcag21aa', 'best-practice'];

// Runs axe over the whole document: its violations as "rule (impact):
// selector — summary" lines, and the rules that passed. axe goes in through
// the automation channel: the page's own policy would refuse it as a script.
async function checkWithAxe(page) {
  // A button that was just enabled fades in over 0.14 s; its colours are only
  // its own once that transition has ended. The turning icons never end and
  // are left alone.
  await page.evaluate(() =>
    Promise.all(document.getAnimations().filter((animation) => animation instanceof CSSTransition).map((animation) => animation.finished)),
  );
  await page.evaluate(AXE_SOURCE);
  const { found, passed } = await page.evaluate(
    (tags) =>
      window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }).then((results) => ({
        found: results.violations.flatMap((violation) =>
          violation.nodes.map((node) => ({ rule: violation.id, impact: violation.impact, target: node.target.join(' '), summary: node.failureSummary })),
        ),
        passed: results.passes.map((rule) => rule.id),
      })),
    RULE_SETS,
  );
  return {
    violations: found.map(({ rule, impact, target, summary }) => `${rule} (${impact}): ${target} — ${summary.replace(/\s+/g, ' ')}`),
    passed,
  };
}

// No violation; and rules of the A, AA and best-practice sets did run, so an
// empty list is not the sign of a check that never happened.
async function assertAccessible(page) {
  const { violations, passed } = await checkWithAxe(page);
  assert.deepEqual(violations, []);
  for (const rule of ['button-name', 'color-contrast', 'region']) {
    assert.ok(passed.includes(rule), `${rule} ran and passed; passed: ${passed.join(', ')}`);
  }
}

// A list long enough to scroll inside the details box.
const missingFiles = Array.from({ length: 24 }, (_, index) => fileStatus(`skills/brelix/part-${index}.md`, 'missing'));
const modified = modifiedFilesStatus();
// What the card shows after a prepare refused for modified files: more than the box holds.
const manyModified = installerStatus('modified_files', {
  files: Array.from({ length: 16 }, (_, index) => fileStatus(`skills/brelix/part-${index}.md`, 'modified')),
  unknownFiles: ['notes <draft>.txt', 'draft/x.md'],
});
const updated = updatedStatus();
const withUpdates = {
  get_status: { result: installerStatus('installed_bundle') },
  'plugin:updater|check': { result: appUpdate('1.6.0', 'Новое окно настроек и исправления.') },
  check_plugin_content_update: { result: pluginUpdateStatus('available') },
};
const untilEnabled = (page, selector) => page.waitForSelector(`${selector}:not([disabled])`);

// [state, start replies, what to do once started, page options]
const STATES = [
  ['nothing prepared, every file listed', { get_status: { result: installerStatus('not_prepared', { files: missingFiles }) } }],
  ['both ready', { get_status: { result: installerStatus('ready_for_codex') }, get_claude_status: { result: claudePayload('ready_for_codex') } }],
  ['files needing an update, a Claude folder needing repair', {
    get_status: { result: installerStatus('installed_bundle', { updateRequired: true, files: [fileStatus('a.md', 'outdated')] }) },
    get_claude_status: { result: claudePayload('installed_bundle', { needsRepair: true }) },
  }],
  ['modified files in both', { get_status: { result: modified }, get_claude_status: { result: claudePayload('modified_files') } }],
  ['both incomplete', {
    get_status: { result: installerStatus('incomplete_state', { needsRepair: true, files: [fileStatus('a.md', 'unsafe')] }) },
    get_claude_status: { result: claudePayload('incomplete_state', { updateRequired: true }) },
  }],
  ['the start-up failed in both cards', {
    sync_bundle_after_update: { error: clientError('bundle_file_mismatch', 'Файл bundle не совпадает с manifest.') },
    get_claude_status: { error: clientError('home_dir_unavailable', 'Домашний каталог недоступен.') },
  }],
  ['synced at start: Codex opened in update mode, both notices', {
    sync_bundle_after_update: { result: { marketplace: operationOutcome(updated), claude: operationOutcome(claudePayload('installed_bundle').status), claudeSyncError: null } },
    get_status: { result: updated },
    get_claude_status: { result: claudePayload('installed_bundle') },
    open_in_codex: { result: 'codex://x' },
  }, (page) => page.waitForSelector('#codex-update-panel:not([hidden])')],
  ['the Claude folder failed to sync', {
    sync_bundle_after_update: { result: { marketplace: null, claude: null, claudeSyncError: clientError('io_error', 'Ошибка работы с файлами: нет места') } },
  }, (page) => page.waitForSelector('#claude-notice.notice-warning')],
  ['prepare refused for modified files, the details after the refresh', {
    prepare_plugin: { error: clientError('modified_files_confirmation_required', 'Некоторые файлы изменены.', ['skills/a.md', 'skills/b.md']) },
  }, async (page, bridge) => {
    await bridge.reply('get_status', { result: manyModified });
    await page.click('#prepare');
    await page.waitForSelector('#repair:not([hidden]):not([disabled])');
  }],
  ['prepare kept files: a warning with the backup', {
    prepare_plugin: { result: operationOutcome(installerStatus('ready_for_codex'), { preservedFiles: ['notes.txt'], backupDirectory: '.brelix-installer/backups/20261216T101500Z' }) },
  }, async (page) => {
    await page.click('#prepare');
    await page.waitForSelector('#notice.notice-warning');
    await untilEnabled(page, '#open-codex');
  }],
  ['an operation under way', { prepare_plugin: { hold: true } }, async (page, bridge) => {
    await page.click('#prepare');
    await bridge.waitForHeld('prepare_plugin');
  }],
  ['both updates offered', withUpdates],
  ['both updates offered, narrow window', withUpdates, null, { width: 680 }],
  ['a plugin update that needs a newer application', {
    get_status: { result: installerStatus('installed_bundle') },
    check_plugin_content_update: { result: pluginUpdateStatus('requires_installer_update', { pluginVersion: '2.0.0', minInstallerVersion: '1.7.0' }) },
  }, (page) => page.waitForSelector('#plugin-update-panel:not([hidden])')],
  ['the plugin update installing', { ...withUpdates, install_plugin_content_update: { hold: true } }, async (page, bridge) => {
    await page.click('#install-plugin-update');
    await bridge.waitForHeld('install_plugin_content_update');
  }],
  ['the plugin update failed', {
    ...withUpdates,
    install_plugin_content_update: { error: clientError('content_network_error', 'Не удалось скачать обновление.') },
  }, async (page) => {
    await page.click('#install-plugin-update');
    await page.waitForSelector('#notice.notice-error');
    await untilEnabled(page, '#install-plugin-update');
  }],
  ['the application update downloading', { ...withUpdates, 'plugin:updater|download_and_install': { hold: true } }, async (page, bridge) => {
    await page.click('#install-update');
    await bridge.waitForHeld('plugin:updater|download_and_install');
    await bridge.emit('updater://download', { event: 'Started', data: { contentLength: 3_000_000 } });
    await bridge.emit('updater://download', { event: 'Progress', data: { chunkLength: 1_000_000 } });
    await page.waitForSelector('#update-progress:not([hidden])');
  }],
  ['a manual check that found nothing', {}, async (page) => {
    await page.click('#update');
    await page.waitForSelector('#notice.notice-success');
    await untilEnabled(page, '#update');
  }],
  ['the MCP address refused by the clipboard', {}, async (page) => {
    await page.click('#copy-mcp');
    await page.waitForSelector('#claude-notice.notice-warning');
  }, { clipboardFails: true }],
  ['a Claude operation failed', {
    get_claude_status: { result: claudePayload('installed_bundle') },
    open_in_claude: { error: clientError('claude_folder_not_ready', 'Сначала создайте и проверьте папку Brelix.') },
  }, async (page) => {
    await untilEnabled(page, '#claude-open');
    await page.click('#claude-open');
    await page.waitForSelector('#claude-notice.notice-error');
    await untilEnabled(page, '#claude-open');
  }],
  ['the Claude folder installed', {
    prepare_claude_folder: { result: operationOutcome(claudePayload('installed_bundle').status) },
  }, async (page, bridge) => {
    await bridge.reply('get_claude_status', { result: claudePayload('installed_bundle') });
    await page.click('#claude-prepare');
    await page.waitForSelector('#claude-notice.notice-success');
    await untilEnabled(page, '#claude-open');
  }],
];

describe('accessibility of every state', () => {
  it('while the start-up is under way', async () => {
    const replies = { sync_bundle_after_update: { hold: true } };
    await closingAfter(await openPage(session.browser, session.server, { replies }), async ({ page, bridge }) => {
      await bridge.waitForHeld('sync_bundle_after_update');
      await assertAccessible(page);
    });
  });

  for (const [name, replies, act, options = {}] of STATES) {
    it(name, async () => {
      const opened = await openStartedPage(session.browser, session.server, { ...options, replies: newUserReplies(replies) });
      await closingAfter(opened, async ({ page, bridge }) => {
        if (act) await act(page, bridge);
        await assertAccessible(page);
      });
    });
  }
});
