// Application and plugin update checks against the scripted bridge: the
// updater failure classifier, the notices by mode, joining a check in flight,
// the timer and focus rules on Playwright's clock, the application install
// with its progress, and the plugin install with its confirmation.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { readPage } from './readers.mjs';
import { appUpdate, clientError, newUserReplies, pluginUpdateStatus } from './records.mjs';
import { browserForFile, closingAfter, importPageModule, openStartedPage } from './support.mjs';

const session = browserForFile();
const { classifyUpdaterError } = await importPageModule('update-errors.js');

const TITLES = {
  offline: 'Нет связи с сервером обновлений',
  not_found: 'Обновление пока не опубликовано',
  not_configured: 'Обновления отключены в этой сборке',
  invalid_signature: 'Подпись обновления не прошла проверку',
  unknown: 'Не удалось проверить обновления',
};
const MESSAGES = {
  offline: 'Проверьте интернет-соединение и повторите позже. Подготовленные файлы плагина не изменены.',
  not_found: 'Сервер обновлений не вернул подписанный релиз. Текущая версия продолжит работать.',
  not_configured: 'Development-сборка не содержит production public key. Установленный plugin bundle не изменён.',
  invalid_signature:
    'Обновление не установлено. Не скачивайте его из другого источника; сообщите об ошибке поддержке Brelix.',
};
const failureNotice = (kind, text) =>
  kind === 'unknown'
    ? `${TITLES.unknown}. Текущая версия и plugin bundle сохранены. Техническая причина: ${text}`
    : `${TITLES[kind]}. ${MESSAGES[kind]}`;

describe('the updater failure classifier', () => {
  // [failure, kind]
  const CASES = [
    ['error sending request: network unreachable', 'offline'],
    ['Offline', 'offline'],
    ['DNS lookup failed', 'offline'],
    ['operation Timed Out after 15000 ms', 'offline'],
    ['CONNECTION refused', 'offline'],
    ['Could not fetch a valid release JSON: 404 Not Found', 'not_found'],
    ['release not found', 'not_found'],
    ['404 and a bad signature', 'not_found'],
    ['updater pubkey not configured', 'not_configured'],
    ['bad configuration', 'not_configured'],
    ['the PubKey is empty', 'not_configured'],
    ['signature verification failed', 'invalid_signature'],
    ['minisign: untrusted comment', 'invalid_signature'],
    ['wrong Public Key', 'invalid_signature'],
    ['connection lost while checking the signature', 'offline'],
    ['Disk Full: kept as it came', 'unknown'],
    ['', 'unknown'],
  ];
  for (const [text, kind] of CASES) {
    it(`classifies "${text}" as ${kind}`, () => {
      const classified = classifyUpdaterError(text);
      assert.equal(classified.kind, kind);
      assert.equal(`${classified.title}. ${classified.message}`, failureNotice(kind, text));
    });
  }

  it('reads the message of an error object', () => {
    assert.equal(classifyUpdaterError(new Error('Network down')).kind, 'offline');
    assert.equal(classifyUpdaterError({ message: 'Something Else' }).message.endsWith('Something Else'), true);
  });
});

// Opens a started page whose replies are a new user's changed by `replies`.
const started = (replies, options = {}) =>
  openStartedPage(session.browser, session.server, { ...options, replies: newUserReplies(replies) });

const noticeOf = async (page) => (await readPage(page)).codex.notice;
const manualCheck = async (page) => page.click('#update');

