// Layout at the three window widths (820, 700, 500) against the page's
// breakpoints, with screenshots saved as test artifacts: the page as it starts,
// and with every panel, notice and list shown.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { artifactPath, browserForFile, openPage } from './support.mjs';

const session = browserForFile();

// Shows everything that starts hidden, with sample content, as the later rendering will.
async function revealAll(page) {
  await page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    for (const element of document.querySelectorAll('[hidden]')) {
      element.hidden = false;
    }
    byId('version').textContent = 'v1.5.0';
    byId('update-title').textContent = 'Вышла новая версия 1.6.0';
    byId('update-progress').max = 100;
    byId('update-progress').value = 40;
    byId('plugin-update-progress').removeAttribute('value');
    byId('notice').className = 'notice notice-success';
    byId('notice').textContent = 'Проверка завершена. Контрольные суммы файлов сверены.';
    byId('details').innerHTML =
      '<b>Подробности</b><ul>' +
      ['skills/brelix/SKILL.md — изменён', '.codex-plugin/plugin.json — отсутствует', 'notes.txt — неизвестный файл сохранён']
        .map((item) => `<li><code>${item.split(' — ')[0]}</code> — ${item.split(' — ')[1]}</li>`)
        .join('') +
      '</ul>';
    byId('claude-folder-path').textContent = '/Users/anna/Brelix';
    byId('claude-notice').className = 'notice notice-warning';
    byId('claude-notice').textContent = 'Папка Brelix не обновлена автоматически.';
  });
}

async function measure(page) {
  return page.evaluate(() => {
    const rect = (element) => {
      const box = element.getBoundingClientRect();
      return { left: box.left, right: box.right, top: box.top, bottom: box.bottom, width: box.width, height: box.height };
    };
    const byId = (id) => document.getElementById(id);
    const style = (element) => getComputedStyle(element);
    const codexCard = document.querySelector('[aria-labelledby="codex-heading"]');
    return {
      clientWidth: document.documentElement.clientWidth,
      scrollWidth: document.documentElement.scrollWidth,
      bodyMinWidth: style(document.body).minWidth,
      shell: rect(document.querySelector('.shell')),
      shellPaddingTop: style(document.querySelector('.shell')).paddingTop,
      brandColumns: style(document.querySelector('.brand')).gridTemplateColumns.split(' ').length,
      version: { display: style(byId('version')).display, rect: rect(byId('version')) },
      title: rect(document.querySelector('.brand-title')),
      cardPadding: style(codexCard).paddingLeft,
      productIcon: style(codexCard.querySelector('.product-icon')).display,
      headingColumns: style(codexCard.querySelector('.card-heading')).gridTemplateColumns.split(' ').length,
      stepPadding: style(byId('claude-step-folder')).paddingLeft,
      stepGap: style(byId('claude-step-folder')).columnGap,
      panels: ['update-panel', 'plugin-update-panel', 'codex-update-panel'].map((id) => {
        const panel = byId(id);
        const copy = panel.querySelector('.update-copy, .codex-update-copy');
        const icon = panel.querySelector(':scope > .update-icon');
        const button = panel.querySelector(':scope > .button');
        return {
          id,
          columns: style(panel).gridTemplateColumns.split(' ').length,
          icon: icon ? style(icon).display : null,
          copy: rect(copy),
          button: rect(button),
          innerWidth: panel.clientWidth - parseFloat(style(panel).paddingLeft) - parseFloat(style(panel).paddingRight),
        };
      }),
      tools: [...document.querySelectorAll('.tool-button')].map(rect),
      prepare: rect(byId('prepare')),
      openCodex: rect(byId('open-codex')),
      repair: rect(byId('repair')),
    };
  });
}

const WIDTHS = [820, 700, 500];

