import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "../styles/panel.css";
import "../i18n";
import { exposeForPageTests } from "../testing";
import { markReady } from "../ready";

function ChatPanel() {
  useEffect(() => markReady("chat"), []);
  return <div className="h-full w-full" />;
}

exposeForPageTests();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ChatPanel />
  </StrictMode>,
);
