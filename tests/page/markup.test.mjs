// The document and the page markup, element by element, with the
// initial attributes and texts; the icons and the brand marks.

import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { importPageModule, mcpUrl, openPageForFile, privacyUrl } from './support.mjs';

const { iconSvg, iconNames } = await importPageModule('icons.js');

const APP_MARK = /^data:image\/svg\+xml,/;
const CODEX_MARK = /^\/assets\/brand-codex-[A-Za-z0-9_-]{8}\.svg$/;
const CLAUDE_MARK = /^data:image\/svg\+xml,/;
const HIDDEN = { hidden: '' };
const ARIA_HIDDEN = { 'aria-hidden': 'true' };
const LIVE = { 'aria-live': 'polite' };

// The whole tree inside `app`, in document order: [depth, tag, attributes, own text].
// An `svg` row names the icon whose markup must stand there.
const MARKUP = [
  [0, 'main', { class: 'shell' }],
  // 1. Header.
  [1, 'header', { class: 'brand' }],
  [2, 'div', { class: 'app-mark', ...ARIA_HIDDEN }],
  [3, 'img', { src: APP_MARK, width: '37', height: '34', alt: '' }],
  [2, 'div', { class: 'brand-title' }],
  [3, 'div', { class: 'overline overline-brand' }, 'Официальное приложение Brelix'],
  [3, 'h1', {}, 'Brelix Plugin Tomsu'],
  [2, 'div', { id: 'version', class: 'version' }, ''],
  // 2. Application update panel.
  [1, 'section', { id: 'update-panel', class: 'update-panel', ...LIVE, ...HIDDEN }],
  [2, 'span', { class: 'icon update-icon', ...ARIA_HIDDEN }],
  [3, 'svg', 'refresh-cw'],
  [2, 'div', { class: 'update-copy' }],
  [3, 'h2', { id: 'update-title' }, 'Вышла новая версия Brelix Plugin Tomsu'],
  [3, 'p', { id: 'update-message' }, 'Установите обновление, чтобы получить последние улучшения. Ваши настройки сохранятся.'],
  [3, 'progress', { id: 'update-progress', class: 'update-progress', ...HIDDEN }],
  [2, 'button', { id: 'install-update', class: 'button button-m button-primary' }, 'Обновить приложение'],
  // 3. Codex card.
  [1, 'section', { class: 'product-card', 'aria-labelledby': 'codex-heading', ...LIVE }],
  [2, 'div', { class: 'card-heading' }],
  [3, 'div', { class: 'product-icon', ...ARIA_HIDDEN }],
  [4, 'img', { src: CODEX_MARK, width: '24', height: '24', alt: '' }],
  [3, 'div', { class: 'card-heading-copy' }],
  [4, 'div', { class: 'overline' }, 'Codex'],
  [4, 'h2', { id: 'codex-heading' }, 'Установка плагина в Codex'],
  [4, 'p', {}, 'Установите Brelix без терминала, затем подтвердите установку в Codex.'],
  [2, 'div', { class: 'status-summary', 'data-status': 'loading' }],
  [3, 'span', { id: 'status-icon', class: 'icon status-icon is-loading', ...ARIA_HIDDEN }, ''],
  [3, 'div', { class: 'status-copy' }],
  [4, 'h3', { id: 'status-title' }, 'Проверяем установку…'],
  [4, 'p', { id: 'status-message' }, 'Это займёт несколько секунд.'],
  [2, 'section', { id: 'plugin-update-panel', class: 'plugin-update-panel', ...LIVE, ...HIDDEN }],
  [3, 'span', { id: 'plugin-update-icon', class: 'icon update-icon', ...ARIA_HIDDEN }],
  [4, 'svg', 'download'],
  [3, 'div', { class: 'update-copy' }],
  [4, 'h3', { id: 'plugin-update-title' }, 'Доступна новая версия плагина'],
  [4, 'p', { id: 'plugin-update-message' }, 'Обновление займёт несколько секунд.'],
  [4, 'progress', { id: 'plugin-update-progress', class: 'update-progress', ...HIDDEN }],
  [3, 'button', { id: 'install-plugin-update', class: 'button button-m button-tinted' }, 'Обновить плагин'],
  [2, 'section', { id: 'codex-update-panel', class: 'codex-update-panel', ...LIVE, ...HIDDEN }],
  [3, 'div', { class: 'codex-update-copy' }],
  [4, 'div', { class: 'overline' }, 'Остался один шаг'],
  [4, 'h3', { id: 'codex-update-title' }, 'Новая версия плагина готова'],
  [4, 'p', { id: 'codex-update-message' }, 'Подтвердите обновление в Codex, затем начните новый чат.'],
  [3, 'button', { id: 'finish-update', class: 'button button-m button-primary' }, 'Открыть Codex'],
  [2, 'div', { id: 'notice', class: 'notice', ...HIDDEN }, ''],
  [2, 'div', { id: 'details', class: 'details', tabindex: '0', role: 'region', 'aria-label': 'Подробности', ...HIDDEN }, ''],
  [2, 'div', { class: 'primary-actions' }],
  [3, 'button', { id: 'prepare', class: 'button button-primary' }, 'Начать установку'],
  [3, 'button', { id: 'open-codex', class: 'button button-primary', disabled: '' }, 'Продолжить в Codex'],
  [4, 'span', { class: 'icon', ...ARIA_HIDDEN }],
  [5, 'svg', 'arrow-right'],
  [3, 'button', { id: 'repair', class: 'button button-gray', ...HIDDEN }, 'Восстановить'],
  // 4. Claude card.
  [1, 'section', { class: 'product-card', 'aria-labelledby': 'claude-heading', ...LIVE }],
  [2, 'div', { class: 'card-heading' }],
  [3, 'div', { class: 'product-icon', ...ARIA_HIDDEN }],
  [4, 'img', { src: CLAUDE_MARK, width: '24', height: '24', alt: '' }],
  [3, 'div', { class: 'card-heading-copy' }],
  [4, 'div', { class: 'overline' }, 'Claude Desktop · Cowork'],
  [4, 'h2', { id: 'claude-heading' }, 'Установка для Claude Desktop'],
  [4, 'p', {}, 'Выполните три шага по порядку. Приложение подскажет, что нажимать.'],
  [2, 'ol', { class: 'setup-steps' }],
  [3, 'li', { id: 'claude-step-folder', class: 'setup-step', 'data-state': 'current' }],
  ...stepNumber(4, '1'),
  [4, 'div', { class: 'step-content' }],
  [5, 'h3', {}, 'Установите папку со скиллами на диск'],
  [5, 'div', { class: 'step-status' }],
  [6, 'span', { id: 'claude-icon', class: 'icon status-icon is-loading', ...ARIA_HIDDEN }, ''],
  [6, 'div', {}],
  [7, 'strong', { id: 'claude-title' }, 'Проверяем папку Brelix…'],
  [7, 'p', { id: 'claude-message' }, 'Это займёт несколько секунд.'],
  [5, 'div', { id: 'claude-folder', class: 'folder-path', ...HIDDEN }],
  [6, 'span', { class: 'icon', ...ARIA_HIDDEN }],
  [7, 'svg', 'folder'],
  [6, 'code', { id: 'claude-folder-path' }, ''],
  [5, 'div', { class: 'step-actions' }],
  [6, 'button', { id: 'claude-prepare', class: 'button button-m button-primary' }, 'Установить папку'],
  [6, 'button', { id: 'claude-repair', class: 'button button-m button-gray', ...HIDDEN }, 'Восстановить папку'],
  [3, 'li', { id: 'claude-step-connector', class: 'setup-step', 'data-state': 'pending' }],
  ...stepNumber(4, '2'),
  [4, 'div', { class: 'step-content' }],
  [5, 'h3', {}, 'Подключите MCP в Claude Desktop'],
  [5, 'p', {}, 'Откройте Settings → Connectors → «Add custom connector», вставьте адрес и войдите в Brelix по email.'],
  [5, 'div', { class: 'mcp-row' }],
  [6, 'code', { id: 'claude-mcp-url' }, mcpUrl],
  [6, 'button', { id: 'copy-mcp', class: 'button button-m button-primary' }, 'Скопировать адрес'],
  [3, 'li', { id: 'claude-step-project', class: 'setup-step', 'data-state': 'pending' }],
  ...stepNumber(4, '3'),
  [4, 'div', { class: 'step-content' }],
  [5, 'h3', {}, 'Добавьте папку Brelix как проект'],
  [5, 'p', {}, 'Нажмите кнопку ниже. В Claude подтвердите открытие папки Brelix в Cowork.'],
  [5, 'div', { class: 'step-actions' }],
  [6, 'button', { id: 'claude-open', class: 'button button-m button-outline', disabled: '' }, 'Открыть в Claude'],
  [7, 'span', { class: 'icon', ...ARIA_HIDDEN }],
  [8, 'svg', 'arrow-right'],
  [2, 'div', { id: 'claude-notice', class: 'notice', ...HIDDEN }, ''],
  [2, 'div', { class: 'secondary-actions' }],
  [3, 'button', { id: 'claude-remove', class: 'button button-ghost-danger', disabled: '' }, 'Удалить файлы Brelix'],
  [
    2,
    'p',
    { class: 'claude-fineprint' },
    'Папка Brelix остаётся на компьютере и нужна для работы — не удаляйте и не переносите её. ' +
      'Приложение меняет только служебные файлы Brelix, а ваши документы сохраняет. ' +
      'Для Cowork нужен план Claude Pro или выше. Подключение подтверждается внутри Claude Desktop.',
  ],
  // 5. Tools.
  [1, 'section', { class: 'tools', 'aria-label': 'Дополнительные действия' }],
  ...tool('verify', 'shield-check', 'Проверить файлы', 'Сверить SHA-256'),
  ...tool('update', 'refresh-cw', 'Проверить обновления', 'Версия приложения', { id: 'update-caption' }),
  ...tool('logs', 'file-text', 'Открыть журнал', 'Без токенов и email'),
  ...tool('remove', 'trash', 'Удалить файлы', 'Codex не изменяется', {}, ' tool-danger'),
  // 6. Footer.
  [1, 'footer', {}, 'Приложение не получает данные вашего аккаунта и не меняет настройки Codex или Claude Desktop.'],
  [2, 'a', { href: privacyUrl, target: '_blank', rel: 'noreferrer' }, 'Конфиденциальность'],
];

