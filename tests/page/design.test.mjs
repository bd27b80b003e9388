// The design of the page: tokens, component styles, the edge cases of its
// layout, and reduced motion.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { importPageModule, openStartedPage, startBrowser, startPageServer } from './support.mjs';

const { iconSvg } = await importPageModule('icons.js');

const TOKENS = {
  '--bg-canvas': '#fafaf7',
  '--bg-surface': '#ffffff',
  '--bg-subtle': '#f3f2ee',
  '--bg-muted': '#e8e7e1',
  '--bg-inverse': '#1c1b1e',
  '--bg-brand-soft': '#eefad4',
  '--text-primary': '#1c1b1e',
  '--text-secondary': '#555458',
  '--text-tertiary': '#6e6d72',
  '--text-on-inverse': '#ffffff',
  '--text-brand': '#0f7342',
  '--text-link': '#1672c4',
  '--border-subtle': '#e8e7e1',
  '--border-default': '#d6d4cc',
  '--border-focus': '#48a8ef',
  '--action-primary': '#1c1b1e',
  '--action-on-primary': '#ffffff',
  '--action-lime': '#c5f270',
  '--action-tinted': '#def6af',
  '--action-on-tinted': '#0a452a',
  '--action-gray': '#f3f2ee',
  '--status-success': '#138a4f',
  '--status-success-soft': '#eefaf2',
  '--status-warning': '#bb550d',
  '--status-warning-soft': '#fff7ed',
  '--status-danger': '#c0261f',
  '--status-danger-soft': '#fdeeec',
  '--status-info': '#1672c4',
  '--status-info-soft': '#eef7fe',
  '--radius-sm': '8px',
  '--radius-md': '12px',
  '--radius-lg': '16px',
  '--radius-xl': '20px',
  '--radius-2xl': '24px',
  '--radius-full': '999px',
};

let server;
let browser;
let page;

before(async () => {
  server = await startPageServer();
  browser = await startBrowser();
  // After a new user's start-up: the buttons at rest, not busy.
  ({ page } = await openStartedPage(browser, server));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const computed = (selector, properties) =>
  page.evaluate(
    ([target, names]) => {
      const style = getComputedStyle(document.querySelector(target));
      return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name)]));
    },
    [selector, properties],
  );

