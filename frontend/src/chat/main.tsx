import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "../styles/panel.css";
import "../i18n";
import { exposeForPageTests } from "../testing";
import { markReady } from "../ready";
import { ChatOverlay } from "./ChatOverlay";

function Page() {
  useEffect(() => markReady("chat"), []);
  return <ChatOverlay />;
}

exposeForPageTests();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
