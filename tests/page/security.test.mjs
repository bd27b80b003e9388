// The page under the application's content security policy: it loads without
// console errors or policy violations, and nothing it requests leaves the
// loopback origin that serves it.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { FAVICON, builtPaths, openPage, openPageForFile, uiDir } from './support.mjs';

let server;
let browser;
let page;
let report;
openPageForFile((opened) => ({ server, browser, page, report } = opened), { settle: true });

describe('content security policy', () => {
  it('is the policy of config/content-security-policy.txt with the script hash in script-src', () => {
    const base = readFileSync(join(uiDir, '../config/content-security-policy.txt'), 'utf8').replace(/\r?\n$/, '');
    assert.match(
      base,
      /^default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' https:\/\/[^/;\s]+$/,
    );
    const withHash = server.policy.replace(/ 'sha256-[A-Za-z0-9+/]{43}='/, '');
    assert.equal(withHash, base);
    assert.match(server.policy, /; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; /);
  });

  it('comes with the document', async () => {
    const response = await page.request.get(server.url);
    assert.equal(response.headers()['content-security-policy'], server.policy);
  });

  it('is not violated, and the console stays free of errors', async () => {
    assert.deepEqual(await report.policyViolations(), []);
    assert.deepEqual(report.consoleErrors, []);
    assert.deepEqual(report.pageErrors, []);
    assert.deepEqual(report.failedRequests, []);
  });

  it('blocks what the page must not load', async () => {
    // The policy is in force: an inline script and a foreign image are refused.
    const { page: probe } = await openPage(browser, server);
    const refused = await probe.evaluate(async () => {
      const before = window.__policyViolations.length;
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
      const image = document.createElement('img');
      image.src = 'https://images.invalid/mark.png';
      document.body.append(image);
      for (let waited = 0; waited < 3000 && window.__policyViolations.length < before + 2; waited += 50) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      image.remove();
      script.remove();
      return { ran: window.__inlineRan === true, violations: window.__policyViolations.slice(before) };
    });
    await probe.close();
    assert.equal(refused.ran, false);
    assert.deepEqual(refused.violations.map((v) => v.split(' ')[0]).sort(), ['img-src', 'script-src-elem']);
  });
});

describe('requests', () => {
  it('stay on the loopback origin that serves the page', () => {
    const foreign = report.requests.filter((url) => new URL(url).origin !== server.origin && !url.startsWith('data:'));
    assert.deepEqual(foreign, []);
  });

  it('load the document, the script, the style sheet, the Codex mark and the fonts, all found', () => {
    const loaded = new Set(report.responses.filter((r) => r.status === 200).map((r) => new URL(r.url).pathname));
    for (const path of builtPaths()) {
      assert.ok(loaded.has(path), `${path} was not loaded`);
    }
    assert.deepEqual(report.responses.filter((r) => r.status !== 200), []);
    const pagePaths = server.requests.filter((path) => path !== FAVICON);
    assert.ok(pagePaths.every((path) => builtPaths().includes(path)), pagePaths.join(', '));
  });

  it('are not made for the footer link, which opens outside the page', async () => {
    const link = await page.locator('footer a');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('href'), /^https:\/\/[^/]+\/privacy$/);
    assert.equal(page.url(), server.url);
  });
});
