// The buttons against the scripted bridge: confirmations both ways, the
// commands and arguments they send, the two operation wrappers with their
// notices, opening Codex and Claude, verify, logs and the MCP address copy.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { readPage } from './readers.mjs';
import { claudePayload, clientError, installerStatus, newUserReplies, operationOutcome } from './records.mjs';
import { browserForFile, closingAfter, mcpUrl, openPage, openStartedPage } from './support.mjs';

const session = browserForFile();

// Opens a started page with a new user's answers changed by `replies`, runs
// `test` with it and a list of the questions asked, answered in turn from
// `answers` (true = OK), and closes the page.
async function withStartedPage(replies, test, { answers = [], ...options } = {}) {
  const opened = await openStartedPage(session.browser, session.server, { ...options, replies: newUserReplies(replies) });
  const questions = [];
  opened.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    void (answers.shift() ? dialog.accept() : dialog.dismiss());
  });
  await closingAfter(opened, () => test({ ...opened, questions }));
}

// Commands sent after the start-up, with their arguments.
async function commandsAfterStart(bridge) {
  const calls = await bridge.calls();
  const start = calls.findIndex((call) => call.command === 'check_plugin_content_update');
  return calls.slice(start + 1);
}

const settled = (page) => page.waitForFunction(() => !document.getElementById('verify').disabled);

const Q = {
  a: 'На компьютере уже есть более новая версия плагина. Установить более раннюю и сохранить резервную копию?',
  b: 'Изменённые файлы будут сохранены в резервную копию и заменены официальными. Продолжить?',
  c: 'Удалить только неизменённые файлы, подготовленные этим приложением? Плагин и OAuth в Codex не изменятся.',
  d: 'В папке уже есть более новая версия файлов Brelix. Установить более раннюю и сохранить резервную копию?',
  e: 'Изменённые служебные файлы Brelix будут сохранены в резервную копию и заменены официальными. Ваши собственные документы в папке не изменятся. Продолжить?',
  f: 'Удалить из папки Brelix только неизменённые служебные файлы приложения? Ваши собственные документы и сама папка останутся на месте.',
};