function stepNumber(depth, digit) {
  return [
    [depth, 'span', { class: 'step-number', ...ARIA_HIDDEN }],
    [depth + 1, 'span', { class: 'step-index' }, digit],
    [depth + 1, 'span', { class: 'icon', ...ARIA_HIDDEN }],
    [depth + 2, 'svg', 'check'],
  ];
}

function tool(id, icon, label, caption, captionAttributes = {}, extraClass = '') {
  return [
    [2, 'button', { id, class: `tool-button${extraClass}` }, ''],
    [3, 'span', { class: 'icon', ...ARIA_HIDDEN }],
    [4, 'svg', icon],
    [3, 'b', {}, label],
    [3, 'small', captionAttributes, caption],
  ];
}

// The icons of the page with their view boxes.
const ICON_VIEW_BOXES = {
  'arrow-right': 20,
  check: 20,
  download: 20,
  'file-text': 20,
  folder: 16,
  'loader-circle': 24,
  'refresh-cw': 20,
  'shield-check': 20,
  trash: 20,
  'triangle-alert': 24,
};

// The start-up sequence changes the markup at once (loading glyphs, busy
// buttons); these tests look at the markup as the script wrote it, put back
// into `app` from the first HTML the script gave it.
async function keepWrittenMarkup(page) {
  await page.addInitScript(() => {
    const { set, get } = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML');
    Object.defineProperty(Element.prototype, 'innerHTML', {
      get,
      set(value) {
        if (this.id === 'app' && window.__writtenMarkup === undefined) window.__writtenMarkup = value;
        set.call(this, value);
      },
      configurable: true,
    });
  });
}

