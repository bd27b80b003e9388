// Status rendering: the two cards from the records the commands return, the
// file details list, the one-step panel, the notices, the busy flag with the
// buttons it disables, and the tools update button at rest. Every text is
// set as plain text; only the details list is markup, built from escaped text.

import { invoke } from './bridge.js';
import { elements } from './elements.js';
import { toClientError } from './errors.js';
import { escapeHtml } from './escape.js';
import { iconSvg } from './icons.js';
import { state } from './state.js';

// Glyph of each status-icon state; "idle" has none (the style draws a dot).
const STATUS_GLYPHS = {
  idle: null,
  loading: 'loader-circle',
  success: 'check',
  warning: 'triangle-alert',
  error: 'triangle-alert',
};

const REPAIR_LABEL = 'Восстановить';
const CLAUDE_REPAIR_LABEL = 'Восстановить папку';

const codexPrepareLabel = (status) => (status.updateRequired ? 'Обновить файлы плагина' : 'Начать установку');
const claudeFolderLabel = (status) => (status.updateRequired ? 'Обновить папку Brelix' : 'Установить папку');

// Title, message and icon state of the Codex card by phase.
const CODEX_PHASES = {
  not_prepared: () => ({
    title: 'Плагин ещё не установлен',
    message: 'Нажмите «Начать установку». Терминал и ручная настройка не понадобятся.',
    icon: 'idle',
  }),
  ready_for_codex: () => ({
    title: 'Осталось подтвердить установку в Codex',
    message: 'Нажмите «Продолжить в Codex», затем подтвердите установку на карточке Brelix.',
    icon: 'success',
  }),
  installed_bundle: (status) => ({
    title: `Файлы плагина версии ${status.installedPluginVersion ?? status.embeddedPluginVersion} готовы`,
    message: 'Откройте Codex и подтвердите установку или обновление Brelix.',
    icon: 'success',
  }),
  modified_files: () => ({
    title: 'Нужна проверка файлов',
    message: 'Некоторые файлы отличаются от официальной версии. Нажмите «Восстановить», чтобы продолжить безопасно.',
    icon: 'warning',
  }),
  incomplete_state: (status) => ({
    title: 'Установка не завершена',
    message: `Нажмите «${status.needsRepair ? REPAIR_LABEL : codexPrepareLabel(status)}», чтобы продолжить.`,
    icon: 'warning',
  }),
};

// The same for the Claude card, by the phase of the folder's status.
const CLAUDE_READY_MESSAGE = 'Готово. Переходите к шагу 2 — подключению MCP.';
const CLAUDE_PHASES = {
  not_prepared: () => ({
    title: 'Папка ещё не установлена',
    message: 'Нажмите «Установить папку». Ваши скиллы и инструкции Brelix сохранятся на этом компьютере.',
    icon: 'idle',
  }),
  ready_for_codex: () => ({ title: 'Папка установлена', message: CLAUDE_READY_MESSAGE, icon: 'success' }),
  installed_bundle: () => ({ title: 'Папка установлена и обновлена', message: CLAUDE_READY_MESSAGE, icon: 'success' }),
  modified_files: () => ({
    title: 'Папку нужно восстановить',
    message:
      'Нажмите «Восстановить папку». Ваши документы сохранятся, изменённые служебные файлы попадут в резервную копию.',
    icon: 'warning',
  }),
  incomplete_state: (status) => ({
    title: 'Установка папки не завершена',
    message: `Нажмите «${status.needsRepair ? CLAUDE_REPAIR_LABEL : claudeFolderLabel(status)}», чтобы продолжить.`,
    icon: 'warning',
  }),
};

// How the details list names each file condition; others show as they are.
const CONDITION_TEXTS = {
  missing: 'отсутствует',
  unchanged: 'проверен',
  outdated: 'нужно обновить',
  modified: 'изменён',
  unsafe: 'небезопасный тип файла',
};
const UNKNOWN_FILE_TEXT = 'неизвестный файл сохранён';

export function conditionText(condition) {
  return CONDITION_TEXTS[condition] ?? condition;
}

// Busy and standing rules. The fourteen buttons in the order they are
// recomputed; `copy-mcp` is never disabled.
const BUSY_BUTTONS = [
  'prepare', 'openCodex', 'repair', 'installUpdate', 'installPluginUpdate', 'finishUpdate', 'verify',
  'update', 'logs', 'remove', 'claudePrepare', 'claudeOpen', 'claudeRepair', 'claudeRemove',
];

// A button whose rule holds stays disabled whether or not the page is busy.
const STANDING_RULES = {
  openCodex: () => !state.codexStatus?.canOpenCodex,
  claudeOpen: () => !state.claudeStatus?.status.canOpenCodex,
  remove: () => state.codexStatus?.phase === 'not_prepared',
  claudeRemove: () => state.claudeStatus?.status.phase === 'not_prepared',
  installPluginUpdate: () => state.pluginUpdateStatus?.state !== 'available',
};

// Sets the disabled state of one button from `busy` and its standing rule.
export function applyButtonRule(name) {
  elements[name].disabled = state.busy || (STANDING_RULES[name]?.() ?? false);
}

export function setBusy(flag) {
  state.busy = flag;
  for (const name of BUSY_BUTTONS) applyButtonRule(name);
}

