import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "../styles/panel.css";
import { markReady } from "../ready";

function ChatPanel() {
  useEffect(() => markReady("chat"), []);
  return <div className="h-full w-full" />;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ChatPanel />
  </StrictMode>,
);
