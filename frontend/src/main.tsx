import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "./styles/main.css";
import "./i18n";
import { App } from "./App";
import { useModelStore } from "./stores/modelStore";
import { exposeForPageTests } from "./testing";
import { markReady } from "./ready";

function Root() {
  useEffect(() => markReady("main"), []);
  return <App />;
}

exposeForPageTests();
// Not awaited: the model list arrives while the first screen draws.
void useModelStore.getState().initialize();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
