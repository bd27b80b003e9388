// The application's own update: the check through the shell's updater, the
// update panel, and the download and install with its progress, then the
// restart.

import { checkForAppUpdate, downloadAndInstallAppUpdate, restartApplication } from './bridge.js';
import { elements } from './elements.js';
import { resetUpdateButton, showNotice, showToolInstallLabel } from './render.js';
import { bringIntoView } from './reveal.js';
import { state } from './state.js';
import { classifyUpdaterError, updaterFailureText } from './update-errors.js';

const DEFAULT_RELEASE_NOTES =
  'Обновите Brelix Plugin Tomsu, чтобы получить последние улучшения. Ваши настройки и подключения сохранятся.';
const INSTALLED = 'Обновление установлено. Сейчас приложение перезапустится.';

export async function runAppUpdateCheck(mode) {
  state.lastAppCheckAt = Date.now();
  if (!state.pendingAppUpdate) elements.updateCaption.textContent = 'Проверяем…';
  let update;
  try {
    update = await checkForAppUpdate();
  } catch (failure) {
    const classified = classifyUpdaterError(failure);
    if (!state.pendingAppUpdate) resetUpdateButton();
    // A silent check speaks only of a bad signature or a cause it cannot name.
    if (mode === 'manual' || classified.kind === 'invalid_signature' || classified.kind === 'unknown') {
      showNotice(updaterFailureText(classified), classified.kind === 'not_found' ? 'warning' : 'error');
    }
    return;
  }
  if (!update) {
    state.pendingAppUpdate = null;
    elements.updatePanel.hidden = true;
    resetUpdateButton();
    if (mode === 'manual') showNotice('У вас установлена актуальная версия приложения.');
    return;
  }
  state.pendingAppUpdate = update;
  renderAppUpdate(update);
  if (mode === 'manual') showNotice(`Доступно обновление ${update.version}.`);
}

export function renderAppUpdate(update) {
  elements.updatePanel.hidden = false;
  elements.updatePanel.classList.remove('is-downloading');
  elements.updateProgress.hidden = true;
  elements.updateProgress.removeAttribute('value');
  elements.updateTitle.textContent = `Вышла новая версия ${update.version}`;
  elements.updateMessage.textContent = String(update.body ?? '').trim() || DEFAULT_RELEASE_NOTES;
  elements.installUpdate.textContent = `Обновить до ${update.version}`;
  showToolInstallLabel(update.version);
}

// Whole kilobytes received, at least 1; halves round up.
const kilobytes = (bytes) => Math.max(1, Math.round(bytes / 1024));

// Renders the updater's download events on the panel, the bar and the caption.
function downloadProgressView() {
  const bar = elements.updateProgress;
  let downloaded = 0;
  let total = null;
  return (event) => {
    switch (event?.event) {
      case 'Started':
        downloaded = 0;
        total = event.data?.contentLength || null;
        if (total) {
          bar.max = total;
          bar.value = 0;
        } else {
          bar.removeAttribute('value');
        }
        elements.updateMessage.textContent =
          'Скачиваем подписанное обновление. Приложение перезапустится автоматически.';
        elements.updateCaption.textContent = 'Загрузка обновления…';
        break;
      case 'Progress':
        downloaded += event.data?.chunkLength ?? 0;
        if (total) {
          bar.value = downloaded;
          elements.updateMessage.textContent = `Загружено ${Math.min(100, Math.round((downloaded * 100) / total))}%`;
        } else {
          elements.updateMessage.textContent = `Загружено ${kilobytes(downloaded)} КБ`;
        }
        elements.updateCaption.textContent = `Загружено ${kilobytes(downloaded)} КБ`;
        break;
      case 'Finished':
        if (total) bar.value = total;
        elements.updateMessage.textContent = INSTALLED;
        elements.updateCaption.textContent = 'Обновление проверено и установлено';
        break;
      default:
        break;
    }
  };
}

// Called with `busy` held by the button that asked for it; never fails. The
// panel with its progress, and then the outcome, are brought into view: the
// tools button that may have started it sits far below them.
export async function applyAppUpdate(update) {
  elements.updatePanel.classList.add('is-downloading');
  elements.updateProgress.hidden = false;
  elements.installUpdate.textContent = 'Скачиваем обновление…';
  bringIntoView(elements.updatePanel);
  try {
    await downloadAndInstallAppUpdate(downloadProgressView());
    showNotice(INSTALLED);
    bringIntoView(elements.updatePanel, elements.notice);
    await restartApplication();
  } catch (failure) {
    // The update stays pending, so both buttons try again.
    const classified = classifyUpdaterError(failure);
    elements.updatePanel.classList.remove('is-downloading');
    elements.updateProgress.hidden = true;
    elements.installUpdate.textContent = `Повторить обновление до ${update.version}`;
    showNotice(updaterFailureText(classified), 'error');
    bringIntoView(elements.updatePanel, elements.notice);
  }
}