for (const width of WIDTHS) {
  describe(`at ${width} pixels`, () => {
    let page;
    let start;
    let full;

    before(async () => {
      ({ page } = await openPage(session.browser, session.server, { width, height: 720 }));
      start = await measure(page);
      await page.screenshot({ path: artifactPath(`page-${width}.png`), fullPage: true });
      await revealAll(page);
      full = await measure(page);
      await page.screenshot({ path: artifactPath(`page-${width}-all-panels.png`), fullPage: true });
    });

    after(async () => {
      await page?.close();
    });

    it('fits the window without horizontal scrolling', () => {
      assert.equal(start.scrollWidth, start.clientWidth);
      assert.equal(full.scrollWidth, full.clientWidth);
    });

    it('sizes and centres the shell', () => {
      const margin = width > 720 ? 40 : 28;
      assert.equal(start.shell.width, Math.min(780, start.clientWidth - margin));
      assert.ok(Math.abs(start.shell.left - (start.clientWidth - start.shell.right)) <= 1);
      assert.equal(start.shellPaddingTop, width > 720 ? '24px' : '18px');
      assert.equal(start.bodyMinWidth, width > 720 ? '620px' : '0px');
    });

    it('takes no room for the empty version pill', () => {
      assert.equal(start.version.display, 'none');
      assert.equal(start.version.rect.width, 0);
    });

    it('lays out the header', () => {
      if (width > 520) {
        assert.equal(full.brandColumns, 3);
        assert.notEqual(full.version.display, 'none');
        assert.ok(full.version.rect.left >= full.title.right);
      } else {
        assert.equal(full.brandColumns, 2);
        assert.equal(full.version.display, 'none');
      }
    });

    it('lays out the panels', () => {
      for (const panel of full.panels) {
        if (width > 720) {
          // Icon (except the one-step panel), copy and button side by side.
          assert.equal(panel.columns, panel.id === 'codex-update-panel' ? 2 : 3, panel.id);
          assert.ok(panel.button.left >= panel.copy.right, panel.id);
          if (panel.icon !== null) assert.notEqual(panel.icon, 'none', panel.id);
        } else {
          // One column: the button under the text, full width, no icon.
          assert.equal(panel.columns, 1, panel.id);
          assert.ok(panel.button.top >= panel.copy.bottom, panel.id);
          assert.ok(Math.abs(panel.button.width - panel.innerWidth) < 0.5, panel.id);
          if (panel.icon !== null) assert.equal(panel.icon, 'none', panel.id);
        }
      }
    });

    it('lays out the tools in four columns, or two rows of two', () => {
      const [a, b, c, d] = start.tools;
      if (width > 720) {
        assert.ok([b, c, d].every((tool) => tool.top === a.top));
        assert.ok(a.right < b.left && b.right < c.left && c.right < d.left);
      } else {
        assert.equal(a.top, b.top);
        assert.equal(c.top, d.top);
        assert.ok(c.top >= a.bottom);
        assert.equal(a.left, c.left);
      }
      assert.ok(Math.abs(a.width - d.width) < 0.5);
    });

    it('lays out the cards and the steps', () => {
      if (width > 520) {
        assert.equal(start.cardPadding, '24px');
        assert.equal(start.productIcon, 'grid');
        assert.equal(start.headingColumns, 2);
        assert.equal(start.stepPadding, '16px');
        assert.equal(start.stepGap, '14px');
      } else {
        assert.equal(start.cardPadding, '20px');
        assert.equal(start.productIcon, 'none');
        assert.equal(start.headingColumns, 1);
        assert.equal(start.stepPadding, '14px');
        assert.equal(start.stepGap, '10px');
      }
    });

    it('lets the primary actions wrap as a row with 10-pixel gaps', () => {
      // The two buttons of the start share a row at every width.
      assert.equal(start.openCodex.top, start.prepare.top);
      assert.equal(start.openCodex.left - start.prepare.right, 10);
      // With the repair button too, the row holds all three down to 700 pixels;
      // at 500 the third wraps under the first.
      if (width > 520) {
        assert.equal(full.repair.top, full.prepare.top);
        assert.equal(full.repair.left - full.openCodex.right, 10);
      } else {
        assert.equal(full.repair.top - full.prepare.bottom, 10);
        assert.equal(full.repair.left, full.prepare.left);
      }
    });
  });
}
