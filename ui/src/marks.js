// The three brand marks of the page, drawn for this page. The
// application and Claude marks travel inside the script as SVG data URLs; the
// Codex mark is its own file under /assets/, whose built address Vite supplies.

import codexMarkUrl from './assets/brand-codex.svg';

function svgDataUrl(svg) {
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

// Seven filled shapes on the 37.4408 by 34.399 view box.
const APP_MARK_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="37.4408" height="34.399" viewBox="0 0 37.4408 34.399" fill="none">' +
  '<path fill="#C5F270" d="M0 16.2V8.1A8.1 8.1 0 0 1 8.1 0H17.72V8.1A8.1 8.1 0 0 1 9.62 16.2Z"/>' +
  '<path fill="#1BA560" d="M19.72 16.2V0A17.72 16.2 0 0 1 37.44 16.2Z"/>' +
  '<path fill="#48A8EF" d="M16.96 26.3A8.1 8.1 0 1 1 0.76 26.3A8.1 8.1 0 1 1 16.96 26.3Z"/>' +
  '<path fill="#5BCDA7" d="M19.72 18.2H29.34A8.1 8.1 0 0 1 37.44 26.3V34.399H27.82A8.1 8.1 0 0 1 19.72 26.3Z"/>' +
  '<path fill="#C5F270" d="M31.58 26.3A3 3 0 1 1 25.58 26.3A3 3 0 1 1 31.58 26.3Z"/>' +
  '<path fill="#1BA560" d="M8.86 18.2A8.1 8.1 0 0 1 8.86 34.4Z"/>' +
  '<path fill="#0C841A" d="M19.72 16.2V7.6A9.5 8.6 0 0 1 29.22 16.2Z"/>' +
  '</svg>';

// One shape clipped to the 24 by 24 square.
const CLAUDE_MARK_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none">' +
  '<defs><clipPath id="brand-claude-clip"><rect width="24" height="24"/></clipPath></defs>' +
  '<g clip-path="url(#brand-claude-clip)"><path fill="#D97757" d="M11.01 8.54L10.66 1.99L11.41 0.82L12.28 1.9L12.63 8.45L13.29 8.64L16.17 4.59L17.37 4.04L17.3 5.36L14.63 9.54L14.5 9.41L19.53 6.2L20.89 6.23L20.36 7.48L15.38 10.77L15.56 11.44L19.8 11.92L20.88 12.62L19.71 13.17L15.44 13.05L15.49 12.87L21.52 15.93L22.16 17.18L20.77 17.4L14.76 14.31L14.27 14.8L16.48 19.57L16.34 20.9L15.21 20.19L12.81 15.51L12.99 15.46L13.23 21.22L12.54 22.39L11.74 21.3L11.37 15.55L10.71 15.36L8.02 19.06L6.86 19.63L6.95 18.33L9.37 14.46L9.5 14.59L4.08 18.1L2.69 18.05L3.2 16.76L8.62 13.23L8.44 12.56L3.6 12.09L2.52 11.34L3.69 10.74L8.56 10.95L8.51 11.13L3.03 8.3L2.38 7.1L3.74 6.92L9.24 9.69L9.73 9.2L7.98 5.2L8.05 3.91L9.12 4.64L11.19 8.49Z"/></g>' +
  '</svg>';

export const appMarkUrl = svgDataUrl(APP_MARK_SVG);
export const claudeMarkUrl = svgDataUrl(CLAUDE_MARK_SVG);
export { codexMarkUrl };
