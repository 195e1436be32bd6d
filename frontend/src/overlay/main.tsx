import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "../styles/panel.css";
import { followStoredLanguage, syncLanguageFromSettings } from "../i18n";
import { exposeForPageTests } from "../testing";
import { markReady } from "../ready";
import { RecordingOverlay } from "./RecordingOverlay";

function Page() {
  useEffect(() => markReady("overlay"), []);
  return <RecordingOverlay syncLanguage={syncLanguageFromSettings} />;
}

followStoredLanguage();
exposeForPageTests();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
