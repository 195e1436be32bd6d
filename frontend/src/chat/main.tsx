import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "../styles/panel.css";
import { followStoredLanguage, syncLanguageFromSettings } from "../i18n";
import { exposeForPageTests } from "../testing";
import { markReady } from "../ready";
import { ChatOverlay } from "./ChatOverlay";

function Page() {
  useEffect(() => markReady("chat"), []);
  return <ChatOverlay />;
}

// The panel lives as long as the application: it follows a language stored
// meanwhile, and reads the settings again whenever it is shown.
followStoredLanguage();
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") void syncLanguageFromSettings();
});

exposeForPageTests();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
