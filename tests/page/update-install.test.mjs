// The two installs against the scripted bridge: the application update with
// its progress events, failure and restart; the plugin update with its panel,
// confirmation and outcomes; and the two update panels at rest.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { readPage } from './readers.mjs';
import {
  appUpdate,
  claudePayload,
  clientError,
  newUserReplies,
  operationOutcome,
  pluginUpdateStatus,
  releaseSummary,
  updatedStatus,
} from './records.mjs';
import { browserForFile, closingAfter, openStartedPage } from './support.mjs';

const session = browserForFile();

const started = (replies, options = {}) =>
  openStartedPage(session.browser, session.server, { ...options, replies: newUserReplies(replies) });
const settled = (page) => page.waitForFunction(() => !document.getElementById('verify').disabled);
const INSTALLED = 'Обновление установлено. Сейчас приложение перезапустится.';
const DOWNLOAD = 'updater://download';

describe('the application update panel', () => {
  const DEFAULT_NOTES =
    'Обновите Brelix Plugin Tomsu, чтобы получить последние улучшения. Ваши настройки и подключения сохранятся.';
  // [case, notes, message]
  const CASES = [
    ['notes, trimmed', '\n  Новое окно настроек.  \n', 'Новое окно настроек.'],
    ['empty notes', '', DEFAULT_NOTES],
    ['blank notes', ' \n\t ', DEFAULT_NOTES],
    ['no notes', null, DEFAULT_NOTES],
  ];
  for (const [name, body, message] of CASES) {
    it(`shows ${name}`, async () => {
      await closingAfter(await started({ 'plugin:updater|check': { result: appUpdate('1.6.0', body) } }), async ({ page }) => {
        const shown = await readPage(page);
        assert.deepEqual(shown.appUpdate, {
          title: 'Вышла новая версия 1.6.0',
          message,
          button: 'Обновить до 1.6.0',
          downloading: false,
          progress: null,
        });
        assert.deepEqual(shown.tools, { label: 'Установить 1.6.0', caption: 'Новая версия готова' });
      });
    });
  }
});

