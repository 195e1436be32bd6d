import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import "./styles/main.css";
import "./i18n";
import { commands } from "./generated/commands";
import { useTheme } from "./theme/theme";
import { exposeForPageTests } from "./testing";
import { markReady } from "./ready";

function App() {
  useTheme();
  useEffect(() => {
    // On X11 the accessibility permission the onboarding waits for is always
    // there: set up the input simulator and the shortcuts at once.
    (async () => {
      for (const [name, call] of [
        ["initialize_input_simulator", commands.initializeInputSimulator],
        ["initialize_shortcuts", commands.initializeShortcuts],
      ] as const) {
        try {
          const r = await call();
          if (r.status === "error") console.error(`Failed to run ${name}: ${r.error}`);
        } catch (e) {
          console.error(`Failed to run ${name}:`, e);
        }
      }
    })();
    markReady("main");
  }, []);
  return (
    <main className="flex h-screen flex-col items-center justify-center gap-2 select-none">
      <h1 className="text-2xl font-semibold">Vellacor</h1>
    </main>
  );
}

exposeForPageTests();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
