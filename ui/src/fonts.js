// The page's fonts are fetched before its markup is written. Drawn first with
// the fallback fonts, the whole page was laid out and painted a second time
// when the fonts swapped in, and WebKit's software painter pays for every
// full repaint. The wait is bounded: a font that fails or is slow holds the
// page back for at most FONT_WAIT_MS, and then swaps in whenever it arrives.

export const FONT_WAIT_MS = 500;

export function loadFonts(fontSet = document.fonts, waitMs = FONT_WAIT_MS) {
  const loads = Promise.allSettled([...fontSet].map((face) => face.load()));
  const timeout = new Promise((resolve) => setTimeout(resolve, waitMs));
  return Promise.race([loads, timeout]);
}