describe('the application install', () => {
  // [case, events in order, then: message, caption, bar {value, max} (value null: indeterminate)]
  const CASES = [
    ['no length: kilobytes, at least one', [['Started', { contentLength: null }], ['Progress', { chunkLength: 512 }]],
      'Загружено 1 КБ', 'Загружено 1 КБ', { value: null }],
    ['a zero length counts as none', [['Started', { contentLength: 0 }], ['Progress', { chunkLength: 1536 }], ['Progress', { chunkLength: 1536 }]],
      'Загружено 3 КБ', 'Загружено 3 КБ', { value: null }],
    ['an absent length counts as none', [['Started', {}], ['Progress', { chunkLength: 2560 }]],
      'Загружено 3 КБ', 'Загружено 3 КБ', { value: null }],
    ['half of a known length', [['Started', { contentLength: 3_000_000 }], ['Progress', { chunkLength: 1_000_000 }], ['Progress', { chunkLength: 500_000 }]],
      'Загружено 50%', 'Загружено 1465 КБ', { value: 1_500_000, max: 3_000_000 }],
    ['bytes beyond the total', [['Started', { contentLength: 1000 }], ['Progress', { chunkLength: 700 }], ['Progress', { chunkLength: 700 }]],
      'Загружено 100%', 'Загружено 1 КБ', { value: 1000, max: 1000 }],
    ['halves round up', [['Started', { contentLength: 200 }], ['Progress', { chunkLength: 1 }]],
      'Загружено 1%', 'Загружено 1 КБ', { value: 1, max: 200 }],
    ['started, nothing yet', [['Started', { contentLength: 4096 }]],
      'Скачиваем подписанное обновление. Приложение перезапустится автоматически.', 'Загрузка обновления…', { value: 0, max: 4096 }],
    ['finished with a total', [['Started', { contentLength: 4096 }], ['Progress', { chunkLength: 1024 }], ['Finished']],
      INSTALLED, 'Обновление проверено и установлено', { value: 4096, max: 4096 }],
    ['finished without one', [['Started', {}], ['Progress', { chunkLength: 1024 }], ['Finished']],
      INSTALLED, 'Обновление проверено и установлено', { value: null }],
  ];

  for (const [name, events, message, caption, bar] of CASES) {
    it(`shows the progress: ${name}`, async () => {
      const replies = { 'plugin:updater|check': { result: appUpdate('1.6.0') }, 'plugin:updater|download_and_install': { hold: true } };
      await closingAfter(await started(replies), async ({ page, bridge }) => {
        await page.click('#install-update');
        await bridge.waitForHeld('plugin:updater|download_and_install');
        let shown = await readPage(page);
        assert.equal(shown.appUpdate.button, 'Скачиваем обновление…');
        assert.equal(shown.appUpdate.downloading, true);
        for (const [event, data] of events) {
          await bridge.emit(DOWNLOAD, data ? { event, data } : { event });
        }
        shown = await readPage(page);
        assert.equal(shown.appUpdate.message, message);
        assert.equal(shown.tools.caption, caption);
        assert.equal(shown.appUpdate.progress.value, bar.value);
        if (bar.max) assert.equal(shown.appUpdate.progress.max, bar.max);
      });
    });
  }

  for (const button of ['#install-update', '#update']) {
    it(`installs from ${button}, then restarts`, async () => {
      const replies = {
        'plugin:updater|check': { result: appUpdate('1.6.0') },
        'plugin:updater|download_and_install': { result: null },
        'plugin:process|restart': { result: null },
      };
      await closingAfter(await started(replies), async ({ page, bridge }) => {
        await page.click(button);
        await bridge.waitForCall('plugin:process|restart');
        await settled(page);
        const calls = await bridge.calls();
        const install = calls.findIndex((call) => call.command === 'plugin:updater|download_and_install');
        assert.deepEqual(calls.slice(install), [
          { command: 'plugin:updater|download_and_install', args: {} },
          { command: 'plugin:process|restart', args: {} },
        ]);
        assert.deepEqual((await readPage(page)).codex.notice, { kind: 'success', text: INSTALLED });
      });
    });
  }

  // [case, download answer, restart answer, notice]
  const FAILURES = [
    ['the download fails', { error: 'signature verification failed' }, null,
      'Подпись обновления не прошла проверку. Обновление не установлено. Не скачивайте его из другого источника; сообщите об ошибке поддержке Brelix.'],
    ['the restart fails', { result: null }, { error: 'Spawn Failed' },
      'Не удалось проверить обновления. Текущая версия и plugin bundle сохранены. Техническая причина: Spawn Failed'],
  ];
  for (const [name, download, restart, notice] of FAILURES) {
    it(`keeps the update pending and relabels its button when ${name}`, async () => {
      const replies = {
        'plugin:updater|check': { result: appUpdate('1.6.0') },
        'plugin:updater|download_and_install': download,
        ...(restart ? { 'plugin:process|restart': restart } : {}),
      };
      await closingAfter(await started(replies), async ({ page, bridge }) => {
        await page.click('#install-update');
        await page.waitForSelector('#notice.notice-error');
        await settled(page);
        const shown = await readPage(page);
        assert.deepEqual(shown.codex.notice, { kind: 'error', text: notice });
        assert.equal(shown.appUpdate.button, 'Повторить обновление до 1.6.0');
        assert.equal(shown.appUpdate.downloading, false);
        assert.equal(shown.appUpdate.progress, null);
        assert.equal(shown.tools.label, 'Установить 1.6.0');
        // Both buttons try again.
        await page.click('#update');
        await bridge.waitForCall('plugin:updater|download_and_install', 2);
        await settled(page);
        assert.equal((await bridge.commands()).filter((command) => command === 'plugin:updater|check').length, 1);
      });
    });
  }
});

