import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "./styles/main.css";
import "./i18n";
import { App } from "./App";
import { useModelStore } from "./stores/modelStore";
import { startSignInGate } from "./signInGate";
import { exposeForPageTests } from "./testing";
import { markReadyAfterFirstFrame } from "./ready";

function Root() {
  // The hidden panels' pages load into this same web process when the page
  // is ready: not before its first screen is painted.
  useEffect(() => markReadyAfterFirstFrame("main"), []);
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
