// When the page looks for updates, on Playwright's clock: the 15-minute
// timer (visible and not busy only), the focus rule with its due times, and
// a manual request joining the start-up's checks in flight.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { readPage } from './readers.mjs';
import { appUpdate, newUserReplies, pluginUpdateStatus } from './records.mjs';
import { browserForFile, closingAfter, importPageModule, openStartedPage } from './support.mjs';

const session = browserForFile();
const { appCheckDue, pluginCheckDue } = await importPageModule('update-checks.js');

const START = new Date('2026-12-16T10:00:00Z').getTime();
const MINUTE = 60_000;
const SILENT_CHECKS = ['plugin:updater|check', 'check_plugin_content_update'];

// A started page on a fake clock that stands at START while it starts.
async function startedOnClock(replies = {}) {
  return openStartedPage(session.browser, session.server, {
    replies: newUserReplies(replies),
    beforeLoad: async (page) => {
      // Installed a little earlier: the clock runs until it is paused.
      await page.clock.install({ time: START - MINUTE });
      await page.clock.pauseAt(START);
    },
  });
}

async function checksSent(bridge) {
  return (await bridge.commands()).filter((command) => SILENT_CHECKS.includes(command)).length;
}

// Holds the page busy: verify waits for its get_status.
async function holdBusy(page, bridge) {
  await bridge.reply('get_status', { hold: true });
  await page.click('#verify');
  await bridge.waitForHeld('get_status');
}

const focusWindow = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

describe('due times', () => {
  // [case, last start, now, due]
  const CASES = [
    ['no check yet', null, START, true],
    ['10 minutes after', START, START + 10 * MINUTE, false],
    ['just under 15 minutes after', START, START + 15 * MINUTE - 1, false],
    ['15 minutes after', START, START + 15 * MINUTE, true],
    ['the clock set back', START, START - 1, true],
  ];
  for (const [name, last, now, due] of CASES) {
    it(name, () => {
      assert.equal(appCheckDue(last, now), due);
      assert.equal(pluginCheckDue(last, now), due);
    });
  }
});

describe('window focus', () => {
  // [case, minutes after the start-up's checks, busy, checks started]
  const CASES = [
    ['10 minutes after starts nothing', 10, false, 0],
    ['15 minutes after starts both', 15, false, 2],
    ['with the clock set back starts both', -1, false, 2],
    ['while busy starts nothing', 15, true, 0],
  ];
  for (const [name, minutes, busy, started] of CASES) {
    it(name, async () => {
      await closingAfter(await startedOnClock(), async ({ page, bridge }) => {
        assert.equal(await checksSent(bridge), 2);
        if (busy) await holdBusy(page, bridge);
        await page.clock.setSystemTime(START + minutes * MINUTE);
        await focusWindow(page);
        assert.equal(await checksSent(bridge), 2 + started);
        // A focus right after those checks started finds them not due.
        await focusWindow(page);
        assert.equal(await checksSent(bridge), 2 + started);
      });
    });
  }
});

describe('the 15-minute timer', () => {
  // [case, hidden, busy, checks started by one tick]
  const CASES = [
    ['checks both while visible and not busy', false, false, 2],
    ['starts nothing while the window is hidden', true, false, 0],
    ['starts nothing while busy', false, true, 0],
  ];
  for (const [name, hidden, busy, started] of CASES) {
    it(name, async () => {
      await closingAfter(await startedOnClock(), async ({ page, bridge }) => {
        if (hidden) {
          await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' }));
        }
        if (busy) await holdBusy(page, bridge);
        await page.clock.runFor(15 * MINUTE - 1000);
        assert.equal(await checksSent(bridge), 2);
        await page.clock.runFor(1000);
        assert.equal(await checksSent(bridge), 2 + started);
        // Silent checks: the manual ones are never sent by the timer.
        assert.deepEqual((await bridge.commands()).filter((command) => command === 'retry_plugin_content_update'), []);
      });
    });
  }

  it('does not look at the last start times', async () => {
    await closingAfter(await startedOnClock(), async ({ page, bridge }) => {
      await page.clock.runFor(14 * MINUTE);
      await page.clock.setSystemTime(START + 20 * MINUTE);
      await focusWindow(page);
      assert.equal(await checksSent(bridge), 4);
      // One minute later the timer ticks, though the last checks started a minute ago.
      await page.clock.runFor(MINUTE);
      assert.equal(await checksSent(bridge), 6);
    });
  });
});

