// Failures of update checks and installs, as the page reports them.

// Kinds of updater failure, tried in this order on the lower-cased text; the
// first kind with a matching substring wins.
const UPDATER_FAILURE_KINDS = [
  {
    kind: 'offline',
    substrings: ['network', 'offline', 'dns', 'timed out', 'connection'],
    title: 'Нет связи с сервером обновлений',
    message: () => 'Проверьте интернет-соединение и повторите позже. Подготовленные файлы плагина не изменены.',
  },
  {
    kind: 'not_found',
    substrings: ['404', 'not found'],
    title: 'Обновление пока не опубликовано',
    message: () => 'Сервер обновлений не вернул подписанный релиз. Текущая версия продолжит работать.',
  },
  {
    kind: 'not_configured',
    substrings: ['not configured', 'configuration', 'pubkey'],
    title: 'Обновления отключены в этой сборке',
    message: () => 'Development-сборка не содержит production public key. Установленный plugin bundle не изменён.',
  },
  {
    kind: 'invalid_signature',
    substrings: ['signature', 'minisign', 'public key'],
    title: 'Подпись обновления не прошла проверку',
    message: () =>
      'Обновление не установлено. Не скачивайте его из другого источника; сообщите об ошибке поддержке Brelix.',
  },
];

const UNKNOWN_FAILURE = {
  kind: 'unknown',
  title: 'Не удалось проверить обновления',
  message: (text) => `Текущая версия и plugin bundle сохранены. Техническая причина: ${text}`,
};

// An error object's message, or the failure itself as text.
function failureTextOf(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// {kind, title, message}; the unknown kind quotes the text as it came.
export function classifyUpdaterError(failure) {
  const text = failureTextOf(failure);
  const lowered = text.toLowerCase();
  const row =
    UPDATER_FAILURE_KINDS.find(({ substrings }) => substrings.some((part) => lowered.includes(part))) ?? UNKNOWN_FAILURE;
  return { kind: row.kind, title: row.title, message: row.message(text) };
}

export function updaterFailureText(classified) {
  return `${classified.title}. ${classified.message}`;
}

// Content-check failures that are reported even by a silent check.
export const SECURITY_ERROR_CODES = new Set([
  'content_signature_mismatch',
  'invalid_content_signature',
  'invalid_content_manifest',
  'invalid_content_public_key',
]);
