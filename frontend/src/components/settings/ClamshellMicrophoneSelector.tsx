import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../generated/commands";
import { DeviceSelector } from "./MicrophoneSelector";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

// Only a machine with a lid has a use for it.
export function ClamshellMicrophoneSelector(props: Props) {
  const { t } = useTranslation();
  const [laptop, setLaptop] = useState(false);
  useEffect(() => {
    let live = true;
    commands
      .isLaptop()
      .then((r) => live && setLaptop(r.status === "ok" && r.data === true))
      .catch((e) => {
        console.error("Failed to check if device is laptop:", e);
        if (live) setLaptop(false);
      });
    return () => {
      live = false;
    };
  }, []);
  if (!laptop) return null;
  return (
    <DeviceSelector
      {...props}
      field="clamshell_microphone"
      title={t("settings.sound.clamshellMicrophone.title")}
      description={t("settings.sound.clamshellMicrophone.description")}
    />
  );
}
