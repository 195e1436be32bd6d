// Set once a page's root has rendered: page tests and the start-up
// measurement wait for it, and the back end holds work (the hidden panels'
// pages, events for a panel still loading) until the page says so.
export function markReady(page: string): void {
  document.documentElement.dataset.ready = page;
  window.__VELLACOR__?.ready?.();
}