describe('the plugin update panel', () => {
  it('offers an available release', async () => {
    await closingAfter(await started({ check_plugin_content_update: { result: pluginUpdateStatus('available') } }), async ({ page }) => {
      assert.deepEqual((await readPage(page)).pluginUpdate, {
        title: 'Доступна версия 1.3.0',
        message: 'Установим новые скиллы Brelix. После этого останется подтвердить обновление в Codex.',
        button: { text: 'Обновить плагин до 1.3.0', hidden: false, disabled: false },
        downloading: false,
        progress: null,
      });
    });
  });

  it('blocks a release that needs a newer application, also after an operation', async () => {
    const status = pluginUpdateStatus('requires_installer_update', releaseSummary('2.0.0', { minInstallerVersion: '1.7.0' }));
    await closingAfter(await started({ check_plugin_content_update: { result: status } }), async ({ page }) => {
      const blocked = {
        title: 'Сначала обновите приложение',
        message: 'Для новой версии плагина нужно приложение 1.7.0 или новее. Текущая версия продолжит работать.',
        button: { text: 'Сначала обновите приложение', hidden: false, disabled: true },
        downloading: false,
        progress: null,
      };
      assert.deepEqual((await readPage(page)).pluginUpdate, blocked);
      await page.click('#verify');
      await settled(page);
      assert.deepEqual((await readPage(page)).pluginUpdate, blocked);
      await page.locator('#install-plugin-update').dispatchEvent('click');
      assert.equal((await readPage(page)).buttons.verify.disabled, false);
    });
  });

  for (const [name, status] of [['up to date', pluginUpdateStatus('up_to_date')], ['without a release', pluginUpdateStatus('available', null)]]) {
    it(`stays hidden ${name}`, async () => {
      await closingAfter(await started({ check_plugin_content_update: { result: status } }), async ({ page }) => {
        assert.equal((await readPage(page)).pluginUpdate, null);
      });
    });
  }
});

