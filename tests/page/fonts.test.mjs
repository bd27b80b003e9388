// The four WOFF2 fonts: both families load for Cyrillic and
// Latin text from the page's own assets, before the page writes its markup.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { ScriptedBridge } from './scripted-bridge.mjs';
import { importPageModule, openPageForFile } from './support.mjs';

const { FONT_WAIT_MS } = await importPageModule('fonts.js');

let server;
let browser;
let page;
let report;
openPageForFile((opened) => ({ server, browser, page, report } = opened));

// Opens the page anew with every bridge call held and the page's clock
// stopped, so that the wait for the fonts can only end when they have loaded
// or when the test moves the clock. `prepare(page)` runs before the page
// loads, `whileWaiting(page)` once the markup is being held back. Returns the
// faces' load states at the moment the markup appeared.
async function fontStatesAtMarkup({ prepare = async () => {}, whileWaiting = async () => {} } = {}) {
  const fresh = await browser.context.newPage();
  try {
    await ScriptedBridge.install(fresh);
    await fresh.clock.install({ time: 0 });
    await fresh.clock.pauseAt(3_600_000);
    await fresh.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.getElementById('app')?.firstElementChild) {
          window.__fontStatesAtMarkup = [...document.fonts].map((face) => face.status);
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await prepare(fresh);
    await fresh.goto(server.url, { waitUntil: 'commit' });
    await whileWaiting(fresh);
    return (await fresh.waitForFunction(() => window.__fontStatesAtMarkup)).jsonValue();
  } finally {
    await fresh.close();
  }
}

const CYRILLIC = 'U+301, U+400-45F, U+490-491, U+4B0-4B1, U+2116';
const LATIN =
  'U+0-FF, U+131, U+152-153, U+2BB-2BC, U+2C6, U+2DA, U+2DC, U+304, U+308, U+329, U+2000-206F, U+20AC, ' +
  'U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD';

describe('fonts', () => {
  it('declares each family twice, once per subset, with swap display and normal style', async () => {
    const faces = await page.evaluate(() =>
      [...document.fonts].map((face) => ({
        family: face.family.replace(/"/g, ''),
        weight: face.weight,
        style: face.style,
        display: face.display,
        unicodeRange: face.unicodeRange,
      })),
    );
    assert.deepEqual(faces, [
      { family: 'Manrope', weight: '200 800', style: 'normal', display: 'swap', unicodeRange: CYRILLIC },
      { family: 'Manrope', weight: '200 800', style: 'normal', display: 'swap', unicodeRange: LATIN },
      { family: 'JetBrains Mono', weight: '100 800', style: 'normal', display: 'swap', unicodeRange: CYRILLIC },
      { family: 'JetBrains Mono', weight: '100 800', style: 'normal', display: 'swap', unicodeRange: LATIN },
    ]);
  });

  it('are loaded for Cyrillic and Latin text', async () => {
    await page.evaluate(() => document.fonts.ready);
    const state = await page.evaluate(async () => {
      // Without blanks, which belong to the Latin range.
      const samples = { cyrillic: 'Установка', latin: 'Brelix' };
      const result = {};
      for (const family of ['Manrope', '"JetBrains Mono"']) {
        for (const [script, text] of Object.entries(samples)) {
          result[`${family} ${script}`] = {
            check: document.fonts.check(`500 16px ${family}`, text),
            faces: (await document.fonts.load(`500 16px ${family}`, text)).map((face) => face.status),
          };
        }
      }
      result.statuses = [...document.fonts].map((face) => face.status);
      return result;
    });
    for (const key of ['Manrope cyrillic', 'Manrope latin', '"JetBrains Mono" cyrillic', '"JetBrains Mono" latin']) {
      assert.deepEqual(state[key], { check: true, faces: ['loaded'] }, key);
    }
    assert.deepEqual(state.statuses, ['loaded', 'loaded', 'loaded', 'loaded']);
  });

  it('come from the page\'s WOFF2 assets', () => {
    const fonts = report.responses
      .filter((response) => response.url.endsWith('.woff2'))
      .map((response) => [new URL(response.url).pathname.replace(/-[A-Za-z0-9_-]{8}\.woff2$/, ''), response.status]);
    assert.deepEqual(fonts.sort(), [
      ['/assets/jetbrains-mono-cyrillic-wght-normal', 200],
      ['/assets/jetbrains-mono-latin-wght-normal', 200],
      ['/assets/manrope-cyrillic-wght-normal', 200],
      ['/assets/manrope-latin-wght-normal', 200],
    ]);
  });

  it('are used by the text: Manrope for text, JetBrains Mono for overlines, version and code', async () => {
    const families = await page.evaluate(() => {
      const family = (selector) => getComputedStyle(document.querySelector(selector)).fontFamily;
      return {
        heading: family('h1'),
        button: family('#prepare'),
        overline: family('.overline'),
        version: family('#version'),
        code: family('#claude-mcp-url'),
      };
    });
    assert.match(families.heading, /^Manrope, /);
    assert.match(families.button, /^Manrope, /);
    for (const key of ['overline', 'version', 'code']) {
      assert.match(families[key], /^"JetBrains Mono", /, key);
    }
  });

  it('are all loaded when the page writes its markup, so its first frame is drawn in them', async () => {
    assert.deepEqual(await fontStatesAtMarkup(), ['loaded', 'loaded', 'loaded', 'loaded']);
  });

  it(`that never arrive hold the markup back for ${FONT_WAIT_MS} ms and no longer`, async () => {
    let requested = 0;
    let allRequested;
    const requestedAll = new Promise((resolve) => (allRequested = resolve));
    const states = await fontStatesAtMarkup({
      // Never answered: the fonts stay loading.
      prepare: (fresh) =>
        fresh.route('**/*.woff2', () => {
          requested += 1;
          if (requested === 4) allRequested();
        }),
      // The page asks for the fonts and starts its wait in one step.
      whileWaiting: async (fresh) => {
        await requestedAll;
        await fresh.clock.runFor(FONT_WAIT_MS - 1);
        assert.equal(await fresh.evaluate(() => document.getElementById('app').childElementCount), 0);
        await fresh.clock.runFor(1);
      },
    });
    assert.deepEqual(states, ['loading', 'loading', 'loading', 'loading']);
  });
});
