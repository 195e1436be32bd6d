import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "./styles/main.css";
import "./i18n";
import { App } from "./App";
import { useModelStore } from "./stores/modelStore";
import { startSignInGate } from "./signInGate";
import { exposeForPageTests } from "./testing";
import { markReady } from "./ready";

function Root() {
  useEffect(() => markReady("main"), []);
  return <App />;
}

exposeForPageTests();
// Asked before the first render, all at once: the session decides the first
// screen, so its read leads; the model list arrives while that screen draws.
startSignInGate();
void useModelStore.getState().initialize();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
