// The start-up sequence against the scripted bridge: every branch of the sync
// and of the two status reads, in order, and the page while it starts.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { readPage } from './readers.mjs';
import {
  claudePayload,
  clientError,
  newUserReplies,
  NOTHING_SYNCED,
  operationOutcome,
  updatedStatus,
} from './records.mjs';
import { browserForFile, closingAfter, openPage, openStartedPage } from './support.mjs';

const session = browserForFile();

const updated = updatedStatus();
const marketplace = operationOutcome(updated);
const claudeOutcome = operationOutcome(claudePayload('installed_bundle').status);
const folderBusy = clientError('operation_in_progress', 'Другая операция уже выполняется.');
const syncFailed = clientError('bundle_file_mismatch', 'Файл bundle не совпадает с manifest.');
const FAILED_TITLE = 'Операция не выполнена, предыдущая версия сохранена';
const SYNCED_NOTICE = 'Установщик и пакет плагина обновлены. Открываем Codex для штатного подтверждения.';
const UPDATE_OPENED = 'Codex открыт. Подтвердите обновление Brelix, полностью перезапустите Codex и начните новый чат.';
const FOLDER_SYNCED = { kind: 'success', text: 'Папка Brelix обновлена вместе с плагином. Ваши документы не изменялись.' };
const FOLDER_NOT_SYNCED = { kind: 'warning', text: `Папка Brelix не обновлена автоматически: ${folderBusy.message}` };
const OPENED_PANEL = 'Codex открыт — подтвердите обновление';
const CHECKS = ['plugin:updater|check', 'check_plugin_content_update'];

// [case, replies, commands in order, Codex title, Codex notice, one-step panel title, Claude title, Claude notice]
const CASES = [
  ['nothing to sync', {}, ['sync_bundle_after_update', 'get_status', 'get_claude_status', ...CHECKS],
    'Плагин ещё не установлен', null, null, 'Папка ещё не установлена', null],
  ['the marketplace synced: Codex opens in update mode',
    { sync_bundle_after_update: { result: { ...NOTHING_SYNCED, marketplace } }, get_status: { result: updated }, open_in_codex: { result: 'codex://x' } },
    ['sync_bundle_after_update', 'get_status', 'get_claude_status', 'open_in_codex', ...CHECKS],
    'Файлы плагина версии 1.3.0 готовы', { kind: 'success', text: UPDATE_OPENED }, OPENED_PANEL, 'Папка ещё не установлена', null],
  ['the Claude folder synced too',
    { sync_bundle_after_update: { result: { marketplace, claude: claudeOutcome, claudeSyncError: null } }, get_status: { result: updated },
      get_claude_status: { result: claudePayload('installed_bundle') }, open_in_codex: { result: 'codex://x' } },
    ['sync_bundle_after_update', 'get_status', 'get_claude_status', 'open_in_codex', ...CHECKS],
    'Файлы плагина версии 1.3.0 готовы', { kind: 'success', text: UPDATE_OPENED }, OPENED_PANEL, 'Папка установлена и обновлена', FOLDER_SYNCED],
  ['the Claude folder failed to sync',
    { sync_bundle_after_update: { result: { ...NOTHING_SYNCED, claudeSyncError: folderBusy } }, get_claude_status: { result: claudePayload('installed_bundle', { updateRequired: true }) } },
    ['sync_bundle_after_update', 'get_status', 'get_claude_status', ...CHECKS],
    'Плагин ещё не установлен', null, null, 'Папка установлена и обновлена', FOLDER_NOT_SYNCED],
  ['the sync fails: no Claude notice, no launch',
    { sync_bundle_after_update: { error: syncFailed } },
    ['sync_bundle_after_update', 'get_claude_status', ...CHECKS],
    FAILED_TITLE, { kind: 'error', text: syncFailed.message }, null, 'Папка ещё не установлена', null],
  ['get_status fails after a sync: the outcome still counts',
    { sync_bundle_after_update: { result: { marketplace, claude: claudeOutcome, claudeSyncError: null } }, get_status: { error: syncFailed },
      open_in_codex: { result: 'codex://x' } },
    ['sync_bundle_after_update', 'get_status', 'get_claude_status', 'open_in_codex', ...CHECKS],
    FAILED_TITLE, { kind: 'success', text: UPDATE_OPENED }, null, 'Папка ещё не установлена', FOLDER_SYNCED],
  ['get_claude_status fails',
    { get_claude_status: { error: clientError('home_dir_unavailable', 'Домашний каталог недоступен.') }, sync_bundle_after_update: { result: { ...NOTHING_SYNCED, claude: claudeOutcome } } },
    ['sync_bundle_after_update', 'get_status', 'get_claude_status', ...CHECKS],
    'Плагин ещё не установлен', null, null, 'Не удалось проверить папку Brelix', null],
  ['Codex fails to open in update mode',
    { sync_bundle_after_update: { result: { ...NOTHING_SYNCED, marketplace } }, get_status: { result: updated },
      open_in_codex: { error: clientError('codex_handler_unavailable', 'Codex не найден или не открыл ссылку: x') } },
    ['sync_bundle_after_update', 'get_status', 'get_claude_status', 'open_in_codex', ...CHECKS],
    'Файлы плагина версии 1.3.0 готовы', { kind: 'error', text: 'Codex не найден или не открыл ссылку: x' }, 'Плагин 1.3.0 готов к обновлению',
    'Папка ещё не установлена', null],
];