let server;
let page;
let report;
openPageForFile((opened) => ({ server, page, report } = opened), {
  pageOptions: { beforeLoad: keepWrittenMarkup },
  loaded: (loadedPage) =>
    loadedPage.evaluate(() => {
      document.getElementById('app').innerHTML = window.__writtenMarkup;
    }),
});

describe('the document', () => {
  it('has the doctype, language, head and body of the page', async () => {
    const documentShape = await page.evaluate(() => ({
      doctype: document.doctype?.name,
      compatMode: document.compatMode,
      lang: document.documentElement.getAttribute('lang'),
      characterSet: document.characterSet,
      title: document.title,
      head: [...document.head.children].map((element) => ({
        tag: element.localName,
        attributes: Object.fromEntries([...element.attributes].map((a) => [a.name, a.value])),
      })),
      body: [...document.body.children].map((element) => `${element.localName}#${element.id}`),
    }));
    assert.equal(documentShape.doctype, 'html');
    assert.equal(documentShape.compatMode, 'CSS1Compat');
    assert.equal(documentShape.lang, 'ru');
    assert.equal(documentShape.characterSet, 'UTF-8');
    assert.equal(documentShape.title, 'Brelix Plugin Tomsu');
    assert.equal(documentShape.head.length, 6);
    assert.deepEqual(documentShape.head.slice(0, 4), [
      { tag: 'meta', attributes: { charset: 'UTF-8' } },
      { tag: 'meta', attributes: { name: 'viewport', content: 'width=device-width, initial-scale=1.0' } },
      { tag: 'meta', attributes: { name: 'color-scheme', content: 'light' } },
      { tag: 'title', attributes: {} },
    ]);
    const [script, link] = documentShape.head.slice(4);
    assert.equal(script.tag, 'script');
    assert.deepEqual(Object.keys(script.attributes).sort(), ['crossorigin', 'src', 'type']);
    assert.equal(script.attributes.type, 'module');
    assert.match(script.attributes.src, /^\/assets\/index-[A-Za-z0-9_-]{8}\.js$/);
    assert.equal(link.tag, 'link');
    assert.deepEqual(Object.keys(link.attributes).sort(), ['crossorigin', 'href', 'rel']);
    assert.equal(link.attributes.rel, 'stylesheet');
    assert.match(link.attributes.href, /^\/assets\/index-[A-Za-z0-9_-]{8}\.css$/);
    assert.deepEqual(documentShape.body, ['div#app']);
  });

  it('has one main element of class shell in app', async () => {
    const children = await page.evaluate(() =>
      [...document.getElementById('app').childNodes].map((node) => node.nodeName.toLowerCase()),
    );
    assert.deepEqual(children, ['main']);
  });
});

