// The plugin content update: the check through the content-update commands,
// the plugin update panel, and the install with confirmation of replacing
// changed files.

import { invoke } from './bridge.js';
import { confirmed } from './confirmations.js';
import { elements } from './elements.js';
import { backupSuffix, toClientError } from './errors.js';
import { iconSvg } from './icons.js';
import {
  applyButtonRule,
  clearNotice,
  refreshClaudeStatus,
  refreshCodexStatus,
  renderCodexStatus,
  resetUpdateButton,
  setBusy,
  showClaudeNotice,
  showCodexUpdatePanel,
  showNotice,
} from './render.js';
import { bringIntoView } from './reveal.js';
import { state } from './state.js';
import { SECURITY_ERROR_CODES } from './update-errors.js';

export async function runPluginUpdateCheck(mode) {
  state.lastPluginCheckAt = Date.now();
  let status;
  try {
    // The manual check also sets a damaged content cache aside first.
    status = await invoke(mode === 'manual' ? 'retry_plugin_content_update' : 'check_plugin_content_update');
  } catch (failure) {
    const error = toClientError(failure);
    const security = SECURITY_ERROR_CODES.has(error.code);
    if (security || mode === 'manual') {
      showNotice(
        `Проверка обновления плагина не выполнена. ${error.message} Установленная версия продолжит работать.`,
        security ? 'error' : 'warning',
      );
    }
    return;
  }
  renderPluginUpdate(status);
  if (mode !== 'manual') return;
  if (status.state === 'available' && status.release) {
    showNotice(`Доступен плагин ${status.release.pluginVersion}. Установщик обновлять не нужно.`);
  } else if (status.state === 'requires_installer_update') {
    showNotice('Для новой версии плагина сначала обновите приложение.', 'warning');
  } else if (!state.pendingAppUpdate) {
    showNotice('Приложение и плагин обновлены до актуальных версий.');
  }
}

export function renderPluginUpdate(status) {
  state.pluginUpdateStatus = status;
  elements.pluginUpdatePanel.classList.remove('is-downloading');
  elements.pluginUpdateIcon.innerHTML = iconSvg('download');
  elements.pluginUpdateProgress.hidden = true;
  applyButtonRule('installPluginUpdate');
  const release = status?.release;
  if (!status || status.state === 'up_to_date' || !release) {
    elements.pluginUpdatePanel.hidden = true;
    if (!state.pendingAppUpdate) resetUpdateButton();
    return;
  }
  elements.pluginUpdatePanel.hidden = false;
  if (status.state === 'requires_installer_update') {
    elements.pluginUpdateTitle.textContent = 'Сначала обновите приложение';
    elements.pluginUpdateMessage.textContent = `Для новой версии плагина нужно приложение ${release.minInstallerVersion} или новее. Текущая версия продолжит работать.`;
    elements.installPluginUpdate.textContent = 'Сначала обновите приложение';
  } else {
    elements.pluginUpdateTitle.textContent = `Доступна версия ${release.pluginVersion}`;
    elements.pluginUpdateMessage.textContent =
      'Установим новые скиллы Brelix. После этого останется подтвердить обновление в Codex.';
    elements.installPluginUpdate.textContent = `Обновить плагин до ${release.pluginVersion}`;
  }
}

// Installs; when changed files stop it, asks before replacing them and tries
// once more. A declined question ends with the first error.
async function installPluginContent() {
  try {
    return await invoke('install_plugin_content_update', { allowModified: false });
  } catch (failure) {
    if (toClientError(failure).code !== 'modified_files_confirmation_required') throw failure;
    if (!confirmed('replaceModifiedPluginFiles')) throw failure;
    return invoke('install_plugin_content_update', { allowModified: true });
  }
}

function showInstalled(outcome) {
  const { release, operation, codexOpened } = outcome;
  renderCodexStatus(operation.status);
  // Until the next check the installed release counts as up to date.
  state.pluginUpdateStatus = {
    state: 'up_to_date',
    installerVersion: operation.status.appVersion,
    currentPluginVersion: release.pluginVersion,
    release,
  };
  elements.pluginUpdatePanel.hidden = true;
  showCodexUpdatePanel(release.pluginVersion, codexOpened);
}

function showClaudeFolderOutcome(outcome) {
  if (outcome.claudeOperation && outcome.claudeOperation.changedFiles.length > 0) {
    showClaudeNotice('Папка Brelix обновлена вместе с плагином. Ваши документы не изменялись.');
  } else if (outcome.claudeSyncError) {
    showClaudeNotice(
      `Папка Brelix не обновлена автоматически: ${toClientError(outcome.claudeSyncError).message} Нажмите «Восстановить папку», чтобы обновить её с сохранением резервной копии.`,
      'warning',
    );
  }
}

// Manages `busy` itself; never fails.
export async function applyPluginUpdate() {
  if (state.busy || state.pluginUpdateStatus?.state !== 'available') return;
  clearNotice();
  setBusy(true);
  elements.pluginUpdateIcon.innerHTML = iconSvg('loader-circle');
  elements.pluginUpdatePanel.classList.add('is-downloading');
  elements.pluginUpdateProgress.hidden = false;
  elements.pluginUpdateProgress.removeAttribute('value');
  elements.pluginUpdateMessage.textContent = 'Скачиваем обновление и проверяем его безопасность…';
  try {
    const outcome = await installPluginContent();
    showInstalled(outcome);
    await refreshClaudeStatus().catch(() => {});
    showClaudeFolderOutcome(outcome);
    const next = outcome.codexOpened
      ? ' Подтвердите обновление в Codex'
      : ' Откройте Codex вручную и подтвердите обновление';
    showNotice(
      `Плагин ${outcome.release.pluginVersion} подготовлен.${next}, затем полностью перезапустите Codex.${backupSuffix(outcome.operation)}`,
    );
  } catch (failure) {
    elements.pluginUpdatePanel.classList.remove('is-downloading');
    elements.pluginUpdateProgress.hidden = true;
    elements.pluginUpdateMessage.textContent = 'Обновление не применено. Текущая проверенная версия сохранена.';
    showNotice(toClientError(failure).message, 'error');
    await refreshCodexStatus().catch(() => {});
  } finally {
    setBusy(false);
    renderPluginUpdate(state.pluginUpdateStatus);
  }
  // The panel offered again after a failure, or the one-step panel after a
  // success, and the notice.
  bringIntoView(elements.pluginUpdatePanel, elements.codexUpdatePanel, elements.notice);
}
