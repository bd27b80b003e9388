// Status rendering against the scripted bridge: the Codex and Claude cards by
// phase, the details list, the busy rule with the standing rules of the
// buttons, and the normalisation of failures.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { readPage } from './readers.mjs';
import { claudePayload, clientError, fileStatus, installerStatus, newUserReplies, operationOutcome, pluginUpdateStatus } from './records.mjs';
import { browserForFile, closingAfter, importPageModule, openStartedPage } from './support.mjs';

const session = browserForFile();

// Opens the page with a new user's answers changed by `replies`, reads what
// it shows once started, and closes it.
async function shownAfterStart(replies) {
  const opened = await openStartedPage(session.browser, session.server, { replies: newUserReplies(replies) });
  return closingAfter(opened, ({ page }) => readPage(page));
}

const START = 'Начать установку';
const UPDATE_FILES = 'Обновить файлы плагина';

describe('the Codex card', () => {
  // [case, status, title, message, icon, prepare (null = hidden), repair shown]
  const CASES = [
    ['not prepared', installerStatus('not_prepared'), 'Плагин ещё не установлен',
      'Нажмите «Начать установку». Терминал и ручная настройка не понадобятся.', 'idle', START, false],
    ['ready for Codex', installerStatus('ready_for_codex'), 'Осталось подтвердить установку в Codex',
      'Нажмите «Продолжить в Codex», затем подтвердите установку на карточке Brelix.', 'success', null, false],
    ['installed bundle', installerStatus('installed_bundle', { installedPluginVersion: '1.1.0' }),
      'Файлы плагина версии 1.1.0 готовы', 'Откройте Codex и подтвердите установку или обновление Brelix.', 'success', null, false],
    ['installed bundle without an installed version', installerStatus('installed_bundle', { installedPluginVersion: null }),
      'Файлы плагина версии 1.2.0 готовы', 'Откройте Codex и подтвердите установку или обновление Brelix.', 'success', null, false],
    ['installed bundle needing an update', installerStatus('installed_bundle', { updateRequired: true }),
      'Файлы плагина версии 1.2.0 готовы', 'Откройте Codex и подтвердите установку или обновление Brelix.', 'success', UPDATE_FILES, false],
    ['modified files', installerStatus('modified_files'), 'Нужна проверка файлов',
      'Некоторые файлы отличаются от официальной версии. Нажмите «Восстановить», чтобы продолжить безопасно.', 'warning', START, true],
    ['incomplete, needing repair', installerStatus('incomplete_state', { needsRepair: true, updateRequired: true }),
      'Установка не завершена', 'Нажмите «Восстановить», чтобы продолжить.', 'warning', UPDATE_FILES, true],
    ['incomplete, needing an update', installerStatus('incomplete_state', { updateRequired: true }),
      'Установка не завершена', 'Нажмите «Обновить файлы плагина», чтобы продолжить.', 'warning', UPDATE_FILES, false],
    ['incomplete', installerStatus('incomplete_state'),
      'Установка не завершена', 'Нажмите «Начать установку», чтобы продолжить.', 'warning', START, false],
  ];

  for (const [name, status, title, message, icon, prepare, repairShown] of CASES) {
    it(`shows ${name}`, async () => {
      const shown = await shownAfterStart({ get_status: { result: status } });
      assert.deepEqual(
        { title: shown.codex.title, message: shown.codex.message, icon: shown.codex.icon, summary: shown.codex.summary },
        { title, message, icon, summary: icon },
      );
      assert.deepEqual(shown.buttons.prepare.hidden ? null : shown.buttons.prepare.text, prepare);
      assert.equal(!shown.buttons.repair.hidden, repairShown);
      assert.equal(shown.buttons['open-codex'].disabled, !status.canOpenCodex);
      assert.equal(shown.buttons.remove.disabled, status.phase === 'not_prepared');
      assert.equal(shown.version, 'v1.5.0');
      assert.deepEqual(shown.tools, { label: 'Проверить обновления', caption: 'Приложение 1.5.0 · плагин 1.2.0' });
    });
  }
});