describe('the markup', () => {
  let rows;

  before(async () => {
    rows = await page.evaluate(() => {
      const result = [];
      const walk = (element, depth) => {
        for (const child of element.children) {
          if (child.namespaceURI === 'http://www.w3.org/2000/svg') {
            result.push({ depth, tag: 'svg', markup: child.outerHTML });
            continue;
          }
          const attributes = Object.fromEntries([...child.attributes].map((a) => [a.name, a.value]));
          const text = [...child.childNodes]
            .filter((node) => node.nodeType === Node.TEXT_NODE)
            .map((node) => node.data)
            .join('')
            .replace(/\s+/g, ' ')
            .trim();
          result.push({ depth, tag: child.localName, attributes, text });
          walk(child, depth + 1);
        }
      };
      const main = document.querySelector('#app > main');
      const attributes = Object.fromEntries([...main.attributes].map((a) => [a.name, a.value]));
      result.push({ depth: 0, tag: 'main', attributes, text: '' });
      walk(main, 1);
      return result;
    });
  });

  it('has every element of the markup, in order', () => {
    assert.deepEqual(
      rows.map((row) => `${row.depth} ${row.tag}`),
      MARKUP.map(([depth, tag]) => `${depth} ${tag}`),
    );
  });

  it('gives every element its initial attributes and text', async () => {
    const normalise = (svg) =>
      page.evaluate((markup) => {
        const holder = document.createElement('span');
        holder.innerHTML = markup;
        return holder.firstElementChild.outerHTML;
      }, svg);
    for (const [index, [depth, tag, expected, text]] of MARKUP.entries()) {
      const row = rows[index];
      const where = `row ${index}: ${depth} ${tag} ${JSON.stringify(expected)}`;
      if (tag === 'svg') {
        assert.equal(row.markup, await normalise(iconSvg(expected)), `${where}: icon markup`);
        continue;
      }
      assert.deepEqual(Object.keys(row.attributes).sort(), Object.keys(expected).sort(), `${where}: attribute names`);
      for (const [name, value] of Object.entries(expected)) {
        if (value instanceof RegExp) {
          assert.match(row.attributes[name], value, `${where}: ${name}`);
        } else {
          assert.equal(row.attributes[name], value, `${where}: ${name}`);
        }
      }
      if (text !== undefined) {
        assert.equal(row.text, text, `${where}: text`);
      }
    }
  });

  it('has the 44 ids of the element map with the right kinds of element', async () => {
    const { BUTTON_IDS, PROGRESS_IDS, ELEMENT_IDS } = await importPageModule('elements.js');
    assert.equal(BUTTON_IDS.length + PROGRESS_IDS.length + ELEMENT_IDS.length, 44);
    const kinds = await page.evaluate(
      (ids) => ids.map((id) => document.getElementById(id)?.localName ?? null),
      [...BUTTON_IDS, ...PROGRESS_IDS, ...ELEMENT_IDS],
    );
    assert.deepEqual(kinds.slice(0, 15), Array(15).fill('button'));
    assert.deepEqual(kinds.slice(15, 17), ['progress', 'progress']);
    assert.ok(kinds.slice(17).every((kind) => kind !== null && kind !== 'button' && kind !== 'progress'));
    // Every id of the page is unique, and only the two heading ids lie outside the map.
    const ids = await page.evaluate(() => [...document.querySelectorAll('[id]')].map((element) => element.id));
    assert.equal(new Set(ids).size, ids.length);
    const unmapped = ids.filter((id) => ![...BUTTON_IDS, ...PROGRESS_IDS, ...ELEMENT_IDS].includes(id));
    assert.deepEqual(unmapped.sort(), ['app', 'claude-heading', 'codex-heading']);
  });
});

