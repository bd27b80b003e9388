// What each button does: its guard, its confirmation, the command it sends
// and what the card shows afterwards.

import { applyAppUpdate } from './app-update.js';
import { invoke } from './bridge.js';
import { confirmed, DOWNGRADE_CANCELLED } from './confirmations.js';
import { elements } from './elements.js';
import { backupSuffix, failureText, toClientError } from './errors.js';
import { applyPluginUpdate } from './plugin-update.js';
import { bringIntoView } from './reveal.js';
import {
  clearClaudeNotice,
  clearNotice,
  refreshClaudeStatus,
  refreshCodexStatus,
  renderCodexStatus,
  setBusy,
  showClaudeNotice,
  showCodexUpdatePanel,
  showNotice,
} from './render.js';
import { state } from './state.js';
import { checkForUpdates } from './update-checks.js';

// Runs `work` under `busy` with the card's notice cleared first; does nothing
// while another operation runs.
async function whileBusy(clear, work) {
  if (state.busy) return;
  clear();
  setBusy(true);
  try {
    await work();
  } finally {
    setBusy(false);
  }
}

// Runs an operation on the Codex marketplace that yields an OperationOutcome
// and shows its result; after a failure the card shows what it left behind.
export function runCodexOperation(operation) {
  const updateWasRequired = state.codexStatus?.updateRequired ?? false;
  return whileBusy(clearNotice, async () => {
    const shown = [elements.notice];
    try {
      const outcome = await operation();
      renderCodexStatus(outcome.status);
      if (updateWasRequired && outcome.status.canOpenCodex) {
        showCodexUpdatePanel(outcome.status.embeddedPluginVersion, false);
        shown.unshift(elements.codexUpdatePanel);
      }
      showNotice(outcome.message + backupSuffix(outcome), outcome.preservedFiles.length > 0 ? 'warning' : 'success');
    } catch (failure) {
      showNotice(failureText(toClientError(failure)), 'error');
      await refreshCodexStatus().catch(() => {});
    }
    bringIntoView(...shown);
  });
}

// The same for the Claude folder. Only get_claude_status carries the folder
// path and the MCP address, so the card is refreshed rather than rendered
// from the outcome.
export function runClaudeOperation(operation, successText) {
  return whileBusy(clearClaudeNotice, async () => {
    try {
      const outcome = await operation();
      await refreshClaudeStatus();
      showClaudeNotice(successText + backupSuffix(outcome));
    } catch (failure) {
      showClaudeNotice(failureText(toClientError(failure)), 'error');
      await refreshClaudeStatus().catch(() => {});
    }
    bringIntoView(elements.claudeNotice);
  });
}

const LAUNCH_NOTICES = {
  install:
    'Codex открыт. Нажмите кнопку установки, войдите в Brelix по email, затем полностью перезапустите Codex и начните новый чат.',
  update: 'Codex открыт. Подтвердите обновление Brelix, полностью перезапустите Codex и начните новый чат.',
};

// Opens Codex on the prepared marketplace; mode "install" or "update". The
// start-up sequence opens it too, and then the page stays where it is.
export function launchCodex(mode, { byUser = false } = {}) {
  return whileBusy(clearNotice, async () => {
    const shown = [elements.notice];
    try {
      await invoke('open_in_codex');
      if (mode === 'update' && state.codexStatus) {
        showCodexUpdatePanel(state.codexStatus.embeddedPluginVersion, true);
        shown.unshift(elements.codexUpdatePanel);
      }
      showNotice(LAUNCH_NOTICES[mode]);
    } catch (failure) {
      showNotice(toClientError(failure).message, 'error');
    }
    if (byUser) bringIntoView(...shown);
  });
}

// A prepare that asks first when it would install an older version.
function prepareWithDowngradeQuestion(command, downgradeDetected, question) {
  return async () => {
    let allowDowngrade = false;
    if (downgradeDetected()) {
      if (!confirmed(question)) throw new Error(DOWNGRADE_CANCELLED);
      allowDowngrade = true;
    }
    return invoke(command, { allowModified: false, allowDowngrade });
  };
}

// A handler that asks its question before anything changes on the page.
function afterConfirmation(question, run) {
  return () => {
    if (state.busy || !confirmed(question)) return;
    run();
  };
}