describe('joining a check in flight', () => {
  it('gives a manual request the running silent checks, and none of its notices', async () => {
    const replies = { 'plugin:updater|check': { hold: true }, check_plugin_content_update: { hold: true } };
    await closingAfter(await startedOnClock(replies), async ({ page, bridge }) => {
      await page.click('#update');
      const before = await bridge.commands();
      assert.equal(before.filter((command) => command === 'plugin:updater|check').length, 1);
      assert.equal(before.includes('retry_plugin_content_update'), false);
      await bridge.release('plugin:updater|check', { result: appUpdate('1.6.0') });
      assert.equal((await readPage(page)).buttons.verify.disabled, true, 'busy until both checks end');
      await bridge.release('check_plugin_content_update', { result: pluginUpdateStatus('available') });
      await page.waitForFunction(() => !document.getElementById('verify').disabled);
      const shown = await readPage(page);
      assert.equal(shown.codex.notice, null);
      assert.equal(shown.appUpdate.title, 'Вышла новая версия 1.6.0');
      assert.equal(shown.pluginUpdate.title, 'Доступна версия 1.3.0');
      assert.deepEqual(await bridge.commands(), [...before]);
    });
  });

  it('lets a focus join too, starting nothing new and keeping the start times', async () => {
    const replies = { 'plugin:updater|check': { hold: true }, check_plugin_content_update: { hold: true } };
    await closingAfter(await startedOnClock(replies), async ({ page, bridge }) => {
      // Silent checks do not hold the page busy.
      assert.equal((await readPage(page)).buttons.verify.disabled, false);
      await page.clock.setSystemTime(START + 16 * MINUTE);
      await focusWindow(page);
      assert.equal(await checksSent(bridge), 2);
      await bridge.release('plugin:updater|check', { result: null });
      await bridge.release('check_plugin_content_update', { result: pluginUpdateStatus('up_to_date') });
      // The joining focus did not count as a start: the checks are still due.
      await focusWindow(page);
      assert.equal(await checksSent(bridge), 4);
    });
  });
});

describe('a pending application update', () => {
  it('survives a failed check and goes once a check finds nothing', async () => {
    await closingAfter(await startedOnClock({ 'plugin:updater|check': { result: appUpdate('1.6.0') } }), async ({ page, bridge }) => {
      await bridge.reply('plugin:updater|check', { error: 'error sending request: connection refused' });
      await page.clock.setSystemTime(START + 15 * MINUTE);
      await focusWindow(page);
      let shown = await readPage(page);
      assert.equal(shown.tools.label, 'Установить 1.6.0');
      assert.equal(shown.tools.caption, 'Новая версия готова');
      assert.equal(shown.appUpdate.title, 'Вышла новая версия 1.6.0');
      assert.equal(shown.codex.notice, null);
      await bridge.reply('plugin:updater|check', { result: null });
      await page.clock.setSystemTime(START + 30 * MINUTE);
      await focusWindow(page);
      shown = await readPage(page);
      assert.equal(shown.appUpdate, null);
      assert.deepEqual(shown.tools, { label: 'Проверить обновления', caption: 'Приложение 1.5.0 · плагин 1.2.0' });
    });
  });

  it('keeps the install label when a Codex status is rendered', async () => {
    await closingAfter(await startedOnClock({ 'plugin:updater|check': { result: appUpdate('1.6.0') } }), async ({ page }) => {
      await page.click('#verify');
      await page.waitForSelector('#notice.notice-success');
      assert.equal((await readPage(page)).tools.label, 'Установить 1.6.0');
    });
  });

  it('shows "Проверяем…" in the caption while a check runs without one', async () => {
    await closingAfter(await startedOnClock(), async ({ page, bridge }) => {
      // The plugin check is held too: its answer puts the caption back at rest.
      await bridge.reply('plugin:updater|check', { hold: true });
      await bridge.reply('check_plugin_content_update', { hold: true });
      await page.clock.setSystemTime(START + 15 * MINUTE);
      await focusWindow(page);
      assert.equal((await readPage(page)).tools.caption, 'Проверяем…');
    });
  });
});
