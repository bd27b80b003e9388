// Brings into view what a user's action has just shown. At the window's own
// size the page is taller than the window: the tools row sits below the fold
// while the notices and panels it writes stand near the top, so without this a
// click may change nothing the user can see.
//
// Only the handlers of user actions call this. What the start-up sequence and
// the silent update checks show never moves the page: the user did not ask
// for it and may be reading something else.

// Room left between what is revealed and the window's edge.
export const EDGE_MARGIN_PX = 16;

// How far to scroll (negative: up) so that the span from `top` to `bottom`,
// in window coordinates, lies inside a window `viewportHeight` high with
// `margin` to spare: to the nearest edge, and no further than its top when
// the span is taller than the window. Zero when it is already in view.
export function nearestEdgeOffset(top, bottom, viewportHeight, margin = EDGE_MARGIN_PX) {
  if (top < margin) return top - margin;
  const overflow = bottom - (viewportHeight - margin);
  if (overflow > 0) return Math.min(overflow, top - margin);
  return 0;
}

const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// Scrolls the page by the least distance that shows every displayed element
// of `elements` together; hidden ones are passed over. Instant when the user
// prefers reduced motion, smooth otherwise.
export function bringIntoView(...elements) {
  const boxes = elements
    .filter((element) => element.getClientRects().length > 0)
    .map((element) => element.getBoundingClientRect());
  if (boxes.length === 0) return;
  const top = Math.min(...boxes.map((box) => box.top));
  const bottom = Math.max(...boxes.map((box) => box.bottom));
  const offset = nearestEdgeOffset(top, bottom, document.documentElement.clientHeight);
  if (offset === 0) return;
  window.scrollBy({ top: offset, behavior: reducedMotion() ? 'instant' : 'smooth' });
}
