import { useAppVersion } from "./appVersion";
import { UpdateChecker } from "../update-checker/UpdateChecker";
import { useUpdateServiceConfigured } from "../../stores/updateServiceStore";

export function Footer() {
  const version = useAppVersion();
  // A build without an update host looks for nothing and offers nothing.
  const updates = useUpdateServiceConfigured();
  return (
    <footer className="flex items-center justify-end gap-2 border-t border-base-300 px-4 py-1 text-sm text-base-content/70">
      {updates && (
        <>
          <UpdateChecker />
          <span>•</span>
        </>
      )}
      {version && <span data-testid="app-version">v{version}</span>}
    </footer>
  );
}
export default Footer;
