// Set once a page's root has rendered: page tests and the start-up
// measurement wait for it, and the back end holds work (the hidden panels'
// pages, events for a panel still loading) until the page says so.
export function markReady(page: string): void {
  document.documentElement.dataset.ready = page;
  window.__VELLACOR__?.ready?.();
}

// The same, once the first frame is on the display (the timer runs after the
// frame the animation callback precedes), or at once while the page is hidden:
// a hidden page draws no frames.
export function markReadyAfterFirstFrame(page: string): void {
  let done = false;
  const mark = () => {
    if (done) return;
    done = true;
    document.removeEventListener("visibilitychange", mark);
    markReady(page);
  };
  if (document.visibilityState === "hidden") return mark();
  document.addEventListener("visibilitychange", mark);
  requestAnimationFrame(() => setTimeout(mark, 0));
}