describe('design tokens', () => {
  it('are the custom properties of the document root', async () => {
    // The minified style sheet may write #ffffff as #fff.
    const expand = (value) => value.replace(/^#([0-9a-f])([0-9a-f])([0-9a-f])$/, '#$1$1$2$2$3$3');
    const values = await computed(':root', Object.keys(TOKENS));
    assert.deepEqual(Object.fromEntries(Object.entries(values).map(([name, value]) => [name, expand(value)])), TOKENS);
  });

  it('set the root font, colours and text rendering', async () => {
    const root = await computed(':root', ['font-family', 'color', 'background-color', 'font-synthesis-weight', 'text-rendering']);
    assert.match(root['font-family'], /^Manrope, ui-sans-serif, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif$/);
    assert.equal(root.color, 'rgb(28, 27, 30)');
    assert.equal(root['background-color'], 'rgb(250, 250, 247)');
    assert.equal(root['font-synthesis-weight'], 'none');
    assert.equal(root['text-rendering'], 'optimizelegibility');
    const mono = await computed(':root', ['--font-mono', '--elevation-1']);
    assert.match(mono['--font-mono'], /^"?JetBrains Mono"?, ui-monospace, SFMono-Regular, Menlo, Consolas, monospace$/);
    assert.equal((mono['--elevation-1'].match(/rgb|#/g) ?? []).length, 2);
  });
});

describe('components', () => {
  it('style the cards, the header tile and the headings', async () => {
    assert.deepEqual(await computed('.product-card', ['border-radius', 'padding-top', 'row-gap', 'background-color']), {
      'border-radius': '24px',
      'padding-top': '24px',
      'row-gap': '20px',
      'background-color': 'rgb(255, 255, 255)',
    });
    assert.deepEqual(await computed('.app-mark', ['width', 'height', 'border-radius']), {
      width: '48px',
      height: '48px',
      'border-radius': '12px',
    });
    assert.deepEqual(await computed('h1', ['font-size', 'line-height', 'font-weight']), {
      'font-size': '22px',
      'line-height': '28px',
      'font-weight': '600',
    });
    assert.deepEqual(await computed('.card-heading .overline', ['font-size', 'text-transform', 'color']), {
      'font-size': '12px',
      'text-transform': 'uppercase',
      color: 'rgb(110, 109, 114)',
    });
    assert.equal((await computed('.overline-brand', ['color'])).color, 'rgb(15, 115, 66)');
  });

  it('style the buttons by kind, and disabled primary buttons as gray', async () => {
    assert.deepEqual(await computed('#prepare', ['height', 'border-radius', 'color', 'background-color']), {
      height: '48px',
      'border-radius': '999px',
      color: 'rgb(255, 255, 255)',
      'background-color': 'rgb(28, 27, 30)',
    });
    assert.deepEqual(await computed('#open-codex', ['color', 'background-color', 'opacity', 'cursor']), {
      color: 'rgb(110, 109, 114)',
      'background-color': 'rgb(243, 242, 238)',
      opacity: '1',
      cursor: 'default',
    });
    assert.deepEqual(await computed('#claude-open', ['height', 'opacity', 'box-shadow']), {
      height: '36px',
      opacity: '0.4',
      'box-shadow': 'rgb(214, 212, 204) 0px 0px 0px 1px inset',
    });
    assert.deepEqual(await computed('#claude-remove', ['height', 'color', 'font-size']), {
      height: '32px',
      color: 'rgb(192, 38, 31)',
      'font-size': '13px',
    });
    assert.deepEqual(await computed('#install-plugin-update', ['color', 'background-color']), {
      color: 'rgb(10, 69, 42)',
      'background-color': 'rgb(222, 246, 175)',
    });
  });

  it('style the steps by state', async () => {
    const number = (id) => computed(`#${id} .step-number`, ['color', 'background-color']);
    assert.deepEqual(await number('claude-step-folder'), {
      color: 'rgb(255, 255, 255)',
      'background-color': 'rgb(28, 27, 30)',
    });
    assert.deepEqual(await number('claude-step-connector'), {
      color: 'rgb(110, 109, 114)',
      'background-color': 'rgb(243, 242, 238)',
    });
    assert.equal((await computed('#claude-step-connector h3', ['color'])).color, 'rgb(85, 84, 88)');
    await page.evaluate(() => {
      document.getElementById('claude-step-folder').dataset.state = 'done';
    });
    assert.deepEqual(await number('claude-step-folder'), {
      color: 'rgb(28, 27, 30)',
      'background-color': 'rgb(197, 242, 112)',
    });
    const glyphs = await page.evaluate(() => {
      const step = document.getElementById('claude-step-folder');
      return [getComputedStyle(step.querySelector('.step-index')).display, getComputedStyle(step.querySelector('.step-number .icon')).display];
    });
    // The check glyph shows (a grid item, so its inline-grid is blockified).
    assert.deepEqual(glyphs, ['none', 'grid']);
    assert.equal((await computed('#claude-step-folder', ['background-color']))['background-color'], 'rgb(243, 242, 238)');
    await page.evaluate(() => {
      document.getElementById('claude-step-folder').dataset.state = 'current';
    });
  });

  it('colour the status summary by its data-status', async () => {
    const backgrounds = await page.evaluate(() => {
      const summary = document.querySelector('.status-summary');
      const result = {};
      for (const status of ['idle', 'loading', 'success', 'warning', 'error']) {
        summary.dataset.status = status;
        result[status] = getComputedStyle(summary).backgroundColor;
      }
      summary.dataset.status = 'loading';
      return result;
    });
    assert.deepEqual(backgrounds, {
      idle: 'rgb(243, 242, 238)',
      loading: 'rgb(243, 242, 238)',
      success: 'rgb(238, 250, 242)',
      warning: 'rgb(255, 247, 237)',
      error: 'rgb(253, 238, 236)',
    });
  });

  it('draw the idle status as an 8-pixel dot', async () => {
    const dot = await page.evaluate(() => {
      const icon = document.getElementById('claude-icon');
      icon.className = 'icon status-icon is-idle';
      const style = getComputedStyle(icon, '::before');
      const result = { width: style.width, height: style.height, color: style.backgroundColor, radius: style.borderRadius };
      icon.className = 'icon status-icon is-loading';
      return result;
    });
    assert.deepEqual(dot, { width: '8px', height: '8px', color: 'rgb(110, 109, 114)', radius: '50%' });
  });
});

describe('design edge cases', () => {
  it('keeps elements with the hidden attribute invisible whatever their class', async () => {
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll('[hidden]')]
        .filter((element) => getComputedStyle(element).display !== 'none')
        .map((element) => element.id || element.className),
    );
    assert.deepEqual(shown, []);
    // The eleven of the markup less the Claude folder row, shown by the start-up.
    const count = await page.evaluate(() => document.querySelectorAll('[hidden]').length);
    assert.equal(count, 10);
  });

  it('wraps a long folder path and MCP address inside their boxes', async () => {
    const result = await page.evaluate(() => {
      const card = document.querySelector('[aria-labelledby="claude-heading"]');
      const before = card.getBoundingClientRect().width;
      document.getElementById('claude-folder').hidden = false;
      const path = document.getElementById('claude-folder-path');
      const address = document.getElementById('claude-mcp-url');
      const original = address.textContent;
      path.textContent = '/Users/' + 'very-long-folder-name'.repeat(12) + '/Brelix';
      address.textContent = 'https://brelix.example/' + 'x'.repeat(300);
      const after = card.getBoundingClientRect().width;
      const fits = (element) => element.scrollWidth <= element.clientWidth && element.getBoundingClientRect().height > 20;
      const result = { before, after, path: fits(path), address: fits(address), scroll: document.documentElement.scrollWidth <= document.documentElement.clientWidth };
      path.textContent = '';
      address.textContent = original;
      document.getElementById('claude-folder').hidden = true;
      return result;
    });
    assert.equal(result.after, result.before);
    assert.ok(result.path && result.address && result.scroll, JSON.stringify(result));
  });

  it('scrolls a long details list inside its 145-pixel box', async () => {
    const box = await page.evaluate(() => {
      const details = document.getElementById('details');
      details.hidden = false;
      details.innerHTML = '<b>Подробности</b><ul>' + '<li><code>skills/a.md</code> — изменён</li>'.repeat(30) + '</ul>';
      const result = { height: details.getBoundingClientRect().height, scrolls: details.scrollHeight > details.clientHeight, overflow: getComputedStyle(details).overflowY };
      details.hidden = true;
      details.textContent = '';
      return result;
    });
    assert.deepEqual(box, { height: 145, scrolls: true, overflow: 'auto' });
  });

  it('ends a long tools caption with an ellipsis on one line', async () => {
    const caption = await page.evaluate(() => {
      const small = document.getElementById('update-caption');
      const original = small.textContent;
      small.textContent = 'Приложение 1.5.0 · плагин 2.14.3-beta.7 и ещё очень длинный хвост';
      const style = getComputedStyle(small);
      const result = {
        height: small.getBoundingClientRect().height,
        cut: small.scrollWidth > small.clientWidth,
        textOverflow: style.textOverflow,
        whiteSpace: style.whiteSpace,
        inside: small.getBoundingClientRect().right <= document.getElementById('update').getBoundingClientRect().right,
      };
      small.textContent = original;
      return result;
    });
    assert.deepEqual(caption, { height: 18, cut: true, textOverflow: 'ellipsis', whiteSpace: 'nowrap', inside: true });
  });

  it('shows a keyboard focus ring on buttons and links', async () => {
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { tag: document.activeElement.localName, outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`, offset: style.outlineOffset };
    });
    assert.deepEqual(ring, { tag: 'button', outline: 'solid 2px rgb(72, 168, 239)', offset: '2px' });
  });

  it('lets Tab reach a long details list, ringed like a button, and the keys scroll it', async () => {
    await page.evaluate(() => {
      const details = document.getElementById('details');
      details.hidden = false;
      details.innerHTML = '<b>Подробности</b><ul>' + '<li><code>skills/a.md</code> — изменён</li>'.repeat(30) + '</ul>';
    });
    try {
      // Tab goes on from where the pointer last pressed: the heading above the card.
      await page.click('h1');
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { id: document.activeElement.id, outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`, offset: style.outlineOffset };
      });
      assert.deepEqual(focused, { id: 'details', outline: 'solid 2px rgb(72, 168, 239)', offset: '2px' });
      await page.keyboard.press('PageDown');
      await page.waitForFunction(() => document.getElementById('details').scrollTop > 0);
    } finally {
      await page.evaluate(() => {
        const details = document.getElementById('details');
        details.blur();
        details.hidden = true;
        details.textContent = '';
      });
    }
  });
});

