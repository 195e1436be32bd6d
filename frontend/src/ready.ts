// Set once a page's root has rendered: page tests and the start-up
// measurement wait for it.
export function markReady(page: string): void {
  document.documentElement.dataset.ready = page;
}