describe('the plugin install', () => {
  const release = releaseSummary('1.3.0');
  const newStatus = updatedStatus();
  const outcome = (fields = {}) => ({ release, operation: operationOutcome(newStatus), codexOpened: true, ...fields });
  const folderError = clientError('modified_files_confirmation_required', 'Файлы папки изменены.', ['CLAUDE.md']);
  const BACKUP = '.brelix-installer/backups/b7';

  // [case, outcome, Codex notice, one-step panel title, Claude notice]
  const CASES = [
    ['Codex opened', outcome(),
      'Плагин 1.3.0 подготовлен. Подтвердите обновление в Codex, затем полностью перезапустите Codex.', 'Codex открыт — подтвердите обновление', null],
    ['Codex not opened, with a backup', outcome({ codexOpened: false, operation: operationOutcome(newStatus, { backupDirectory: BACKUP }) }),
      `Плагин 1.3.0 подготовлен. Откройте Codex вручную и подтвердите обновление, затем полностью перезапустите Codex. Резервная копия: ${BACKUP}.`,
      'Плагин 1.3.0 готов к обновлению', null],
    ['the Claude folder updated along', outcome({ claudeOperation: operationOutcome(claudePayload('installed_bundle').status) }),
      'Плагин 1.3.0 подготовлен. Подтвердите обновление в Codex, затем полностью перезапустите Codex.', 'Codex открыт — подтвердите обновление',
      { kind: 'success', text: 'Папка Brelix обновлена вместе с плагином. Ваши документы не изменялись.' }],
    ['the Claude folder unchanged by its prepare', outcome({ claudeOperation: operationOutcome(claudePayload('installed_bundle').status, { changedFiles: [] }) }),
      'Плагин 1.3.0 подготовлен. Подтвердите обновление в Codex, затем полностью перезапустите Codex.', 'Codex открыт — подтвердите обновление', null],
    ['the Claude folder failed to update', outcome({ claudeSyncError: folderError }),
      'Плагин 1.3.0 подготовлен. Подтвердите обновление в Codex, затем полностью перезапустите Codex.', 'Codex открыт — подтвердите обновление',
      { kind: 'warning', text: 'Папка Brelix не обновлена автоматически: Файлы папки изменены. Нажмите «Восстановить папку», чтобы обновить её с сохранением резервной копии.' }],
  ];

  for (const [name, answer, notice, panelTitle, claudeNotice] of CASES) {
    it(`installs: ${name}`, async () => {
      const replies = { check_plugin_content_update: { result: pluginUpdateStatus('available') }, install_plugin_content_update: { hold: true } };
      await closingAfter(await started(replies), async ({ page, bridge }) => {
        await page.click('#install-plugin-update');
        await bridge.waitForHeld('install_plugin_content_update');
        let shown = await readPage(page);
        assert.deepEqual(shown.pluginUpdate, {
          title: 'Доступна версия 1.3.0',
          message: 'Скачиваем обновление и проверяем его безопасность…',
          button: { text: 'Обновить плагин до 1.3.0', hidden: false, disabled: true },
          downloading: true,
          progress: { indeterminate: true },
        });
        await bridge.release('install_plugin_content_update', { result: answer });
        await settled(page);
        shown = await readPage(page);
        assert.deepEqual(shown.codex.notice, { kind: 'success', text: notice });
        assert.equal(shown.oneStep.title, panelTitle);
        assert.deepEqual(shown.claude.notice, claudeNotice);
        assert.equal(shown.pluginUpdate, null);
        assert.equal(shown.codex.title, 'Файлы плагина версии 1.3.0 готовы');
        assert.equal(shown.buttons['install-plugin-update'].disabled, true);
        assert.deepEqual((await bridge.calls('install_plugin_content_update')).map((call) => call.args), [{ allowModified: false }]);
      });
    });
  }

  const modified = clientError('modified_files_confirmation_required', 'Некоторые файлы изменены.', ['skills/a.md']);
  const QUESTION = 'Некоторые файлы плагина изменены. Сохранить резервную копию и заменить их официальной версией?';
  // [case, answers of the install in turn, the user's answer, arguments sent, notice]
  const CONFIRMATIONS = [
    ['g accepted repeats the install allowing modified files', [{ error: modified }, { result: outcome() }], true,
      [{ allowModified: false }, { allowModified: true }], { kind: 'success', text: 'Плагин 1.3.0 подготовлен. Подтвердите обновление в Codex, затем полностью перезапустите Codex.' }],
    ['g declined fails with the first error', [{ error: modified }], false, [{ allowModified: false }],
      { kind: 'error', text: 'Некоторые файлы изменены.' }],
  ];
  for (const [name, answers, accept, sent, notice] of CONFIRMATIONS) {
    it(name, async () => {
      const replies = { check_plugin_content_update: { result: pluginUpdateStatus('available') }, install_plugin_content_update: answers };
      await closingAfter(await started(replies), async ({ page, bridge }) => {
        const questions = [];
        page.on('dialog', (dialog) => {
          questions.push(dialog.message());
          void (accept ? dialog.accept() : dialog.dismiss());
        });
        await page.click('#install-plugin-update');
        await page.waitForSelector('#notice:not([hidden])');
        await settled(page);
        assert.deepEqual(questions, [QUESTION]);
        assert.deepEqual((await bridge.calls('install_plugin_content_update')).map((call) => call.args), sent);
        assert.deepEqual((await readPage(page)).codex.notice, notice);
      });
    });
  }

  it('offers the same release again after a failure and refreshes the Codex card', async () => {
    const replies = {
      check_plugin_content_update: { result: pluginUpdateStatus('available') },
      install_plugin_content_update: { error: clientError('content_hash_mismatch', 'SHA-256 content bundle не совпадает с подписанным manifest.') },
    };
    await closingAfter(await started(replies), async ({ page, bridge }) => {
      const statusReads = (await bridge.calls('get_status')).length;
      await page.click('#install-plugin-update');
      await page.waitForSelector('#notice.notice-error');
      await settled(page);
      const shown = await readPage(page);
      assert.deepEqual(shown.codex.notice, { kind: 'error', text: 'SHA-256 content bundle не совпадает с подписанным manifest.' });
      assert.deepEqual(shown.pluginUpdate, {
        title: 'Доступна версия 1.3.0',
        message: 'Установим новые скиллы Brelix. После этого останется подтвердить обновление в Codex.',
        button: { text: 'Обновить плагин до 1.3.0', hidden: false, disabled: false },
        downloading: false,
        progress: null,
      });
      assert.equal((await bridge.calls('get_status')).length, statusReads + 1);
    });
  });

  it('shows the failure message until the status refresh has finished', async () => {
    const replies = {
      check_plugin_content_update: { result: pluginUpdateStatus('available') },
      install_plugin_content_update: { error: clientError('content_network_error', 'Нет сети.') },
    };
    await closingAfter(await started(replies), async ({ page, bridge }) => {
      await bridge.reply('get_status', { hold: true });
      await page.click('#install-plugin-update');
      await bridge.waitForHeld('get_status');
      const shown = await readPage(page);
      assert.equal(shown.pluginUpdate.message, 'Обновление не применено. Текущая проверенная версия сохранена.');
      assert.equal(shown.pluginUpdate.downloading, false);
      assert.equal(shown.pluginUpdate.progress, null);
    });
  });
});