describe('confirmations', () => {
  const downgraded = installerStatus('incomplete_state', { downgradeDetected: true, installedPluginVersion: '1.4.0' });
  const claudeDowngraded = claudePayload('installed_bundle', { downgradeDetected: true, updateRequired: true });
  const claudeModified = claudePayload('modified_files');
  const CODEX_OUTCOME = { result: operationOutcome(installerStatus('installed_bundle')) };
  const CLAUDE_OUTCOME = { result: operationOutcome(claudePayload('installed_bundle').status) };
  const CANCELLED = { kind: 'error', text: 'Понижение версии отменено.' };
  const FOLDER_INSTALLED = 'Папка Brelix установлена. Теперь переходите к шагу 2 — подключите MCP в Claude Desktop.';

  // [case, button, start replies, answer, question, command sent (null: none), notice of the card afterwards]
  const CASES = [
    ['a accepted', '#prepare', { get_status: { result: downgraded }, prepare_plugin: CODEX_OUTCOME }, true, Q.a,
      ['prepare_plugin', { allowModified: false, allowDowngrade: true }], ['codex', 'success', 'Файлы плагина подготовлены.']],
    ['a declined', '#prepare', { get_status: { result: downgraded } }, false, Q.a, null, ['codex', ...Object.values(CANCELLED)]],
    ['b accepted', '#repair', { get_status: { result: installerStatus('modified_files') }, prepare_plugin: CODEX_OUTCOME }, true, Q.b,
      ['prepare_plugin', { allowModified: true, allowDowngrade: false }], ['codex', 'success', 'Файлы плагина подготовлены.']],
    ['b declined', '#repair', { get_status: { result: installerStatus('modified_files') } }, false, Q.b, null, null],
    ['c accepted', '#remove', { get_status: { result: installerStatus('installed_bundle') }, remove_prepared_files: CODEX_OUTCOME }, true, Q.c,
      ['remove_prepared_files', {}], ['codex', 'success', 'Файлы плагина подготовлены.']],
    ['c declined', '#remove', { get_status: { result: installerStatus('installed_bundle') } }, false, Q.c, null, null],
    ['d accepted', '#claude-prepare', { get_claude_status: { result: claudeDowngraded }, prepare_claude_folder: CLAUDE_OUTCOME }, true, Q.d,
      ['prepare_claude_folder', { allowModified: false, allowDowngrade: true }],
      ['claude', 'success', 'Папка Brelix обновлена до официальной версии. Ваши документы не изменялись.']],
    ['d declined', '#claude-prepare', { get_claude_status: { result: claudeDowngraded } }, false, Q.d, null, ['claude', ...Object.values(CANCELLED)]],
    ['e accepted', '#claude-repair', { get_claude_status: { result: claudeModified }, prepare_claude_folder: CLAUDE_OUTCOME }, true, Q.e,
      ['prepare_claude_folder', { allowModified: true, allowDowngrade: false }],
      ['claude', 'success', 'Папка Brelix восстановлена: служебные файлы заменены официальными.']],
    ['e declined', '#claude-repair', { get_claude_status: { result: claudeModified } }, false, Q.e, null, null],
    ['f accepted', '#claude-remove', { get_claude_status: { result: claudeModified }, remove_claude_folder: CLAUDE_OUTCOME }, true, Q.f,
      ['remove_claude_folder', {}], ['claude', 'success', 'Служебные файлы Brelix удалены. Ваши документы и сама папка сохранены.']],
    ['f declined', '#claude-remove', { get_claude_status: { result: claudeModified } }, false, Q.f, null, null],
  ];

  for (const [name, button, replies, answer, question, command, notice] of CASES) {
    it(`${button}: ${name}`, async () => {
      await withStartedPage(
        replies,
        async ({ page, bridge, questions }) => {
          const before = await readPage(page);
          await page.click(button);
          await settled(page);
          if (notice) await page.waitForSelector(notice[0] === 'codex' ? '#notice:not([hidden])' : '#claude-notice:not([hidden])');
          assert.deepEqual(questions, [question]);
          const sent = (await commandsAfterStart(bridge)).filter((call) => !call.command.startsWith('get_'));
          assert.deepEqual(sent, command ? [{ command: command[0], args: command[1] }] : []);
          const shown = await readPage(page);
          if (notice === null) {
            // Cancel before the wrapper starts leaves the page untouched.
            assert.deepEqual(shown, before);
            assert.deepEqual(await commandsAfterStart(bridge), []);
            return;
          }
          const [card, kind, text] = notice;
          assert.deepEqual(shown[card].notice, { kind, text });
          // The card is refreshed after the operation, and after a declined downgrade.
          const refresh = card === 'codex' ? 'get_status' : 'get_claude_status';
          const refreshed = (await commandsAfterStart(bridge)).filter((call) => call.command === refresh);
          assert.equal(refreshed.length, card === 'codex' && command ? 0 : 1);
        },
        { answers: [answer] },
      );
    });
  }

  it('#prepare without a downgrade asks nothing and sends allowDowngrade false', async () => {
    await withStartedPage(
      { prepare_plugin: { result: operationOutcome(installerStatus('ready_for_codex')) } },
      async ({ page, bridge, questions }) => {
        await page.click('#prepare');
        await page.waitForSelector('#notice.notice-success');
        assert.deepEqual(questions, []);
        assert.deepEqual(await commandsAfterStart(bridge), [
          { command: 'prepare_plugin', args: { allowModified: false, allowDowngrade: false } },
        ]);
      },
    );
  });

  it('#claude-prepare without the update flag shows the installed text', async () => {
    await withStartedPage(
      { prepare_claude_folder: CLAUDE_OUTCOME },
      async ({ page }) => {
        await page.click('#claude-prepare');
        await page.waitForSelector('#claude-notice:not([hidden])');
        assert.deepEqual((await readPage(page)).claude.notice, { kind: 'success', text: FOLDER_INSTALLED });
      },
    );
  });
});