describe('motion', () => {
  async function animations() {
    return page.evaluate((loader) => {
      const status = document.getElementById('status-icon');
      const restingClass = status.className;
      status.className = 'icon status-icon is-loading';
      status.innerHTML = loader;
      const panel = document.getElementById('update-panel');
      const pluginPanel = document.getElementById('plugin-update-panel');
      panel.hidden = false;
      pluginPanel.hidden = false;
      panel.classList.add('is-downloading');
      pluginPanel.classList.add('is-downloading');
      const describe = (element) => {
        const style = getComputedStyle(element);
        return `${style.animationName} ${style.animationDuration} ${style.animationTimingFunction} ${style.animationIterationCount}`;
      };
      const result = {
        loading: describe(status.querySelector('svg')),
        app: describe(panel.querySelector('.update-icon svg')),
        plugin: describe(pluginPanel.querySelector('.update-icon svg')),
      };
      panel.classList.remove('is-downloading');
      pluginPanel.classList.remove('is-downloading');
      panel.hidden = true;
      pluginPanel.hidden = true;
      status.className = restingClass;
      status.textContent = '';
      return result;
    }, iconSvg('loader-circle'));
  }

  it('turns the loading icon once a second and the downloading panel icons every 1.4 s', async () => {
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await animations(), {
      loading: 'turn 1s linear infinite',
      app: 'turn 1.4s linear infinite',
      plugin: 'turn 1.4s linear infinite',
    });
  });

  // The first and last column of the bar's dark stretch, read from a
  // screenshot of the bar (decoded by the page itself), or null.
  async function darkStretch(png) {
    return page.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const row = context.getImageData(0, Math.floor(image.height / 2), image.width, 1).data;
      const dark = [];
      for (let x = 0; x < image.width; x += 1) if (row[x * 4] < 100) dark.push(x);
      return dark.length > 0 ? [dark[0], dark.at(-1)] : null;
    }, png.toString('base64'));
  }

  // Shows the plugin panel's bar without a value, runs `look`, and hides it again.
  async function withIndeterminateBar(look) {
    await page.evaluate(() => {
      document.getElementById('plugin-update-panel').hidden = false;
      const bar = document.getElementById('plugin-update-progress');
      bar.hidden = false;
      bar.removeAttribute('value');
    });
    try {
      return await look(page.locator('#plugin-update-progress'));
    } finally {
      await page.evaluate(() => {
        document.getElementById('plugin-update-panel').hidden = true;
        document.getElementById('plugin-update-progress').hidden = true;
      });
    }
  }

  it('slides a stretch of bar across an indeterminate progress bar', async () => {
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    // The running animation, held at three moments of its cycle in turn.
    const stretches = await withIndeterminateBar(async (bar) => {
      const seen = [];
      for (const progress of [0.35, 0.5, 0.65]) {
        await bar.evaluate((element, at) => {
          const [slide] = element.getAnimations();
          slide.pause();
          slide.currentTime = at * slide.effect.getTiming().duration;
        }, progress);
        seen.push(await darkStretch(await bar.screenshot({ animations: 'allow' })));
      }
      const timing = await bar.evaluate((element) => {
        const [slide] = element.getAnimations();
        slide.play();
        return { name: slide.animationName, iterations: slide.effect.getTiming().iterations };
      });
      assert.deepEqual(timing, { name: 'progress-slide', iterations: Infinity });
      return seen;
    });
    assert.ok(stretches.every((stretch) => stretch !== null), JSON.stringify(stretches));
    // Left to right: each moment finds the stretch further along the track.
    const starts = stretches.map(([start]) => start);
    assert.ok(starts[0] < starts[1] && starts[1] < starts[2], JSON.stringify(stretches));
  });

  it('shows a still stretch on an indeterminate bar under reduced motion', async () => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const [first, second, animation] = await withIndeterminateBar(async (bar) => [
      await darkStretch(await bar.screenshot({ animations: 'allow' })),
      await page.waitForTimeout(400).then(async () => darkStretch(await bar.screenshot({ animations: 'allow' }))),
      await bar.evaluate((element) => getComputedStyle(element).animationName),
    ]);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(animation, 'none');
    assert.ok(first !== null && first[0] <= 1 && first[1] > 100, JSON.stringify(first));
    assert.deepEqual(second, first);
  });

  it('turns nothing when the user prefers reduced motion', async () => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const stillness = await animations();
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(Object.values(stillness).map((value) => value.split(' ')[0]), ['none', 'none', 'none']);
  });
});
