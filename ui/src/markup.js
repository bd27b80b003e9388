// The markup of the page, written once when the script starts.
// Everything here is fixed text; the two addresses from the build settings and
// the mark URLs are escaped on their way in.

import { escapeHtml } from './escape.js';
import { iconSpan, iconSvg } from './icons.js';

function brandHeader({ appMarkUrl }) {
  return `
  <header class="brand">
    <div class="app-mark" aria-hidden="true"><img src="${escapeHtml(appMarkUrl)}" width="37" height="34" alt=""></div>
    <div class="brand-title">
      <div class="overline overline-brand">Официальное приложение Brelix</div>
      <h1>Brelix Plugin Tomsu</h1>
    </div>
    <div id="version" class="version"></div>
  </header>`;
}

function appUpdatePanel() {
  return `
  <section id="update-panel" class="update-panel" aria-live="polite" hidden>
    ${iconSpan('refresh-cw', 'update-icon')}
    <div class="update-copy">
      <h2 id="update-title">Вышла новая версия Brelix Plugin Tomsu</h2>
      <p id="update-message">Установите обновление, чтобы получить последние улучшения. Ваши настройки сохранятся.</p>
      <progress id="update-progress" class="update-progress" hidden></progress>
    </div>
    <button id="install-update" class="button button-m button-primary">Обновить приложение</button>
  </section>`;
}

function cardHeading({ markUrl, overline, headingId, heading, lead }) {
  return `
    <div class="card-heading">
      <div class="product-icon" aria-hidden="true"><img src="${escapeHtml(markUrl)}" width="24" height="24" alt=""></div>
      <div class="card-heading-copy">
        <div class="overline">${overline}</div>
        <h2 id="${headingId}">${heading}</h2>
        <p>${lead}</p>
      </div>
    </div>`;
}

function codexCard({ codexMarkUrl }) {
  return `
  <section class="product-card" aria-labelledby="codex-heading" aria-live="polite">${cardHeading({
    markUrl: codexMarkUrl,
    overline: 'Codex',
    headingId: 'codex-heading',
    heading: 'Установка плагина в Codex',
    lead: 'Установите Brelix без терминала, затем подтвердите установку в Codex.',
  })}
    <div class="status-summary" data-status="loading">
      <span id="status-icon" class="icon status-icon is-loading" aria-hidden="true"></span>
      <div class="status-copy">
        <h3 id="status-title">Проверяем установку…</h3>
        <p id="status-message">Это займёт несколько секунд.</p>
      </div>
    </div>
    <section id="plugin-update-panel" class="plugin-update-panel" aria-live="polite" hidden>
      <span id="plugin-update-icon" class="icon update-icon" aria-hidden="true">${iconSvg('download')}</span>
      <div class="update-copy">
        <h3 id="plugin-update-title">Доступна новая версия плагина</h3>
        <p id="plugin-update-message">Обновление займёт несколько секунд.</p>
        <progress id="plugin-update-progress" class="update-progress" hidden></progress>
      </div>
      <button id="install-plugin-update" class="button button-m button-tinted">Обновить плагин</button>
    </section>
    <section id="codex-update-panel" class="codex-update-panel" aria-live="polite" hidden>
      <div class="codex-update-copy">
        <div class="overline">Остался один шаг</div>
        <h3 id="codex-update-title">Новая версия плагина готова</h3>
        <p id="codex-update-message">Подтвердите обновление в Codex, затем начните новый чат.</p>
      </div>
      <button id="finish-update" class="button button-m button-primary">Открыть Codex</button>
    </section>
    <div id="notice" class="notice" hidden></div>
    <div id="details" class="details" tabindex="0" role="region" aria-label="Подробности" hidden></div>
    <div class="primary-actions">
      <button id="prepare" class="button button-primary">Начать установку</button>
      <button id="open-codex" class="button button-primary" disabled>Продолжить в Codex${iconSpan('arrow-right')}</button>
      <button id="repair" class="button button-gray" hidden>Восстановить</button>
    </div>
  </section>`;
}

function stepNumber(digit) {
  return `<span class="step-number" aria-hidden="true"><span class="step-index">${digit}</span>${iconSpan('check')}</span>`;
}