describe('the Codex wrapper', () => {
  const updatable = installerStatus('installed_bundle', { updateRequired: true, installedPluginVersion: '1.1.0' });
  const BACKUP = '.brelix-installer/backups/20261216T101500Z';
  // [case, start status, answer of prepare_plugin, notice, one-step panel title (null: hidden)]
  const CASES = [
    ['success', installerStatus('not_prepared'), { result: operationOutcome(installerStatus('ready_for_codex')) },
      { kind: 'success', text: 'Файлы плагина подготовлены.' }, null],
    ['preserved files make a warning; the backup suffix ends it', installerStatus('not_prepared'),
      { result: operationOutcome(installerStatus('ready_for_codex'), { preservedFiles: ['notes.txt'], backupDirectory: BACKUP }) },
      { kind: 'warning', text: `Файлы плагина подготовлены. Резервная копия: ${BACKUP}.` }, null],
    ['an update that can now open Codex shows the one-step panel', updatable,
      { result: operationOutcome(installerStatus('installed_bundle', { embeddedPluginVersion: '1.3.0' })) },
      { kind: 'success', text: 'Файлы плагина подготовлены.' }, 'Плагин 1.3.0 готов к обновлению'],
    ['a failure shows the message and the details', installerStatus('not_prepared'),
      { error: clientError('modified_files_confirmation_required', 'Файлы изменены.', ['skills/a.md', 'skills/b.md']) },
      { kind: 'error', text: 'Файлы изменены. skills/a.md, skills/b.md' }, null],
    ['a host error is shown as its text', installerStatus('not_prepared'), { error: 'invalid args `allowModified`' },
      { kind: 'error', text: 'invalid args `allowModified`' }, null],
  ];

  for (const [name, status, answer, notice, panelTitle] of CASES) {
    it(name, async () => {
      await withStartedPage({ get_status: { result: status }, prepare_plugin: answer }, async ({ page, bridge }) => {
        if ('error' in answer) await bridge.reply('get_status', { result: installerStatus('modified_files') });
        await page.click('#prepare');
        await settled(page);
        const shown = await readPage(page);
        assert.deepEqual(shown.codex.notice, notice);
        assert.equal(shown.oneStep?.title ?? null, panelTitle);
        if (panelTitle) {
          assert.equal(shown.oneStep.button, 'Открыть Codex и завершить');
        }
        if ('error' in answer) {
          // The refreshed card shows what the failure left behind, and offers repair.
          assert.equal(shown.codex.title, 'Нужна проверка файлов');
          assert.equal(shown.buttons.repair.hidden, false);
        }
      });
    });
  }

  it('a failed refresh after a failure is ignored', async () => {
    await withStartedPage(
      { prepare_plugin: { error: clientError('io_error', 'Ошибка работы с файлами: нет места') } },
      async ({ page, bridge }) => {
        await bridge.reply('get_status', { error: clientError('io_error', 'другая') });
        await page.click('#prepare');
        await settled(page);
        assert.deepEqual((await readPage(page)).codex.notice, { kind: 'error', text: 'Ошибка работы с файлами: нет места' });
      },
    );
  });
});

