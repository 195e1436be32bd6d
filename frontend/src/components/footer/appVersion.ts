import { useEffect, useState } from "react";
import { app } from "../../bridge/plugins";

// The application's version as its configuration states it. When it cannot
// be read the page shows no number rather than a made-up one.
export async function readAppVersion(getVersion: () => Promise<string> = app.getVersion): Promise<string | null> {
  try {
    const v = await getVersion();
    return typeof v === "string" && v.trim() !== "" ? v : null;
  } catch (e) {
    console.error("Failed to get app version:", e);
    return null;
  }
}

export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void readAppVersion().then((v) => live && setVersion(v));
    return () => {
      live = false;
    };
  }, []);
  return version;
}
