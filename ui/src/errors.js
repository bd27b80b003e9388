// Command failures as the page shows them.

// Any rejection value as {code, message, details}: a ClientError object keeps
// its fields; anything else is an "unknown" error with its own text.
export function toClientError(value) {
  if (value !== null && typeof value === 'object' && 'code' in value && 'message' in value) {
    return {
      code: String(value.code),
      message: String(value.message),
      details: Array.isArray(value.details) ? value.details.map(String) : [],
    };
  }
  return { code: 'unknown', message: value instanceof Error ? value.message : String(value), details: [] };
}

// The message, then the details after one blank, joined with ", ".
export function failureText(error) {
  return error.details.length > 0 ? `${error.message} ${error.details.join(', ')}` : error.message;
}

// " Резервная копия: <dir>." when the operation made a backup, else nothing.
export function backupSuffix(outcome) {
  return outcome.backupDirectory ? ` Резервная копия: ${outcome.backupDirectory}.` : '';
}
