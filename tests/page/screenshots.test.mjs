// Screenshots of the cards in each of their states, driven by the scripted
// bridge, saved under the build directory for a look by eye.

import { describe, it } from 'node:test';

import {
  appUpdate,
  claudePayload,
  clientError,
  installerStatus,
  modifiedFilesStatus,
  newUserReplies,
  operationOutcome,
  pluginUpdateStatus,
  updatedStatus,
} from './records.mjs';
import { browserForFile, closingAfter, artifactPath, openPage, openStartedPage } from './support.mjs';

const session = browserForFile();

const modified = modifiedFilesStatus();
const updated = updatedStatus();

// [file name, start replies, what to do once started]
const STATES = [
  ['cards-new-user', {}],
  ['cards-ready', { get_status: { result: installerStatus('ready_for_codex') }, get_claude_status: { result: claudePayload('ready_for_codex') } }],
  ['cards-modified', { get_status: { result: modified }, get_claude_status: { result: claudePayload('modified_files') } }],
  ['cards-incomplete', { get_status: { result: installerStatus('incomplete_state', { needsRepair: true }) }, get_claude_status: { result: claudePayload('incomplete_state') } }],
  ['cards-start-failed', {
    sync_bundle_after_update: { error: clientError('bundle_file_mismatch', 'Файл bundle не совпадает с manifest.') },
    get_claude_status: { error: clientError('home_dir_unavailable', 'Домашний каталог недоступен.') },
  }],
  ['cards-synced', {
    sync_bundle_after_update: { result: { marketplace: operationOutcome(updated), claude: operationOutcome(claudePayload('installed_bundle').status), claudeSyncError: null } },
    get_status: { result: updated },
    get_claude_status: { result: claudePayload('installed_bundle') },
    open_in_codex: { result: 'codex://x' },
  }],
  ['cards-prepare-failed', { prepare_plugin: { error: clientError('modified_files_confirmation_required', 'Некоторые файлы изменены.', ['skills/a.md', 'skills/b.md']) } },
    async (page) => {
      await page.click('#prepare');
      await page.waitForSelector('#notice.notice-error');
    }],
  ['cards-updates-offered', {
    get_status: { result: installerStatus('installed_bundle') },
    'plugin:updater|check': { result: appUpdate('1.6.0', '  Новое окно настроек и исправления.  ') },
    check_plugin_content_update: { result: pluginUpdateStatus('available') },
  }],
  ['cards-plugin-needs-app', {
    get_status: { result: installerStatus('installed_bundle') },
    check_plugin_content_update: { result: pluginUpdateStatus('requires_installer_update', { pluginVersion: '2.0.0', minInstallerVersion: '1.7.0' }) },
  }],
];

describe('screenshots of the card states', () => {
  for (const [name, replies, act] of STATES) {
    it(name, async () => {
      await closingAfter(await openStartedPage(session.browser, session.server, { replies: newUserReplies(replies) }), async ({ page }) => {
        if (act) await act(page);
        await page.screenshot({ path: artifactPath(`${name}.png`), fullPage: true });
      });
    });
  }

  it('cards-starting', async () => {
    await closingAfter(await openPage(session.browser, session.server, { replies: { sync_bundle_after_update: { hold: true } } }), async ({ page, bridge }) => {
      await bridge.waitForHeld('sync_bundle_after_update');
      await page.screenshot({ path: artifactPath('cards-starting.png'), fullPage: true });
    });
  });

  // The plugin install under way, its bar without a value; the application
  // update waits in its panel.
  for (const [name, reducedMotion] of [['cards-installing-plugin', 'no-preference'], ['cards-installing-plugin-still', 'reduce']]) {
    it(name, async () => {
      const replies = newUserReplies({
        get_status: { result: installerStatus('installed_bundle') },
        'plugin:updater|check': { result: appUpdate('1.6.0') },
        check_plugin_content_update: { result: pluginUpdateStatus('available') },
        install_plugin_content_update: { hold: true },
        'plugin:updater|download_and_install': { hold: true },
      });
      await closingAfter(await openStartedPage(session.browser, session.server, { replies }), async ({ page, bridge }) => {
        await page.emulateMedia({ reducedMotion });
        await page.click('#install-plugin-update');
        await bridge.waitForHeld('install_plugin_content_update');
        await page.screenshot({ path: artifactPath(`${name}.png`), fullPage: true });
      });
    });
  }

  it('cards-downloading-app', async () => {
    const replies = newUserReplies({
      get_status: { result: installerStatus('installed_bundle') },
      'plugin:updater|check': { result: appUpdate('1.6.0') },
      'plugin:updater|download_and_install': { hold: true },
    });
    await closingAfter(await openStartedPage(session.browser, session.server, { replies }), async ({ page, bridge }) => {
      await page.click('#install-update');
      await bridge.waitForHeld('plugin:updater|download_and_install');
      await bridge.emit('updater://download', { event: 'Started', data: { contentLength: 3_000_000 } });
      await bridge.emit('updater://download', { event: 'Progress', data: { chunkLength: 1_000_000 } });
      await page.screenshot({ path: artifactPath('cards-downloading-app.png'), fullPage: true });
    });
  });
});