describe('the details list', () => {
  const CASES = [
    ['is hidden and empty when every file is unchanged and nothing is unknown',
      { files: [fileStatus('a.md'), fileStatus('b.md')], unknownFiles: [] }, null],
    ['names every file that is not unchanged, then the unknown files, in list order',
      {
        files: [fileStatus('skills/a.md', 'missing'), fileStatus('b.md'), fileStatus('c.md', 'outdated'),
          fileStatus('d.md', 'modified'), fileStatus('e.md', 'unsafe'), fileStatus('f.md', 'strange')],
        unknownFiles: ['notes.txt', 'draft/x.md'],
      },
      ['skills/a.md — отсутствует', 'c.md — нужно обновить', 'd.md — изменён', 'e.md — небезопасный тип файла',
        'f.md — strange', 'notes.txt — неизвестный файл сохранён', 'draft/x.md — неизвестный файл сохранён']],
    ['shows paths with markup characters literally',
      { files: [fileStatus('a<b>&"c".md', 'modified')], unknownFiles: ['<img src=x onerror=alert(1)>'] },
      ['a<b>&"c".md — изменён', '<img src=x onerror=alert(1)> — неизвестный файл сохранён']],
  ];

  for (const [name, fields, items] of CASES) {
    it(name, async () => {
      const shown = await shownAfterStart({ get_status: { result: installerStatus('modified_files', fields) } });
      if (items === null) {
        assert.equal(shown.codex.details, null);
        return;
      }
      assert.equal(shown.codex.details.heading, 'Подробности');
      assert.deepEqual(shown.codex.details.items, items);
      assert.doesNotMatch(shown.codex.details.html, /<img|<b>&|onerror=alert\(1\)><\/code>/);
    });
  }
});

describe('the Claude card', () => {
  const INSTALL = 'Установить папку';
  const UPDATE = 'Обновить папку Brelix';
  const READY = 'Готово. Переходите к шагу 2 — подключению MCP.';
  // [case, payload, title, message, icon, steps, prepare (null = hidden), repair shown]
  const CASES = [
    ['not prepared', claudePayload('not_prepared'), 'Папка ещё не установлена',
      'Нажмите «Установить папку». Ваши скиллы и инструкции Brelix сохранятся на этом компьютере.', 'idle',
      ['current', 'pending', 'pending'], INSTALL, false],
    ['ready', claudePayload('ready_for_codex'), 'Папка установлена', READY, 'success',
      ['done', 'current', 'pending'], null, false],
    ['installed', claudePayload('installed_bundle'), 'Папка установлена и обновлена', READY, 'success',
      ['done', 'current', 'pending'], null, false],
    ['installed, needing an update', claudePayload('installed_bundle', { updateRequired: true }), 'Папка установлена и обновлена',
      READY, 'success', ['done', 'current', 'pending'], UPDATE, false],
    ['ready but needing repair', claudePayload('installed_bundle', { needsRepair: true }), 'Папка установлена и обновлена',
      READY, 'success', ['current', 'pending', 'pending'], null, true],
    ['modified', claudePayload('modified_files'), 'Папку нужно восстановить',
      'Нажмите «Восстановить папку». Ваши документы сохранятся, изменённые служебные файлы попадут в резервную копию.',
      'warning', ['current', 'pending', 'pending'], INSTALL, true],
    ['incomplete, needing repair', claudePayload('incomplete_state', { needsRepair: true }), 'Установка папки не завершена',
      'Нажмите «Восстановить папку», чтобы продолжить.', 'warning', ['current', 'pending', 'pending'], INSTALL, true],
    ['incomplete, needing an update', claudePayload('incomplete_state', { updateRequired: true }), 'Установка папки не завершена',
      'Нажмите «Обновить папку Brelix», чтобы продолжить.', 'warning', ['current', 'pending', 'pending'], UPDATE, false],
  ];

  for (const [name, payload, title, message, icon, steps, prepare, repairShown] of CASES) {
    it(`shows ${name}`, async () => {
      const shown = await shownAfterStart({ get_claude_status: { result: payload } });
      assert.deepEqual(
        { title: shown.claude.title, message: shown.claude.message, icon: shown.claude.icon, steps: shown.claude.steps },
        { title, message, icon, steps },
      );
      assert.equal(shown.buttons['claude-prepare'].hidden ? null : shown.buttons['claude-prepare'].text, prepare);
      assert.equal(!shown.buttons['claude-repair'].hidden, repairShown);
      // The row of the two buttons takes no room when both are hidden.
      assert.equal(shown.claude.stepActionsHidden, prepare === null && !repairShown);
      assert.equal(shown.buttons['claude-open'].disabled, !payload.status.canOpenCodex);
      assert.equal(shown.buttons['claude-remove'].disabled, payload.status.phase === 'not_prepared');
      assert.equal(shown.claude.folder, '/home/anna/Brelix');
      assert.equal(shown.claude.mcpUrl, 'https://brelix.example/mcp/v3');
    });
  }

  it('shows the MCP address that the status carries', async () => {
    const shown = await shownAfterStart({
      get_claude_status: { result: { ...claudePayload(), mcpUrl: 'https://other.example/mcp/v3' } },
    });
    assert.equal(shown.claude.mcpUrl, 'https://other.example/mcp/v3');
  });
});