function verify() {
  return whileBusy(clearNotice, async () => {
    try {
      await refreshCodexStatus();
      showNotice('Проверка завершена. Контрольные суммы файлов сверены.');
    } catch (failure) {
      showNotice(toClientError(failure).message, 'error');
    }
    bringIntoView(elements.notice);
  });
}

// Outside the busy rule: the button itself is disabled while busy.
async function openLogs() {
  try {
    await invoke('open_logs');
  } catch (failure) {
    showNotice(toClientError(failure).message, 'error');
    bringIntoView(elements.notice);
  }
}

function prepareClaudeFolder() {
  const updateWasRequired = state.claudeStatus?.status.updateRequired ?? false;
  const successText = updateWasRequired
    ? 'Папка Brelix обновлена до официальной версии. Ваши документы не изменялись.'
    : 'Папка Brelix установлена. Теперь переходите к шагу 2 — подключите MCP в Claude Desktop.';
  runClaudeOperation(
    prepareWithDowngradeQuestion(
      'prepare_claude_folder',
      () => state.claudeStatus?.status.downgradeDetected,
      'downgradeFolder',
    ),
    successText,
  );
}

function openInClaude() {
  return whileBusy(clearClaudeNotice, async () => {
    try {
      await invoke('open_in_claude');
      showClaudeNotice(
        'Claude открыт на папке Brelix. Подтвердите промпт в Cowork; чтобы папка осталась в списке, добавьте её как проект через «Use existing folder».',
      );
    } catch (failure) {
      showClaudeNotice(toClientError(failure).message, 'error');
    }
    bringIntoView(elements.claudeNotice);
  });
}

// Outside the busy rule. Before the Claude status has loaded the address is
// the one in the markup.
async function copyMcpAddress() {
  const address = state.claudeStatus?.mcpUrl ?? elements.claudeMcpUrl.textContent ?? '';
  try {
    await navigator.clipboard.writeText(address);
    showClaudeNotice('Адрес MCP скопирован. Вставьте его в Claude: Settings → Connectors → «Add custom connector».');
  } catch {
    showClaudeNotice(`Не удалось скопировать автоматически. Выделите адрес ${address} и скопируйте вручную.`, 'warning');
  }
  bringIntoView(elements.claudeNotice);
}

// Installs a pending application update, or else checks for both updates.
// The answer to a check is the notice and whichever update panels are shown,
// also when the check joined one already running and wrote no notice itself.
function updateTool() {
  return whileBusy(clearNotice, async () => {
    if (state.pendingAppUpdate) {
      await applyAppUpdate(state.pendingAppUpdate);
      return;
    }
    await checkForUpdates('manual');
    bringIntoView(elements.updatePanel, elements.pluginUpdatePanel, elements.notice);
  });
}

function installAppUpdate() {
  if (!state.pendingAppUpdate) return undefined;
  return whileBusy(clearNotice, () => applyAppUpdate(state.pendingAppUpdate));
}

export function attachClickHandlers() {
  const handlers = {
    prepare: () =>
      runCodexOperation(
        prepareWithDowngradeQuestion('prepare_plugin', () => state.codexStatus?.downgradeDetected, 'downgradePlugin'),
      ),
    repair: afterConfirmation('repairPlugin', () =>
      runCodexOperation(() => invoke('prepare_plugin', { allowModified: true, allowDowngrade: false })),
    ),
    remove: afterConfirmation('removePlugin', () => runCodexOperation(() => invoke('remove_prepared_files'))),
    openCodex: () => launchCodex('install', { byUser: true }),
    finishUpdate: () => launchCodex('update', { byUser: true }),
    verify,
    logs: openLogs,
    claudePrepare: prepareClaudeFolder,
    claudeRepair: afterConfirmation('repairFolder', () =>
      runClaudeOperation(
        () => invoke('prepare_claude_folder', { allowModified: true, allowDowngrade: false }),
        'Папка Brelix восстановлена: служебные файлы заменены официальными.',
      ),
    ),
    claudeRemove: afterConfirmation('removeFolder', () =>
      runClaudeOperation(
        () => invoke('remove_claude_folder'),
        'Служебные файлы Brelix удалены. Ваши документы и сама папка сохранены.',
      ),
    ),
    claudeOpen: openInClaude,
    copyMcp: copyMcpAddress,
    update: updateTool,
    installUpdate: installAppUpdate,
    installPluginUpdate: applyPluginUpdate,
  };
  for (const [name, handler] of Object.entries(handlers)) {
    elements[name].addEventListener('click', () => void handler());
  }
}
