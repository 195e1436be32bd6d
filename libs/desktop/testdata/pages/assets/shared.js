// Shared by the test pages: reports the page to the back end once loaded and
// forwards chosen events back, so tests can see what the page saw.
export async function report(page) {
  // Style sheets may still load while module scripts run.
  if (document.readyState !== "complete") await new Promise((resolve) => addEventListener("load", resolve));
  const root = document.getElementById("root");
  return window.__VELLACOR__.invoke("page_ready", {
    page,
    title: document.title,
    href: location.href,
    rootPadding: getComputedStyle(root).paddingLeft,
    rootColor: getComputedStyle(root).color,
  });
}

export function forward(event) {
  return window.__VELLACOR__.listen(event, (e) =>
    window.__VELLACOR__.invoke("page_got_event", { page: document.title, event: e.event, payload: e.payload }),
  );
}
