import { forward, report } from "/assets/shared.js";

await forward("ping");
// Listening: events held for this page may come now.
window.__VELLACOR__.ready();
await report("overlay");
