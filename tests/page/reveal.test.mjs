// What a user's action shows is brought into view, at the window's own size
// (820×720): the tools row lies below the fold while the notices and panels
// it writes stand near the top, and in the cards a result may land beyond the
// window's edge the clicked button stands at. What the start-up sequence and
// the silent update checks show never moves the page.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  appUpdate,
  claudePayload,
  clientError,
  installerStatus,
  newUserReplies,
  operationOutcome,
  pluginUpdateStatus,
} from './records.mjs';
import { artifactPath, browserForFile, closingAfter, importPageModule, openPage, openStartedPage } from './support.mjs';

const session = browserForFile();
const { EDGE_MARGIN_PX, nearestEdgeOffset } = await importPageModule('reveal.js');

// Opens a started page answering with a new user's replies changed by
// `replies`; every question is answered OK.
async function started(replies, options = {}) {
  const opened = await openStartedPage(session.browser, session.server, { ...options, replies: newUserReplies(replies) });
  opened.page.on('dialog', (dialog) => void dialog.accept());
  return opened;
}

// Runs in the page: whether every selector names a displayed element lying
// whole inside the window.
function allInView(selectors) {
  const height = document.documentElement.clientHeight;
  return selectors.every((selector) => {
    const element = document.querySelector(selector);
    if (!element || element.getClientRects().length === 0) return false;
    const box = element.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= height;
  });
}

const inView = (page, selectors) => page.evaluate(allInView, selectors);
// A smooth scroll ends well within a second; a result never brought into view
// fails its case in seconds.
const waitInView = (page, selectors) => page.waitForFunction(allInView, selectors, { polling: 'raf', timeout: 5_000 });
const waitForText = (page, [selector, text]) =>
  page.waitForFunction(
    ([name, wanted]) => {
      const element = document.querySelector(name);
      return element !== null && !element.hidden && element.textContent === wanted;
    },
    [selector, text],
    { polling: 20 },
  );
const scrollTop = (page) => page.evaluate(() => document.scrollingElement.scrollTop);
const topInWindow = (page, selector) => page.$eval(selector, (element) => element.getBoundingClientRect().top);
const scrollToEnd = (page) =>
  page.evaluate(() => window.scrollTo({ top: document.scrollingElement.scrollHeight, behavior: 'instant' }));

// Puts the button at the window's edge away from where its result lands, as a
// user who scrolled to it would have it: at the top edge when the result
// stands above (for the tools row, the page's end), at the bottom edge when
// it stands below.
const pinButton = (page, button, resultLies) =>
  page.$eval(button, (element, block) => element.scrollIntoView({ block, behavior: 'instant' }), resultLies === 'above' ? 'start' : 'end');

describe('the result of a user action is brought into view', () => {
  // [case, button, where its result lies, replies, open options, what must be in
  //  view afterwards, [selector, text] that shows the action has answered, then
  //  (optional: what the test does after the click)]
  const CASES = [
    // The tools row, below the fold.
    ['verify', '#verify', 'above', {}, {}, ['#notice'],
      ['#notice', 'Проверка завершена. Контрольные суммы файлов сверены.']],
    ['update finding a new application', '#update', 'above',
      { 'plugin:updater|check': [{ result: null }, { result: appUpdate('1.6.0') }] }, {}, ['#update-panel', '#notice'],
      ['#notice', 'Доступно обновление 1.6.0.']],
    ['update finding a new plugin', '#update', 'above',
      { retry_plugin_content_update: { result: pluginUpdateStatus('available') } }, {}, ['#plugin-update-panel', '#notice'],
      ['#plugin-update-title', 'Доступна версия 1.3.0']],
    // The start-up's silent check still runs; the click joins it and writes no
    // notice of its own, yet its answer is what the user asked for.
    ['update joining the start-up check', '#update', 'above',
      { 'plugin:updater|check': { hold: true } }, {}, ['#update-panel', '#notice'],
      ['#update-title', 'Вышла новая версия 1.6.0'],
      (bridge) => bridge.release('plugin:updater|check', { result: appUpdate('1.6.0') })],
    ['update installing the pending version', '#update', 'above',
      { 'plugin:updater|check': { result: appUpdate('1.6.0') }, 'plugin:updater|download_and_install': { hold: true } }, {},
      ['#update-panel'], ['#install-update', 'Скачиваем обновление…']],
    ['logs failing', '#logs', 'above',
      { open_logs: { error: clientError('logs_open_failed', 'Не удалось открыть каталог журнала.') } }, {}, ['#notice'],
      ['#notice', 'Не удалось открыть каталог журнала.']],
    ['remove', '#remove', 'above',
      { get_status: { result: installerStatus('installed_bundle') },
        remove_prepared_files: { result: operationOutcome(installerStatus('not_prepared'), { message: 'Файлы удалены.' }) } }, {},
      ['#notice'], ['#notice', 'Файлы удалены.']],
    // The cards' own buttons.
    ['prepare', '#prepare', 'above',
      { prepare_plugin: { result: operationOutcome(installerStatus('ready_for_codex')) } }, {}, ['#notice'],
      ['#notice', 'Файлы плагина подготовлены.']],
    ['copy-mcp refused by the clipboard', '#copy-mcp', 'below', {}, { clipboardFails: true }, ['#claude-notice'],
      ['#claude-notice', 'Не удалось скопировать автоматически. Выделите адрес https://brelix.example/mcp/v3 и скопируйте вручную.']],
    ['claude-open', '#claude-open', 'below',
      { get_claude_status: { result: claudePayload('installed_bundle') }, open_in_claude: { result: null } }, {}, ['#claude-notice'],
      ['#claude-notice', 'Claude открыт на папке Brelix. Подтвердите промпт в Cowork; чтобы папка осталась в списке, добавьте её как проект через «Use existing folder».']],
    ['claude-prepare', '#claude-prepare', 'below',
      { prepare_claude_folder: { result: operationOutcome(claudePayload('installed_bundle').status) },
        get_claude_status: [{ result: claudePayload('not_prepared') }, { result: claudePayload('installed_bundle') }] }, {},
      ['#claude-notice'],
      ['#claude-notice', 'Папка Brelix установлена. Теперь переходите к шагу 2 — подключите MCP в Claude Desktop.']],
  ];

  for (const [name, button, resultLies, replies, options, shown, answered, afterClick] of CASES) {
    it(`${button}: ${name}`, async () => {
      await closingAfter(await started(replies, options), async ({ page, bridge }) => {
        await pinButton(page, button, resultLies);
        const pinnedAt = await scrollTop(page);
        await page.click(button);
        if (afterClick) await afterClick(bridge);
        await waitForText(page, answered);
        await waitInView(page, shown);
        // The page moved towards the result: without the move it stood
        // beyond the window's edge.
        const movedBy = (await scrollTop(page)) - pinnedAt;
        assert.ok(resultLies === 'above' ? movedBy < 0 : movedBy > 0, `moved by ${movedBy}`);
      });
    });
  }

  it('jumps at once when the user prefers reduced motion', async () => {
    await closingAfter(await started({}), async ({ page }) => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await pinButton(page, '#verify', 'above');
      await page.click('#verify');
      await waitForText(page, ['#notice', 'Проверка завершена. Контрольные суммы файлов сверены.']);
      // No animation: the notice is in view as soon as it is shown.
      assert.equal(await inView(page, ['#notice']), true);
      await page.screenshot({ path: artifactPath('reveal-verify-820x720.png') });
    });
  });
});