describe('icons', () => {
  it('has the ten icons on their view boxes', async () => {
    assert.deepEqual([...iconNames].sort(), Object.keys(ICON_VIEW_BOXES).sort());
    for (const [name, size] of Object.entries(ICON_VIEW_BOXES)) {
      const shape = await page.evaluate((markup) => {
        const holder = document.createElement('span');
        holder.innerHTML = markup;
        const svg = holder.firstElementChild;
        return {
          tag: svg.localName,
          viewBox: svg.getAttribute('viewBox'),
          fill: svg.getAttribute('fill'),
          ariaHidden: svg.getAttribute('aria-hidden'),
          focusable: svg.getAttribute('focusable'),
          shapes: [...svg.children].map((child) => `${child.localName} ${child.getAttribute('fill')}`),
          drawn: svg.querySelector('path').getAttribute('d').length > 0,
        };
      }, iconSvg(name));
      assert.deepEqual(
        shape,
        {
          tag: 'svg',
          viewBox: `0 0 ${size} ${size}`,
          fill: 'none',
          ariaHidden: 'true',
          focusable: 'false',
          shapes: ['path currentColor'],
          drawn: true,
        },
        name,
      );
    }
    assert.throws(() => iconSvg('no-such-icon'), /Unknown icon no-such-icon/);
  });

  it('wraps an icon in a span of class icon, with an optional extra class', async () => {
    const { iconSpan } = await importPageModule('icons.js');
    assert.equal(iconSpan('check'), `<span class="icon" aria-hidden="true">${iconSvg('check')}</span>`);
    assert.equal(
      iconSpan('refresh-cw', 'update-icon'),
      `<span class="icon update-icon" aria-hidden="true">${iconSvg('refresh-cw')}</span>`,
    );
  });

  it('draws the glyphs in the colour of their text', async () => {
    const colours = await page.evaluate(() => {
      const path = document.querySelector('#remove .icon path');
      return { glyph: getComputedStyle(path).fill, label: getComputedStyle(document.querySelector('#remove b')).color };
    });
    assert.equal(colours.glyph, colours.label);
    assert.equal(colours.label, 'rgb(192, 38, 31)');
  });
});

describe('brand marks', () => {
  async function markShape(selector) {
    return page.evaluate(async (imageSelector) => {
      const image = document.querySelector(imageSelector);
      await image.decode();
      const source = image.getAttribute('src');
      const text = source.startsWith('data:')
        ? decodeURIComponent(source.slice(source.indexOf(',') + 1))
        : await (await fetch(source)).text();
      const svg = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
      const clipRect = svg.querySelector('clipPath rect');
      return {
        natural: [image.naturalWidth > 0, image.naturalHeight > 0],
        drawn: [image.width, image.height],
        viewBox: svg.getAttribute('viewBox'),
        fills: [...svg.querySelectorAll('path')].map((path) => path.getAttribute('fill')),
        clip: clipRect ? [clipRect.getAttribute('width'), clipRect.getAttribute('height')] : null,
        clipped: svg.querySelector('path').closest('[clip-path]') !== null,
      };
    }, selector);
  }

  it('draws the application mark from seven shapes in its seven colours', async () => {
    assert.deepEqual(await markShape('.app-mark img'), {
      natural: [true, true],
      drawn: [37, 34],
      viewBox: '0 0 37.4408 34.399',
      fills: ['#C5F270', '#1BA560', '#48A8EF', '#5BCDA7', '#C5F270', '#1BA560', '#0C841A'],
      clip: null,
      clipped: false,
    });
  });

  it('draws the Codex mark from its own file, one shape clipped to 24 by 24', async () => {
    assert.deepEqual(await markShape('[aria-labelledby="codex-heading"] .product-icon img'), {
      natural: [true, true],
      drawn: [24, 24],
      viewBox: '0 0 24 24',
      fills: ['#1C1B1E'],
      clip: ['24', '24'],
      clipped: true,
    });
  });

  it('draws the Claude mark as a data URL, one shape clipped to 24 by 24', async () => {
    assert.deepEqual(await markShape('[aria-labelledby="claude-heading"] .product-icon img'), {
      natural: [true, true],
      drawn: [24, 24],
      viewBox: '0 0 24 24',
      fills: ['#D97757'],
      clip: ['24', '24'],
      clipped: true,
    });
  });

  it('loaded without errors', () => {
    assert.deepEqual(report.pageErrors, []);
  });
});
