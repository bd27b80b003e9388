// Shared pieces of the page tests: the built page served on the loopback
// interface with the application's content security policy, and Debian's
// Chromium driven by Playwright.
//
// Environment (set by tests/page/CMakeLists.txt):
//   BRELIX_UI_DIR              ui/ of the source tree (its node_modules and sources)
//   BRELIX_PAGE_DIST_DIR       the page build's output
//   BRELIX_PAGE_POLICY_TOOL    prints the policy the shell sends with /index.html
//   BRELIX_PAGE_ARTIFACTS_DIR  where screenshots go
//   BRELIX_MCP_URL, BRELIX_PRIVACY_URL  the build settings the page carries

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, relative, sep } from 'node:path';
import { after, before } from 'node:test';
import { pathToFileURL } from 'node:url';

import { newUserReplies } from './records.mjs';
import { ScriptedBridge } from './scripted-bridge.mjs';

export function setting(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set; run the page tests through ctest`);
  }
  return value;
}

export const uiDir = setting('BRELIX_UI_DIR');
export const distDir = setting('BRELIX_PAGE_DIST_DIR');
export const artifactsDir = setting('BRELIX_PAGE_ARTIFACTS_DIR');
export const mcpUrl = setting('BRELIX_MCP_URL');
export const privacyUrl = setting('BRELIX_PRIVACY_URL');

const requireFromUi = createRequire(join(uiDir, 'package.json'));
const { chromium } = requireFromUi('playwright-core');

// A module of the page's sources, for the tests that check pure functions.
export function importPageModule(name) {
  return import(pathToFileURL(join(uiDir, 'src', name)).href);
}

const MEDIA_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

function builtFiles(directory, files = new Map()) {
  for (const entry of readdirSync(directory, { withFileTypes: true })) {
    const full = join(directory, entry.name);
    if (entry.isDirectory()) {
      builtFiles(full, files);
    } else {
      files.set('/' + relative(distDir, full).split(sep).join('/'), full);
    }
  }
  return files;
}

export function builtPaths() {
  return [...builtFiles(distDir).keys()].sort();
}

export function applicationPolicy() {
  return execFileSync(setting('BRELIX_PAGE_POLICY_TOOL'), ['/index.html'], { encoding: 'utf8' });
}

// Chromium's own request, outside the page.
export const FAVICON = '/favicon.ico';

// Serves exactly the built files, each with the application's policy header.
export async function startPageServer() {
  const files = builtFiles(distDir);
  const policy = applicationPolicy();
  const requests = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    requests.push(path);
    const file = files.get(path);
    response.setHeader('Content-Security-Policy', policy);
    response.setHeader('Cache-Control', 'no-store');
    if (path === FAVICON) {
      // Chromium asks for it on its own; the web view of the application does not.
      response.writeHead(204);
      response.end();
      return;
    }
    if (request.method !== 'GET' || !file) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': MEDIA_TYPES[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    policy,
    requests,
    url: `${origin}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Debian's Chromium with a fresh profile.
export async function startBrowser(options = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'brelix-page-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.BRELIX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 820, height: 720 },
    ...options,
  });
  // A page that never shows what a test waits for fails in seconds, not minutes.
  context.setDefaultTimeout(20_000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens the page at the given width and collects what the page reports. The
// page talks to a scripted bridge answering with `replies` (see
// scripted-bridge.mjs); by default every call is held, so the page stays as it
// starts. `beforeLoad(page)` runs before the page is loaded (a clock, say).
export async function openPage(
  browser,
  server,
  { width = 820, height = 720, replies = {}, clipboardFails = false, beforeLoad = null } = {},
) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  const bridge = await ScriptedBridge.install(page, { replies, clipboardFails });
  if (beforeLoad) await beforeLoad(page);
  const report = { consoleErrors: [], pageErrors: [], requests: [], failedRequests: [], responses: [] };
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      report.consoleErrors.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => report.pageErrors.push(String(error)));
  page.on('request', (request) => report.requests.push(request.url()));
  page.on('requestfailed', (request) => report.failedRequests.push(request.url()));
  page.on('response', (response) => report.responses.push({ url: response.url(), status: response.status() }));
  await page.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(server.url, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  report.policyViolations = () => page.evaluate(() => window.__policyViolations);
  return { page, report, bridge };
}

// Opens the page answering with `replies` (a new user's start by default) and
// waits until the start-up sequence has ended with its silent update checks.
export async function openStartedPage(browser, server, options = {}) {
  const opened = await openPage(browser, server, { ...options, replies: options.replies ?? newUserReplies() });
  await opened.bridge.waitForCall('check_plugin_content_update');
  return opened;
}

export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}

// Serves the built page and starts Chromium for the test file that calls it,
// and stops both after that file's tests; the returned session holds
// { server, browser } once the tests run.
export function browserForFile() {
  const session = {};
  before(async () => {
    session.server = await startPageServer();
    session.browser = await startBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}

// Runs `test` with an opened page ({ page, bridge, report }) and closes the
// page afterwards, pass or fail.
export async function closingAfter(opened, test) {
  try {
    return await test(opened);
  } finally {
    await opened.page.close();
  }
}

// Serves the built page, starts Chromium and opens the page once for the test
// file that calls it, and closes both after that file's tests. `opened`
// receives { server, browser, page, report, bridge } before the tests run.
// With `settle`, late requests (fonts, images) finish first; `pageOptions` go
// to openPage, and `loaded(page)` runs once the page has loaded.
export function openPageForFile(opened, { settle = false, pageOptions = {}, loaded = null } = {}) {
  const session = {};
  before(async () => {
    session.server = await startPageServer();
    session.browser = await startBrowser();
    ({ page: session.page, report: session.report, bridge: session.bridge } = await openPage(
      session.browser,
      session.server,
      pageOptions,
    ));
    if (settle) await session.page.waitForLoadState('networkidle');
    if (loaded) await loaded(session.page);
    opened(session);
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
}