describe('start-up', () => {
  for (const [name, replies, commands, codexTitle, codexNotice, panelTitle, claudeTitle, claudeNotice] of CASES) {
    it(name, async () => {
      await closingAfter(await openStartedPage(session.browser, session.server, { replies: newUserReplies(replies) }), async ({ page, bridge }) => {
        const shown = await readPage(page);
        assert.deepEqual(await bridge.commands(), commands);
        assert.equal(shown.codex.title, codexTitle);
        assert.deepEqual(shown.codex.notice, codexNotice);
        assert.equal(shown.oneStep?.title ?? null, panelTitle);
        assert.equal(shown.claude.title, claudeTitle);
        assert.deepEqual(shown.claude.notice, claudeNotice);
        assert.ok(Object.values(shown.buttons).some((button) => !button.disabled), 'not busy');
        for (const call of await bridge.calls()) {
          assert.deepEqual(call.args, call.command === 'plugin:updater|check' ? { allowDowngrades: false, timeout: 15000 } : {});
        }
      });
    });
  }

  it('shows the failure in the Codex card with the markup buttons when the sync fails', async () => {
    await closingAfter(await openStartedPage(session.browser, session.server, { replies: newUserReplies({ sync_bundle_after_update: { error: 'bridge gone' } }) }), async ({ page }) => {
      const shown = await readPage(page);
      assert.deepEqual(
        { title: shown.codex.title, message: shown.codex.message, icon: shown.codex.icon, summary: shown.codex.summary },
        { title: FAILED_TITLE, message: 'bridge gone', icon: 'error', summary: 'error' },
      );
      assert.deepEqual(shown.buttons.prepare, { text: 'Начать установку', hidden: false, disabled: false });
      assert.equal(shown.buttons['open-codex'].disabled, true);
    });
  });

  it('shows the Claude failure in the first step', async () => {
    const failure = clientError('home_dir_unavailable', 'Домашний каталог недоступен.');
    await closingAfter(await openStartedPage(session.browser, session.server, { replies: newUserReplies({ get_claude_status: { error: failure } }) }), async ({ page }) => {
      const shown = await readPage(page);
      assert.deepEqual(
        { title: shown.claude.title, message: shown.claude.message, icon: shown.claude.icon, folder: shown.claude.folder },
        { title: 'Не удалось проверить папку Brelix', message: failure.message, icon: 'error', folder: null },
      );
    });
  });

  it('holds the page busy with turning icons until the sync and the Codex status are in', async () => {
    await closingAfter(await openPage(session.browser, session.server, { replies: newUserReplies({ sync_bundle_after_update: { hold: true } }) }), async ({ page, bridge }) => {
      await bridge.waitForHeld('sync_bundle_after_update');
      let shown = await readPage(page);
      assert.equal(shown.codex.icon, 'loading');
      assert.equal(shown.claude.icon, 'loading');
      assert.equal(shown.codex.summary, 'loading');
      assert.ok(shown.codex.iconGlyph);
      assert.deepEqual(
        Object.entries(shown.buttons).filter(([, button]) => !button.disabled).map(([id]) => id),
        ['copy-mcp'],
      );
      assert.deepEqual(await bridge.commands(), ['sync_bundle_after_update']);
      await bridge.release('sync_bundle_after_update', { result: NOTHING_SYNCED });
      await bridge.waitForCall('check_plugin_content_update');
      shown = await readPage(page);
      assert.equal(shown.codex.icon, 'idle');
      assert.equal(shown.buttons.prepare.disabled, false);
    });
  });

  it('shows the sync notice until Codex opens in update mode', async () => {
    await closingAfter(await openPage(session.browser, session.server, {
      replies: newUserReplies({
        sync_bundle_after_update: { result: { ...NOTHING_SYNCED, marketplace } },
        get_status: { result: updated },
        get_claude_status: { hold: true },
        open_in_codex: { result: 'codex://x' },
      }),
    }), async ({ page, bridge }) => {
      await bridge.waitForHeld('get_claude_status');
      const shown = await readPage(page);
      assert.deepEqual(shown.codex.notice, { kind: 'success', text: SYNCED_NOTICE });
      assert.equal(shown.oneStep.title, 'Плагин 1.3.0 готов к обновлению');
      await bridge.release('get_claude_status', { result: claudePayload() });
      await bridge.waitForCall('check_plugin_content_update');
      assert.deepEqual((await readPage(page)).codex.notice, { kind: 'success', text: UPDATE_OPENED });
    });
  });
});
