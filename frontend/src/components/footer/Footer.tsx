import { useAppVersion } from "./appVersion";

// The update checker (its own component) takes its place at the start of
// this row; see the slot below.
export function Footer() {
  const version = useAppVersion();
  return (
    <footer className="flex items-center justify-end gap-2 border-t border-base-300 px-4 py-1 text-sm text-base-content/70">
      {/* update checker slot: <UpdateChecker /> and a "•" go here */}
      {version && <span data-testid="app-version">v{version}</span>}
    </footer>
  );
}
export default Footer;
