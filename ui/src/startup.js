// The start-up sequence, run once when the page has loaded: bring both
// targets up to the bundle this version selects, show both cards, open Codex
// when the marketplace was updated, and look for updates.

import { launchCodex } from './actions.js';
import { invoke } from './bridge.js';
import { elements } from './elements.js';
import { toClientError } from './errors.js';
import {
  refreshClaudeStatus,
  refreshCodexStatus,
  setBusy,
  setStatusIcon,
  showClaudeNotice,
  showCodexUpdatePanel,
  showNotice,
} from './render.js';
import { checkForUpdates } from './update-checks.js';

// Syncs and shows the Codex card; returns the BundleSyncOutcome, which exists
// whenever the sync itself succeeded.
async function syncAndShowCodex() {
  let sync = null;
  try {
    sync = await invoke('sync_bundle_after_update');
    await refreshCodexStatus();
    if (sync.marketplace) {
      showCodexUpdatePanel(sync.marketplace.status.embeddedPluginVersion, false);
      showNotice('Установщик и пакет плагина обновлены. Открываем Codex для штатного подтверждения.');
    }
  } catch (failure) {
    const { message } = toClientError(failure);
    elements.statusTitle.textContent = 'Операция не выполнена, предыдущая версия сохранена';
    elements.statusMessage.textContent = message;
    setStatusIcon(elements.statusIcon, 'error');
    showNotice(message, 'error');
  }
  return sync;
}

async function showClaude(sync) {
  try {
    await refreshClaudeStatus();
  } catch (failure) {
    elements.claudeTitle.textContent = 'Не удалось проверить папку Brelix';
    elements.claudeMessage.textContent = toClientError(failure).message;
    setStatusIcon(elements.claudeIcon, 'error');
    return;
  }
  if (sync?.claude) {
    showClaudeNotice('Папка Brelix обновлена вместе с плагином. Ваши документы не изменялись.');
  } else if (sync?.claudeSyncError) {
    showClaudeNotice(
      `Папка Brelix не обновлена автоматически: ${toClientError(sync.claudeSyncError).message}`,
      'warning',
    );
  }
}

// Marks the first frame drawn after the Codex card got its status from the
// backend; the start-up benchmark reads the mark ("codex-status-shown").
function markCodexStatusShown() {
  requestAnimationFrame(() => setTimeout(() => performance.mark('codex-status-shown')));
}

export async function startUp() {
  setStatusIcon(elements.statusIcon, 'loading');
  setStatusIcon(elements.claudeIcon, 'loading');
  setBusy(true);
  const sync = await syncAndShowCodex();
  setBusy(false);
  markCodexStatusShown();
  await showClaude(sync);
  if (sync?.marketplace) await launchCodex('update');
  void checkForUpdates('silent');
}