describe('notices by mode', () => {
  const ERROR_OF = (text) => ({ error: text });
  const pluginFailure = (code) => ({ error: clientError(code, `Сбой ${code}.`) });
  const pluginNotice = (code) => `Проверка обновления плагина не выполнена. Сбой ${code}. Установленная версия продолжит работать.`;

  // [case, check ('app' or 'plugin'), mode, answer, notice (null: none)]; the
  // other check of a manual request is held so that only this one speaks.
  const CASES = [
    ['nothing new', 'app', 'silent', { result: null }, null],
    ['nothing new', 'app', 'manual', { result: null }, ['success', 'У вас установлена актуальная версия приложения.']],
    ['an update', 'app', 'silent', { result: appUpdate('1.6.0') }, null],
    ['an update', 'app', 'manual', { result: appUpdate('1.6.0') }, ['success', 'Доступно обновление 1.6.0.']],
    ['offline', 'app', 'silent', ERROR_OF('network error'), null],
    ['not found', 'app', 'silent', ERROR_OF('404 Not Found'), null],
    ['not configured', 'app', 'silent', ERROR_OF('pubkey not configured'), null],
    ['a bad signature', 'app', 'silent', ERROR_OF('signature mismatch'), ['error', failureNotice('invalid_signature')]],
    ['an unknown failure', 'app', 'silent', ERROR_OF('Disk Full'), ['error', failureNotice('unknown', 'Disk Full')]],
    ['offline', 'app', 'manual', ERROR_OF('timed out'), ['error', failureNotice('offline')]],
    ['not found', 'app', 'manual', ERROR_OF('not found'), ['warning', failureNotice('not_found')]],
    ['not configured', 'app', 'manual', ERROR_OF('configuration missing'), ['error', failureNotice('not_configured')]],
    ['a bad signature', 'app', 'manual', ERROR_OF('minisign'), ['error', failureNotice('invalid_signature')]],
    ['an unknown failure', 'app', 'manual', ERROR_OF('Odd'), ['error', failureNotice('unknown', 'Odd')]],
    ['nothing new', 'plugin', 'silent', { result: pluginUpdateStatus('up_to_date') }, null],
    ['nothing new', 'plugin', 'manual', { result: pluginUpdateStatus('up_to_date') },
      ['success', 'Приложение и плагин обновлены до актуальных версий.']],
    ['an update', 'plugin', 'silent', { result: pluginUpdateStatus('available') }, null],
    ['an update', 'plugin', 'manual', { result: pluginUpdateStatus('available') },
      ['success', 'Доступен плагин 1.3.0. Установщик обновлять не нужно.']],
    ['a plugin that needs a newer application', 'plugin', 'silent', { result: pluginUpdateStatus('requires_installer_update') }, null],
    ['a plugin that needs a newer application', 'plugin', 'manual', { result: pluginUpdateStatus('requires_installer_update') },
      ['warning', 'Для новой версии плагина сначала обновите приложение.']],
    ...['content_signature_mismatch', 'invalid_content_signature', 'invalid_content_manifest', 'invalid_content_public_key'].flatMap(
      (code) => [
        [`security failure ${code}`, 'plugin', 'silent', pluginFailure(code), ['error', pluginNotice(code)]],
        [`security failure ${code}`, 'plugin', 'manual', pluginFailure(code), ['error', pluginNotice(code)]],
      ],
    ),
    ['a network failure', 'plugin', 'silent', pluginFailure('content_network_error'), null],
    ['a network failure', 'plugin', 'manual', pluginFailure('content_network_error'), ['warning', pluginNotice('content_network_error')]],
  ];

  const COMMANDS = {
    app: { silent: 'plugin:updater|check', manual: 'plugin:updater|check' },
    plugin: { silent: 'check_plugin_content_update', manual: 'retry_plugin_content_update' },
  };

  for (const [name, check, mode, answer, notice] of CASES) {
    it(`${check} check, ${mode}: ${name}`, async () => {
      const other = check === 'app' ? 'plugin' : 'app';
      const replies = mode === 'silent' ? { [COMMANDS[check].silent]: answer } : {};
      await closingAfter(await started(replies), async ({ page, bridge }) => {
        if (mode === 'manual') {
          await bridge.reply(COMMANDS[other].manual, { hold: true });
          await bridge.reply(COMMANDS[check].manual, answer);
          await manualCheck(page);
          await bridge.waitForHeld(COMMANDS[other].manual);
        }
        assert.deepEqual(await noticeOf(page), notice && { kind: notice[0], text: notice[1] });
      });
    });
  }

  it('plugin check, manual, nothing new: says nothing once the application check found an update', async () => {
    await closingAfter(await started({}), async ({ page, bridge }) => {
      await bridge.reply('plugin:updater|check', { hold: true });
      await bridge.reply('retry_plugin_content_update', { hold: true });
      await manualCheck(page);
      await bridge.release('plugin:updater|check', { result: appUpdate('1.6.0') });
      await bridge.release('retry_plugin_content_update', { result: pluginUpdateStatus('up_to_date') });
      await page.waitForFunction(() => !document.getElementById('verify').disabled);
      assert.deepEqual(await noticeOf(page), { kind: 'success', text: 'Доступно обновление 1.6.0.' });
    });
  });
});
