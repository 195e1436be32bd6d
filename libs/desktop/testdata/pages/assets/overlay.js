import { forward, report } from "/assets/shared.js";

await forward("ping");
await report("overlay");
