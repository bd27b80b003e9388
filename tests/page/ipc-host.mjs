// The page against the real backend: tools/ipc_host started on temporary
// directories, the page it serves opened in Chromium with the host's own
// bridge (/__test__/bridge.js) put in before the page's script.
//
// Environment (set by tests/page/CMakeLists.txt):
//   BRELIX_IPC_HOST        the ipc_host executable
//   BRELIX_RESOURCES_DIR   resources/ of the source tree (the shipped bundle)
//   BRELIX_BACKEND_WORLD   page_backend_world (content and update servers)

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { after, before } from 'node:test';

import { describeEnd, ended, stopChild } from '../support/process-end.mjs';
import { readPage } from './readers.mjs';
import { setting } from './support.mjs';

function openerLines(openerLog) {
  try {
    return readFileSync(openerLog, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// A temporary home, application data directory and opener log, with the
// shipped bundle of the source tree as resources.
export function makeWorld() {
  const root = mkdtempSync(join(tmpdir(), 'brelix-page-host-'));
  const home = join(root, 'home');
  const appData = join(root, 'app-data');
  const openerLog = join(root, 'opener.log');
  mkdirSync(home);
  mkdirSync(appData);
  return {
    home,
    appData,
    options: ['--home', home, '--app-data', appData, '--resources', setting('BRELIX_RESOURCES_DIR'), '--opener-log', openerLog],
    codexRoot: () => join(appData, 'marketplace'),
    claudeFolder: () => join(home, 'Brelix'),
    openerLines: () => openerLines(openerLog),
    remove: async () => rmSync(root, { recursive: true, force: true }),
  };
}

// The lines of a child's standard output that hold JSON, one at a time.
function jsonLines(stream) {
  const waiting = [];
  const ready = [];
  createInterface({ input: stream }).on('line', (line) => {
    if (!line.startsWith('{')) return;
    const value = JSON.parse(line);
    if (waiting.length > 0) waiting.shift()(value);
    else ready.push(value);
  });
  return () => (ready.length > 0 ? Promise.resolve(ready.shift()) : new Promise((resolve) => waiting.push(resolve)));
}

// page_backend_world: a shipped bundle of 1.2.0, a content server and an
// update server with their keys. `send` runs one of its commands.
export async function startBackendWorld() {
  const child = spawn(setting('BRELIX_BACKEND_WORLD'), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = [];
  child.stderr.on('data', (chunk) => errors.push(String(chunk)));
  const exited = ended(child);
  const next = jsonLines(child.stdout);
  const description = await Promise.race([
    next(),
    exited.then((end) => {
      throw new Error(`page_backend_world ${describeEnd(end)}: ${errors.join('')}`);
    }),
  ]);
  return {
    ...description,
    codexRoot: () => join(description.appData, 'marketplace'),
    claudeFolder: () => join(description.home, 'Brelix'),
    openerLines: () => openerLines(description.openerLog),
    async send(command) {
      child.stdin.write(`${command}\n`);
      return next();
    },
    // Its input ends, it removes what it made and exits with status 0.
    async remove() {
      child.stdin.end();
      const end = await exited;
      if (end.code !== 0) throw new Error(`page_backend_world ${describeEnd(end)}: ${errors.join('')}`);
    },
  };
}

// Starts ipc_host with the world's options and any further ones; resolves
// once it listens, with its origin and a stop function.
export async function startIpcHost(world, extra = []) {
  const host = spawn(setting('BRELIX_IPC_HOST'), [...world.options, ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  const errors = [];
  host.stderr.on('data', (chunk) => errors.push(String(chunk)));
  const origin = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: host.stdout });
    lines.on('line', (line) => {
      const match = line.match(/^listening on (http:\/\/127\.0\.0\.1:\d+)$/);
      if (match) resolve(match[1]);
    });
    ended(host).then((end) => reject(new Error(`ipc_host ${describeEnd(end)} before listening: ${errors.join('')}`)));
  });
  return {
    origin,
    errors,
    // Throws unless the host answers SIGTERM with its normal exit, status 0.
    stop: () => stopChild(host, { name: 'ipc_host', stderr: () => errors.join('') }),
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

// One world, host and page for a group of tests (a describe block) in the
// browser of `session`; every confirmation is accepted and noted in
// `questions`. `prepare(world)` runs before the host starts.
export function hostForGroup(session, { createWorld = makeWorld, prepare = null } = {}) {
  const group = { questions: [] };
  before(async () => {
    group.world = await createWorld();
    if (prepare) await prepare(group.world);
    group.host = await startIpcHost(group.world);
    Object.assign(group, await openHostPage(session.browser, group.host));
    group.page.on('dialog', (dialog) => {
      group.questions.push(dialog.message());
      void dialog.accept();
    });
  });
  after(async () => {
    try {
      await group.page?.close();
      await group.host?.stop();
    } finally {
      await group.world?.remove();
    }
  });
  // Clicks, waits until the page is idle again, and reads what it shows.
  group.clickAndSettle = async (selector) => {
    await group.page.click(selector);
    await group.idle();
    return readPage(group.page);
  };
  return group;
}
