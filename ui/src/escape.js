// Escaping for the few texts that go into markup: "&" first, then
// "<", ">" and the double quote; nothing else changes.
export function escapeHtml(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;');
}