describe('the busy rule', () => {
  const ALL_FOURTEEN = [
    'prepare', 'open-codex', 'repair', 'install-update', 'install-plugin-update', 'finish-update', 'verify',
    'update', 'logs', 'remove', 'claude-prepare', 'claude-open', 'claude-repair', 'claude-remove',
  ];
  const disabledIn = (shown) => Object.entries(shown.buttons).filter(([, b]) => b.disabled).map(([id]) => id);

  // [case, codex status, claude payload, plugin update status, disabled after the operation]
  const CASES = [
    ['nothing prepared', installerStatus('not_prepared'), claudePayload('not_prepared'), pluginUpdateStatus('up_to_date'),
      ['open-codex', 'install-plugin-update', 'remove', 'claude-open', 'claude-remove']],
    ['both ready, a plugin update available', installerStatus('installed_bundle'), claudePayload('installed_bundle'),
      pluginUpdateStatus('available'), []],
    ['a plugin update that needs a newer application', installerStatus('modified_files'), claudePayload('modified_files'),
      pluginUpdateStatus('requires_installer_update'), ['open-codex', 'install-plugin-update', 'claude-open']],
  ];

  for (const [name, codexStatus, claude, pluginStatus, disabledAfter] of CASES) {
    it(`disables all fourteen while an operation runs, then keeps the standing rules: ${name}`, async () => {
      await closingAfter(await openStartedPage(session.browser, session.server, {
        replies: newUserReplies({
          get_status: { result: codexStatus },
          get_claude_status: { result: claude },
          check_plugin_content_update: { result: pluginStatus },
          open_logs: { hold: true },
          open_in_codex: { hold: true },
        }),
      }), async ({ page, bridge }) => {
        assert.deepEqual(disabledIn(await readPage(page)), disabledAfter);
        // Verify holds the page busy until get_status answers.
        await bridge.reply('get_status', { hold: true });
        await page.click('#verify');
        await bridge.waitForHeld('get_status');
        const busy = await readPage(page);
        assert.deepEqual(disabledIn(busy), ALL_FOURTEEN);
        assert.equal(busy.buttons['copy-mcp'].disabled, false);
        await bridge.release('get_status', { result: codexStatus });
        await page.waitForFunction(() => !document.getElementById('verify').disabled);
        assert.deepEqual(disabledIn(await readPage(page)), disabledAfter);
      });
    });
  }

  it('leaves the card as it was when get_status fails', async () => {
    await closingAfter(await openStartedPage(session.browser, session.server, {
      replies: newUserReplies({ get_status: { result: installerStatus('installed_bundle') } }),
    }), async ({ page, bridge }) => {
      const before = await readPage(page);
      await bridge.reply('get_status', { error: clientError('operation_in_progress', 'Другая операция уже выполняется.') });
      await page.click('#verify');
      await page.waitForSelector('#notice.notice-error');
      const shown = await readPage(page);
      assert.deepEqual(shown.codex.notice, { kind: 'error', text: 'Другая операция уже выполняется.' });
      assert.deepEqual({ ...shown.codex, notice: null }, { ...before.codex, notice: null });
    });
  });

  it('applies the same rules whichever render ran last', async () => {
    // A remove on a prepared root renders a not_prepared status: remove turns disabled.
    await closingAfter(await openStartedPage(session.browser, session.server, {
      replies: newUserReplies({ get_status: { result: installerStatus('installed_bundle') } }),
    }), async ({ page, bridge }) => {
      page.on('dialog', (dialog) => dialog.accept());
      await bridge.reply('remove_prepared_files', { result: operationOutcome(installerStatus('not_prepared')) });
      await page.click('#remove');
      await page.waitForSelector('#notice.notice-success');
      const shown = await readPage(page);
      assert.equal(shown.buttons.remove.disabled, true);
      assert.equal(shown.buttons['open-codex'].disabled, true);
      assert.equal(shown.buttons.prepare.hidden, false);
    });
  });
});

const { toClientError, failureText } = await importPageModule('errors.js');

describe('failures as the page sees them', () => {
  const CASES = [
    ['a ClientError object', { code: 'io_error', message: 'Ошибка работы с файлами: x', details: ['a', 'b'] },
      { code: 'io_error', message: 'Ошибка работы с файлами: x', details: ['a', 'b'] }],
    ['details that are not a list', { code: 'x', message: 'm', details: 'a' }, { code: 'x', message: 'm', details: [] }],
    ['fields that are not texts', { code: 7, message: null, details: [1] }, { code: '7', message: 'null', details: ['1'] }],
    ['a host error text', 'unknown command', { code: 'unknown', message: 'unknown command', details: [] }],
    ['an error object', new Error('boom'), { code: 'unknown', message: 'boom', details: [] }],
    ['an object without a code', { message: 'only' }, { code: 'unknown', message: '[object Object]', details: [] }],
    ['null', null, { code: 'unknown', message: 'null', details: [] }],
  ];
  for (const [name, value, expected] of CASES) {
    it(`normalises ${name}`, () => assert.deepEqual(toClientError(value), expected));
  }

  it('joins the details after the message with ", "', () => {
    assert.equal(failureText({ message: 'M.', details: ['a', 'b'] }), 'M. a, b');
    assert.equal(failureText({ message: 'M.', details: [] }), 'M.');
  });
});