// Where the page stays is read from what the user looks at, the footer at the
// page's end: Chromium keeps it in its place (scroll anchoring) when a notice
// or panel opens above it, whereas a scroll to the notice would move it.
describe('what the page shows on its own leaves the page where it is', () => {
  it('start-up: its notices and the Codex launch after a sync', async () => {
    const synced = {
      marketplace: operationOutcome(installerStatus('installed_bundle', { updateRequired: false })),
      claude: null,
      claudeSyncError: clientError('modified_files_confirmation_required', 'Файлы папки изменены.'),
    };
    // Held, the launch keeps the start-up from its silent checks: the page is opened, not started.
    const replies = newUserReplies({ sync_bundle_after_update: { result: synced }, open_in_codex: { hold: true } });
    await closingAfter(await openPage(session.browser, session.server, { replies }), async ({ page, bridge }) => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await bridge.waitForHeld('open_in_codex');
      // The Claude card's warning stands below the fold, and there it stays.
      assert.equal(await page.locator('#claude-notice').isVisible(), true);
      assert.equal(await inView(page, ['#claude-notice']), false);
      assert.equal(await scrollTop(page), 0);
      await scrollToEnd(page);
      const footerAt = await topInWindow(page, 'footer');
      await bridge.release('open_in_codex', { result: null });
      await waitForText(page, ['#notice', 'Codex открыт. Подтвердите обновление Brelix, полностью перезапустите Codex и начните новый чат.']);
      assert.equal(await inView(page, ['#notice']), false);
      assert.equal(await topInWindow(page, 'footer'), footerAt);
    });
  });

  it('the silent checks: an update panel and a security notice', async () => {
    const replies = { 'plugin:updater|check': { hold: true }, check_plugin_content_update: { hold: true } };
    await closingAfter(await started(replies), async ({ page, bridge }) => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await scrollToEnd(page);
      const footerAt = await topInWindow(page, 'footer');
      await bridge.release('plugin:updater|check', { result: appUpdate('1.6.0') });
      await bridge.release('check_plugin_content_update', {
        error: clientError('content_signature_mismatch', 'Подпись не совпадает.'),
      });
      await waitForText(page, ['#notice', 'Проверка обновления плагина не выполнена. Подпись не совпадает. Установленная версия продолжит работать.']);
      await waitForText(page, ['#update-title', 'Вышла новая версия 1.6.0']);
      assert.equal(await inView(page, ['#update-panel']), false);
      assert.equal(await inView(page, ['#notice']), false);
      assert.equal(await topInWindow(page, 'footer'), footerAt);
    });
  });
});

describe('the distance to the nearest edge', () => {
  const M = EDGE_MARGIN_PX;
  // [case, top, bottom, window height, offset]
  const CASES = [
    ['in view', 100, 200, 720, 0],
    ['touching the margins', M, 720 - M, 720, 0],
    ['above: its top comes to the top margin', -300, -250, 720, -300 - M],
    ['partly above', -10, 40, 720, -10 - M],
    ['below: its bottom comes to the bottom margin', 900, 960, 720, 960 - 720 + M],
    ['taller than the window, below: its top comes to the top margin', 500, 1500, 720, 500 - M],
    ['taller than the window, over it: its top comes to the top margin', -100, 1000, 720, -100 - M],
  ];
  for (const [name, top, bottom, height, offset] of CASES) {
    it(name, () => assert.equal(nearestEdgeOffset(top, bottom, height), offset));
  }
});
