import { ListCollapse, Minus, Square, X } from "lucide-react";
import { useRef, useState } from "react";
import { api, logger, useI18n } from "../../api";
import { invokeShell, isInShell } from "@velkora/web-core/api/shell";
import { showError } from "../notices";
import { usePlatform } from "@velkora/web-core/platform";

function windowAction(operation: string): void {
  if (!isInShell()) return;
  invokeShell(operation).catch((error: unknown) => logger.error("titlebar.window_action_failed", { operation }, error));
}

async function toggleMaximize(): Promise<void> {
  if (!isInShell()) return;
  try {
    const maximized = await invokeShell<boolean>("window.is_maximized");
    await invokeShell(maximized ? "window.unmaximize" : "window.maximize");
  } catch (error) {
    logger.error("titlebar.window_action_failed", { operation: "maximize" }, error);
  }
}

/** The error's text as a notice shows it. */
export function errorText(error: unknown, unknown: string): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return unknown;
}

/** The window's own title bar: brand, drag region and window buttons. */
export function TitleBar() {
  const { t } = useI18n();
  const { isMacOS, isWindows, isLinux } = usePlatform();
  // Both interfaces are installed on Windows and on Linux: the simple one is a click away.
  const canSwitch = isWindows || isLinux;
  const [switching, setSwitching] = useState(false);
  const switchingRef = useRef(false);
  const drag = { "data-velkora-drag-region": "" };

  const switchToSimple = () => {
    if (switchingRef.current) return;
    switchingRef.current = true;
    setSwitching(true);
    api.switchToSimpleUI().catch((error: unknown) => {
      switchingRef.current = false;
      setSwitching(false);
      logger.error("titlebar.switch_to_simple_ui_failed", undefined, error);
      showError(t("settings.switchToSimpleUI"), errorText(error, t("common.unknown")));
    });
  };

  return (
    <header className="title-bar">
      {!isMacOS ? (
        <div className="title-brand" {...drag}>
          <picture className="title-logo-mark" aria-hidden="true">
            <source srcSet="/Velkora-White.svg" media="(prefers-color-scheme: dark)" />
            <img src="/Velkora-Black.svg" alt="" width={32} height={18} draggable={false} fetchPriority="high" />
          </picture>
          <picture className="title-logo-text">
            <source srcSet="/VELKORA-Dark.png" media="(prefers-color-scheme: dark)" />
            <img src="/VELKORA-Light.png" alt={t("app.title")} width={70} height={11} draggable={false} fetchPriority="high" />
          </picture>
        </div>
      ) : null}
      <div className="title-drag" {...drag} />
      {!isMacOS ? (
        <div className="title-controls">
          {canSwitch ? (
            <button
              type="button"
              className="title-button title-switch"
              title={t("settings.switchToSimpleUI")}
              style={switching ? { opacity: 0.6 } : undefined}
              onClick={switchToSimple}
            >
              <ListCollapse size={12} />
              <span>{t("settings.switchToSimpleUI")}</span>
            </button>
          ) : null}
          <button type="button" className="title-button" aria-label={t("common.minimize")} title={t("common.minimize")} onClick={() => windowAction("window.minimize")}>
            <Minus size={10} />
          </button>
          <button type="button" className="title-button" aria-label={t("common.maximize")} title={t("common.maximize")} onClick={() => void toggleMaximize()}>
            <Square size={10} />
          </button>
          <button type="button" className="title-button title-close" aria-label={t("common.closeWindow")} title={t("common.closeWindow")} onClick={() => windowAction("window.close")}>
            <X size={10} />
          </button>
        </div>
      ) : null}
    </header>
  );
}