describe('the Claude wrapper', () => {
  it('shows the success text with the backup suffix, not the outcome message', async () => {
    const outcome = operationOutcome(claudePayload('installed_bundle').status, {
      message: 'не показывается',
      preservedFiles: ['x'],
      backupDirectory: '.brelix-installer/backups/b1',
    });
    await withStartedPage(
      { get_claude_status: { result: claudePayload('modified_files') }, prepare_claude_folder: { result: outcome } },
      async ({ page, bridge }) => {
        await bridge.reply('get_claude_status', { result: claudePayload('installed_bundle') });
        await page.click('#claude-repair');
        await page.waitForSelector('#claude-notice:not([hidden])');
        const shown = await readPage(page);
        assert.deepEqual(shown.claude.notice, {
          kind: 'success',
          text: 'Папка Brelix восстановлена: служебные файлы заменены официальными. Резервная копия: .brelix-installer/backups/b1.',
        });
        // The card is rendered from get_claude_status, not from the outcome.
        assert.equal(shown.claude.title, 'Папка установлена и обновлена');
      },
      { answers: [true] },
    );
  });

  const FAILURES = [
    ['the operation fails', { prepare_claude_folder: { error: clientError('modified_files_confirmation_required', 'Изменены.', ['CLAUDE.md', 'a.md']) } },
      null, 'Изменены. CLAUDE.md, a.md'],
    ['the refresh after it fails', { prepare_claude_folder: { result: operationOutcome(claudePayload().status) } },
      { error: clientError('home_dir_unavailable', 'Нет домашнего каталога.') }, 'Нет домашнего каталога.'],
  ];
  for (const [name, replies, refreshAnswer, text] of FAILURES) {
    it(`shows the failure text when ${name}`, async () => {
      await withStartedPage(replies, async ({ page, bridge }) => {
        if (refreshAnswer) await bridge.reply('get_claude_status', refreshAnswer);
        await page.click('#claude-prepare');
        await page.waitForSelector('#claude-notice.notice-error');
        assert.deepEqual((await readPage(page)).claude.notice, { kind: 'error', text });
      });
    });
  }
});

describe('opening Codex and Claude, verify and logs', () => {
  const INSTALL_OPENED =
    'Codex открыт. Нажмите кнопку установки, войдите в Brelix по email, затем полностью перезапустите Codex и начните новый чат.';
  const UPDATE_OPENED = 'Codex открыт. Подтвердите обновление Brelix, полностью перезапустите Codex и начните новый чат.';
  const NOT_FOUND = clientError('codex_handler_unavailable', 'Codex не найден или не открыл ссылку: нет обработчика');

  it('open-codex opens in install mode and leaves the one-step panel alone', async () => {
    await withStartedPage(
      { get_status: { result: installerStatus('ready_for_codex') }, open_in_codex: { result: 'codex://x' } },
      async ({ page, bridge }) => {
        await page.click('#open-codex');
        await page.waitForSelector('#notice:not([hidden])');
        const shown = await readPage(page);
        assert.deepEqual(shown.codex.notice, { kind: 'success', text: INSTALL_OPENED });
        assert.equal(shown.oneStep, null);
        assert.deepEqual(await commandsAfterStart(bridge), [{ command: 'open_in_codex', args: {} }]);
      },
    );
  });

  it('finish-update opens in update mode and retitles the one-step panel', async () => {
    // The start-up's own launch fails, leaving the panel at rest; the button then succeeds.
    const marketplace = operationOutcome(installerStatus('installed_bundle', { embeddedPluginVersion: '1.3.0' }));
    await withStartedPage(
      {
        sync_bundle_after_update: { result: { marketplace, claude: null, claudeSyncError: null } },
        get_status: { result: installerStatus('installed_bundle', { embeddedPluginVersion: '1.3.0' }) },
        open_in_codex: [{ error: NOT_FOUND }, { result: 'codex://x' }],
      },
      async ({ page }) => {
        let shown = await readPage(page);
        assert.deepEqual(shown.codex.notice, { kind: 'error', text: NOT_FOUND.message });
        assert.deepEqual(shown.oneStep, {
          title: 'Плагин 1.3.0 готов к обновлению',
          message: 'Откройте карточку Brelix, подтвердите обновление, полностью перезапустите Codex и начните новый чат.',
          button: 'Открыть Codex и завершить',
        });
        await page.click('#finish-update');
        await page.waitForSelector('#notice.notice-success');
        shown = await readPage(page);
        assert.deepEqual(shown.codex.notice, { kind: 'success', text: UPDATE_OPENED });
        assert.deepEqual(shown.oneStep, {
          title: 'Codex открыт — подтвердите обновление',
          message:
            'На карточке Brelix нажмите штатную кнопку установки или обновления. Затем полностью перезапустите Codex и начните новый чат.',
          button: 'Открыть Codex снова',
        });
      },
    );
  });

  // [case, button, replies, notice card, notice]
  const CASES = [
    ['open-codex failing', '#open-codex', { get_status: { result: installerStatus('ready_for_codex') }, open_in_codex: { error: NOT_FOUND } },
      'codex', { kind: 'error', text: NOT_FOUND.message }],
    ['verify', '#verify', {}, 'codex', { kind: 'success', text: 'Проверка завершена. Контрольные суммы файлов сверены.' }],
    ['logs failing', '#logs', { open_logs: { error: clientError('logs_open_failed', 'Не удалось открыть каталог журнала: нет', ['x']) } },
      'codex', { kind: 'error', text: 'Не удалось открыть каталог журнала: нет' }],
    ['claude-open', '#claude-open', { get_claude_status: { result: claudePayload('installed_bundle') }, open_in_claude: { result: 'claude://x' } },
      'claude', { kind: 'success', text: 'Claude открыт на папке Brelix. Подтвердите промпт в Cowork; чтобы папка осталась в списке, добавьте её как проект через «Use existing folder».' }],
    ['claude-open failing', '#claude-open',
      { get_claude_status: { result: claudePayload('installed_bundle') }, open_in_claude: { error: clientError('claude_folder_not_ready', 'Сначала создайте и проверьте папку Brelix.', ['d']) } },
      'claude', { kind: 'error', text: 'Сначала создайте и проверьте папку Brelix.' }],
  ];
  for (const [name, button, replies, card, notice] of CASES) {
    it(name, async () => {
      await withStartedPage(replies, async ({ page }) => {
        await page.click(button);
        await page.waitForSelector(card === 'codex' ? '#notice:not([hidden])' : '#claude-notice:not([hidden])');
        assert.deepEqual((await readPage(page))[card].notice, notice);
      });
    });
  }

  it('logs that open show nothing, and keep the notice that stood', async () => {
    await withStartedPage(
      { open_logs: { result: '/home/anna/logs' }, prepare_plugin: { result: operationOutcome(installerStatus('ready_for_codex')) } },
      async ({ page, bridge }) => {
        await page.click('#prepare');
        await page.waitForSelector('#notice.notice-success');
        await page.click('#logs');
        await bridge.waitForCall('open_logs');
        assert.deepEqual((await readPage(page)).codex.notice, { kind: 'success', text: 'Файлы плагина подготовлены.' });
      },
    );
  });
});