function claudeCard({ claudeMarkUrl, mcpUrl }) {
  return `
  <section class="product-card" aria-labelledby="claude-heading" aria-live="polite">${cardHeading({
    markUrl: claudeMarkUrl,
    overline: 'Claude Desktop · Cowork',
    headingId: 'claude-heading',
    heading: 'Установка для Claude Desktop',
    lead: 'Выполните три шага по порядку. Приложение подскажет, что нажимать.',
  })}
    <ol class="setup-steps">
      <li id="claude-step-folder" class="setup-step" data-state="current">
        ${stepNumber('1')}
        <div class="step-content">
          <h3>Установите папку со скиллами на диск</h3>
          <div class="step-status">
            <span id="claude-icon" class="icon status-icon is-loading" aria-hidden="true"></span>
            <div>
              <strong id="claude-title">Проверяем папку Brelix…</strong>
              <p id="claude-message">Это займёт несколько секунд.</p>
            </div>
          </div>
          <div id="claude-folder" class="folder-path" hidden>${iconSpan('folder')}<code id="claude-folder-path"></code></div>
          <div class="step-actions">
            <button id="claude-prepare" class="button button-m button-primary">Установить папку</button>
            <button id="claude-repair" class="button button-m button-gray" hidden>Восстановить папку</button>
          </div>
        </div>
      </li>
      <li id="claude-step-connector" class="setup-step" data-state="pending">
        ${stepNumber('2')}
        <div class="step-content">
          <h3>Подключите MCP в Claude Desktop</h3>
          <p>Откройте Settings → Connectors → «Add custom connector», вставьте адрес и войдите в Brelix по email.</p>
          <div class="mcp-row">
            <code id="claude-mcp-url">${escapeHtml(mcpUrl)}</code>
            <button id="copy-mcp" class="button button-m button-primary">Скопировать адрес</button>
          </div>
        </div>
      </li>
      <li id="claude-step-project" class="setup-step" data-state="pending">
        ${stepNumber('3')}
        <div class="step-content">
          <h3>Добавьте папку Brelix как проект</h3>
          <p>Нажмите кнопку ниже. В Claude подтвердите открытие папки Brelix в Cowork.</p>
          <div class="step-actions">
            <button id="claude-open" class="button button-m button-outline" disabled>Открыть в Claude${iconSpan('arrow-right')}</button>
          </div>
        </div>
      </li>
    </ol>
    <div id="claude-notice" class="notice" hidden></div>
    <div class="secondary-actions">
      <button id="claude-remove" class="button button-ghost-danger" disabled>Удалить файлы Brelix</button>
    </div>
    <p class="claude-fineprint">Папка Brelix остаётся на компьютере и нужна для работы — не удаляйте и не переносите её. Приложение меняет только служебные файлы Brelix, а ваши документы сохраняет. Для Cowork нужен план Claude Pro или выше. Подключение подтверждается внутри Claude Desktop.</p>
  </section>`;
}

const TOOLS = [
  { id: 'verify', icon: 'shield-check', label: 'Проверить файлы', caption: 'Сверить SHA-256' },
  { id: 'update', icon: 'refresh-cw', label: 'Проверить обновления', caption: 'Версия приложения', captionId: 'update-caption' },
  { id: 'logs', icon: 'file-text', label: 'Открыть журнал', caption: 'Без токенов и email' },
  { id: 'remove', icon: 'trash', label: 'Удалить файлы', caption: 'Codex не изменяется', extraClass: 'tool-danger' },
];

function tools() {
  const buttons = TOOLS.map(({ id, icon, label, caption, captionId, extraClass }) => {
    const classes = extraClass ? `tool-button ${extraClass}` : 'tool-button';
    const small = captionId ? `<small id="${captionId}">${caption}</small>` : `<small>${caption}</small>`;
    return `
    <button id="${id}" class="${classes}">${iconSpan(icon)}<b>${label}</b>${small}</button>`;
  }).join('');
  return `
  <section class="tools" aria-label="Дополнительные действия">${buttons}
  </section>`;
}

function footer({ privacyUrl }) {
  return `
  <footer>Приложение не получает данные вашего аккаунта и не меняет настройки Codex или Claude Desktop.<a href="${escapeHtml(privacyUrl)}" target="_blank" rel="noreferrer">Конфиденциальность</a></footer>`;
}

// The whole tree inside `app`: one `main` of class `shell` with its six parts.
export function pageMarkup(values) {
  return `<main class="shell">${brandHeader(values)}${appUpdatePanel()}${codexCard(values)}${claudeCard(values)}${tools()}${footer(values)}
</main>`;
}

// Finds `app` and replaces its content with the page's markup.
export function writePage(doc, values) {
  const root = doc.getElementById('app');
  if (!root) {
    throw new Error('App root is missing');
  }
  root.innerHTML = pageMarkup(values);
  return root;
}
