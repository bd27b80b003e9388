// The page against the real backend: tools/ipc_host started on temporary
// directories, the page it serves opened in Chromium with the host's own
// bridge (/__test__/bridge.js) put in before the page's script.
//
// Environment (set by tests/page/CMakeLists.txt):
//   BRELIX_IPC_HOST        the ipc_host executable
//   BRELIX_RESOURCES_DIR   resources/ of the source tree (the shipped bundle)

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { setting } from './support.mjs';

// A temporary home, application data directory and opener log.
export function makeWorld() {
  const root = mkdtempSync(join(tmpdir(), 'brelix-page-host-'));
  const world = {
    root,
    home: join(root, 'home'),
    appData: join(root, 'app-data'),
    openerLog: join(root, 'opener.log'),
    codexRoot: () => join(world.appData, 'marketplace'),
    claudeFolder: () => join(world.home, 'Brelix'),
    openerLines() {
      try {
        return readFileSync(world.openerLog, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
  mkdirSync(world.home);
  mkdirSync(world.appData);
  return world;
}

// Starts ipc_host for the world with any further options; resolves once it
// listens, with its origin and a stop function.
export async function startIpcHost(world, { resources = setting('BRELIX_RESOURCES_DIR'), extra = [] } = {}) {
  const host = spawn(
    setting('BRELIX_IPC_HOST'),
    ['--home', world.home, '--app-data', world.appData, '--resources', resources, '--opener-log', world.openerLog, ...extra],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const errors = [];
  host.stderr.on('data', (chunk) => errors.push(String(chunk)));
  const exited = new Promise((resolve) => host.once('exit', resolve));
  const origin = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: host.stdout });
    lines.on('line', (line) => {
      const match = line.match(/^listening on (http:\/\/127\.0\.0\.1:\d+)$/);
      if (match) resolve(match[1]);
    });
    exited.then((code) => reject(new Error(`ipc_host ended (${code}) before listening: ${errors.join('')}`)));
  });
  return {
    origin,
    errors,
    async stop() {
      host.kill('SIGTERM');
      await exited;
    },
  };
}

// Runs in the page after the host's bridge: notes every call and whether it
// has settled, so that tests can wait for the page to be idle.
function traceBridgeCalls() {
  const { invoke, listen } = window.__brelix;
  const calls = [];
  window.__hostCalls = calls;
  window.__brelix = Object.freeze({
    listen,
    invoke(command, args) {
      const call = { command, args, settled: false };
      calls.push(call);
      const settle = () => {
        call.settled = true;
      };
      const pending = invoke(command, args);
      pending.then(settle, settle);
      return pending;
    },
  });
}

// Opens the host's page in a new tab of the browser and waits for its
// start-up to end (the silent update checks answered).
export async function openHostPage(browser, host, { width = 820, height = 720 } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  const bridge = await (await fetch(`${host.origin}/__test__/bridge.js`)).text();
  await page.addInitScript({ content: bridge });
  await page.addInitScript(traceBridgeCalls);
  await page.goto(`${host.origin}/`, { waitUntil: 'load' });
  const opened = { page, pageErrors, idle: () => waitForIdle(page), commands: () => page.evaluate(() => window.__hostCalls.map((call) => call.command)) };
  await page.waitForFunction(() => window.__hostCalls.some((call) => call.command === 'check_plugin_content_update'), null, { timeout: 30_000 });
  await opened.idle();
  return opened;
}

// Waits until every call of the page has been answered and no operation runs.
export function waitForIdle(page) {
  return page.waitForFunction(
    () => window.__hostCalls.every((call) => call.settled) && !document.getElementById('verify').disabled,
    null,
    { timeout: 30_000, polling: 50 },
  );
}
