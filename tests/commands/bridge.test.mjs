// The test bridge of ipc_host (/__test__/bridge.js) in Debian's Chromium: the
// page's window.__brelix resolves results, rejects with the ClientError object
// or the host's text, and delivers events, queued until someone listens.
//
// Environment (set by tests/commands/CMakeLists.txt): BRELIX_UI_DIR (for
// playwright-core), BRELIX_IPC_HOST, BRELIX_RESOURCES_DIR.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { describeEnd, ended, stopChild } from '../support/process-end.mjs';

const { chromium } = createRequire(join(process.env.BRELIX_UI_DIR, 'package.json'))('playwright-core');

let host;
let origin;
let browser;
let page;
const scratch = mkdtempSync(join(tmpdir(), 'brelix-bridge-'));

function startHost() {
  const child = spawn(process.env.BRELIX_IPC_HOST, [
    '--home', scratch, '--app-data', join(scratch, 'data'), '--resources', process.env.BRELIX_RESOURCES_DIR,
    '--opener-log', join(scratch, 'opener.log'),
  ], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const line = text.match(/^listening on (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (line) resolve({ child, origin: line[1] });
    });
    ended(child).then((end) => reject(new Error(`ipc_host ${describeEnd(end)} before listening`)));
  });
}

before(async () => {
  ({ child: host, origin } = await startHost());
  browser = await chromium.launch({
    executablePath: process.env.BRELIX_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  page = await browser.newPage();
  const bridge = await (await fetch(`${origin}/__test__/bridge.js`)).text();
  await page.addInitScript({ content: bridge });
  await page.goto(`${origin}/`);
});

after(async () => {
  try {
    await browser?.close();
    // Its standard error is the test's: a sanitizer's report shows there.
    if (host) await stopChild(host, { name: 'ipc_host' });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});

// Runs `invoke` in the page; {ok, value} or {ok: false, error}.
function invoke(command, args) {
  return page.evaluate(
    ([name, argumentsObject]) =>
      window.__brelix.invoke(name, argumentsObject).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error })),
    [command, args]);
}

test('a result resolves with the parsed record', async () => {
  const answer = await invoke('get_status');
  assert.equal(answer.ok, true);
  assert.equal(answer.value.phase, 'not_prepared');
  assert.equal(answer.value.installedPluginVersion, null);
});

test('a command failure rejects with the ClientError object', async () => {
  const answer = await invoke('open_in_codex', {});
  assert.deepEqual(answer, {
    ok: false,
    error: { code: 'plugin_not_ready', details: [], message: 'Сначала подготовьте и проверьте файлы плагина.' },
  });
});

test('the host\'s own errors reject with a text', async () => {
  for (const [command, args] of [['get_statu', {}], ['prepare_plugin', { allowModified: false }],
    ['plugin:process|exit', {}]]) {
    const answer = await invoke(command, args);
    assert.equal(answer.ok, false);
    assert.equal(typeof answer.error, 'string', command);
  }
});

test('a text result resolves with the string', async () => {
  const answer = await invoke('open_logs');
  assert.equal(answer.ok, true);
  assert.equal(answer.value, join(scratch, 'data', 'marketplace', '.brelix-installer', 'logs'));
});

test('events sent before anyone listens are queued for the first listener', async () => {
  const send = (payload) => fetch(`${origin}/__test__/events`, {
    method: 'POST', body: JSON.stringify({ event: 'updater://download', payload }),
  });
  await send({ event: 'Started', data: { contentLength: 10 } });
  await send({ event: 'Progress', data: { chunkLength: 10 } });
  const receiving = page.evaluate(() => new Promise((resolve) => {
    const payloads = [];
    const stop = window.__brelix.listen('updater://download', (payload) => {
      payloads.push(payload);
      if (payloads.length === 3) {
        stop();
        resolve(payloads);
      }
    });
    window.listeningForTest = true;
  }));
  // One more after the listener is there: delivered straight away.
  await page.waitForFunction(() => window.listeningForTest === true);
  await send({ event: 'Finished' });
  const received = await receiving;
  assert.deepEqual(received, [
    { event: 'Started', data: { contentLength: 10 } },
    { event: 'Progress', data: { chunkLength: 10 } },
    { event: 'Finished' },
  ]);
});