describe('copying the MCP address', () => {
  const COPIED = 'Адрес MCP скопирован. Вставьте его в Claude: Settings → Connectors → «Add custom connector».';

  it('writes the address of the status to the clipboard', async () => {
    await session.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.server.origin });
    await withStartedPage(
      { get_claude_status: { result: { ...claudePayload(), mcpUrl: 'https://brelix.example/mcp/v3?from=status' } } },
      async ({ page }) => {
        await page.click('#copy-mcp');
        await page.waitForSelector('#claude-notice:not([hidden])');
        assert.deepEqual((await readPage(page)).claude.notice, { kind: 'success', text: COPIED });
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://brelix.example/mcp/v3?from=status');
      },
    );
  });

  it('copies the address of the markup before the status has loaded, busy or not', async () => {
    await session.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.server.origin });
    await closingAfter(await openPage(session.browser, session.server, { replies: {} }), async ({ page, bridge }) => {
      await bridge.waitForHeld('sync_bundle_after_update');
      await page.click('#copy-mcp');
      await page.waitForSelector('#claude-notice:not([hidden])');
      assert.deepEqual((await readPage(page)).claude.notice, { kind: 'success', text: COPIED });
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), mcpUrl);
    });
  });

  it('asks to copy by hand when the clipboard refuses', async () => {
    await withStartedPage(
      {},
      async ({ page }) => {
        await page.click('#copy-mcp');
        await page.waitForSelector('#claude-notice:not([hidden])');
        assert.deepEqual((await readPage(page)).claude.notice, {
          kind: 'warning',
          text: 'Не удалось скопировать автоматически. Выделите адрес https://brelix.example/mcp/v3 и скопируйте вручную.',
        });
      },
      { clipboardFails: true },
    );
  });
});
