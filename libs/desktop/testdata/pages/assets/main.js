import { forward, report } from "/assets/shared.js";

document.addEventListener("securitypolicyviolation", (e) => {
  window.__VELLACOR__.invoke("page_csp_violation", { directive: e.violatedDirective, page: document.title });
});
window.__unlisten = await forward("ping");
await forward("pong");
await report("main");