export function setStatusIcon(element, iconState) {
  const glyph = STATUS_GLYPHS[iconState];
  element.className = `icon status-icon is-${iconState}`;
  element.innerHTML = glyph ? iconSvg(glyph) : '';
  const summary = element.closest('.status-summary');
  if (summary) summary.dataset.status = iconState;
}

// Step 1 done and step 2 current once the folder is ready; step 3 always
// waits, since the page cannot know that the connector was added.
export function setClaudeSteps(folderReady) {
  elements.claudeStepFolder.dataset.state = folderReady ? 'done' : 'current';
  elements.claudeStepConnector.dataset.state = folderReady ? 'current' : 'pending';
  elements.claudeStepProject.dataset.state = 'pending';
}

function showIn(element, text, kind) {
  element.hidden = false;
  element.className = `notice notice-${kind}`;
  element.textContent = text;
}

function clearIn(element) {
  element.hidden = true;
  element.textContent = '';
}

export const showNotice = (text, kind = 'success') => showIn(elements.notice, text, kind);
export const clearNotice = () => clearIn(elements.notice);
export const showClaudeNotice = (text, kind = 'success') => showIn(elements.claudeNotice, text, kind);
export const clearClaudeNotice = () => clearIn(elements.claudeNotice);

function detailsItem(path, text) {
  return `<li><code>${escapeHtml(path)}</code> — ${escapeHtml(text)}</li>`;
}

export function renderDetails(status) {
  const items = [
    ...status.files.filter((file) => file.condition !== 'unchanged').map((file) => detailsItem(file.path, conditionText(file.condition))),
    ...status.unknownFiles.map((path) => detailsItem(path, UNKNOWN_FILE_TEXT)),
  ];
  elements.details.hidden = items.length === 0;
  elements.details.innerHTML = items.length === 0 ? '' : `<b>Подробности</b><ul>${items.join('')}</ul>`;
}

function setToolLabel(text) {
  elements.update.querySelector('b').textContent = text;
}

// The tools update button in its checking form.
export function resetUpdateButton() {
  setToolLabel('Проверить обновления');
  const status = state.codexStatus;
  elements.updateCaption.textContent = status
    ? `Приложение ${status.appVersion} · плагин ${status.embeddedPluginVersion}`
    : 'Версии приложения и плагина';
}

// The tools update button while an application update waits to be installed.
export function showToolInstallLabel(version) {
  setToolLabel(`Установить ${version}`);
  elements.updateCaption.textContent = 'Новая версия готова';
}

export function renderCodexStatus(status) {
  state.codexStatus = status;
  elements.version.textContent = `v${status.appVersion}`;
  if (!state.pendingAppUpdate) resetUpdateButton();
  const row = CODEX_PHASES[status.phase](status);
  elements.statusTitle.textContent = row.title;
  elements.statusMessage.textContent = row.message;
  setStatusIcon(elements.statusIcon, row.icon);
  applyButtonRule('openCodex');
  elements.prepare.hidden = status.canOpenCodex && !status.updateRequired;
  elements.prepare.textContent = codexPrepareLabel(status);
  elements.repair.hidden = !status.needsRepair;
  applyButtonRule('remove');
  renderDetails(status);
}

export async function refreshCodexStatus() {
  let status;
  try {
    status = await invoke('get_status');
  } catch (failure) {
    throw toClientError(failure);
  }
  renderCodexStatus(status);
}

export function renderClaudeStatus(payload) {
  const { status } = payload;
  state.claudeStatus = payload;
  elements.claudeMcpUrl.textContent = payload.mcpUrl;
  elements.claudeFolder.hidden = false;
  elements.claudeFolderPath.textContent = payload.folderPath;
  const row = CLAUDE_PHASES[status.phase](status);
  elements.claudeTitle.textContent = row.title;
  elements.claudeMessage.textContent = row.message;
  setStatusIcon(elements.claudeIcon, row.icon);
  setClaudeSteps(status.canOpenCodex && !status.needsRepair);
  applyButtonRule('claudeOpen');
  elements.claudePrepare.hidden = status.canOpenCodex && !status.updateRequired;
  elements.claudePrepare.textContent = claudeFolderLabel(status);
  elements.claudeRepair.hidden = !status.needsRepair;
  // The row of the two step-1 buttons takes no room when both are hidden.
  elements.claudePrepare.parentElement.hidden = elements.claudePrepare.hidden && elements.claudeRepair.hidden;
  applyButtonRule('claudeRemove');
}

export async function refreshClaudeStatus() {
  let payload;
  try {
    payload = await invoke('get_claude_status');
  } catch (failure) {
    throw toClientError(failure);
  }
  renderClaudeStatus(payload);
}

// The one-step panel; once shown it stays until the page reloads.
export function showCodexUpdatePanel(pluginVersion, opened) {
  elements.codexUpdatePanel.hidden = false;
  if (opened) {
    elements.codexUpdateTitle.textContent = 'Codex открыт — подтвердите обновление';
    elements.codexUpdateMessage.textContent =
      'На карточке Brelix нажмите штатную кнопку установки или обновления. Затем полностью перезапустите Codex и начните новый чат.';
    elements.finishUpdate.textContent = 'Открыть Codex снова';
  } else {
    elements.codexUpdateTitle.textContent = `Плагин ${pluginVersion} готов к обновлению`;
    elements.codexUpdateMessage.textContent =
      'Откройте карточку Brelix, подтвердите обновление, полностью перезапустите Codex и начните новый чат.';
    elements.finishUpdate.textContent = 'Открыть Codex и завершить';
  }
}
