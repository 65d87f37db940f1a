// The dialogs over the pages: the window-close dialog that answers the shell's close request, and
// the update notices with the update dialog.
import { CloseButton, Dialog, Portal } from "@chakra-ui/react";
import { invokeShell, isInShell, shellBridge } from "@velkora/web-core/api/shell";
import { CircleArrowUp } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/api";
import { appConfigStore } from "../api/appConfigStore";
import { logger } from "../api/logger";
import type { UpdateInfo, WindowCloseBehavior } from "../api/types";
import { configuredUpdateBase, updateInfoFrom } from "@velkora/web-core/api/updateCheck";
import { updateOnService } from "@velkora/web-core/api/updateService";
import { Button } from "../components/Button";
import { useI18n } from "../i18n";
import { toaster } from "./toaster";

type CloseChoice = Exclude<WindowCloseBehavior, "ask">;

export interface CloseSteps {
  remember: (choice: CloseChoice) => Promise<unknown>;
  execute: (choice: CloseChoice) => Promise<unknown>;
}

/** Saves the choice when asked to, then carries it out; gives whether it went through. */
export async function resolveClose(choice: CloseChoice, remember: boolean, steps: CloseSteps): Promise<boolean> {
  try {
    if (remember) await steps.remember(choice);
    await steps.execute(choice);
    return true;
  } catch (error) {
    logger.error("windowClose.resolve_failed", { action: choice, remember }, error);
    return false;
  }
}

export function WindowCloseDialog() {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [choice, setChoice] = useState<CloseChoice>("close_to_tray");
  const [remember, setRemember] = useState(false);
  const show = useCallback(() => {
    setChoice("close_to_tray");
    setRemember(false);
    setOpen(true);
  }, []);

  useEffect(() => {
    const bridge = shellBridge();
    if (!bridge) return;
    let alive = true;
    let unlisten: (() => unknown) | null = null;
    bridge.listen("window-close-requested", () => {
      if (!alive) return;
      setBusy(false);
      show();
    }).then(
      (remove) => {
        if (alive) unlisten = remove;
        else void remove();
      },
      (error: unknown) => logger.error("windowClose.listen_failed", {}, error),
    );
    return () => {
      alive = false;
      void unlisten?.();
    };
  }, [show]);

  const confirm = async () => {
    setOpen(false);
    setBusy(true);
    const done = await resolveClose(choice, remember, {
      remember: (value) => appConfigStore.updateAppConfig({ windowCloseBehavior: value }),
      execute: (value) => api.executeWindowCloseAction(value),
    });
    setBusy(false);
    if (!done) show();
  };

  const options: { value: CloseChoice; title: string; description: string }[] = [
    { value: "close_to_tray", title: t("windowClose.option.closeToTray"), description: t("windowClose.option.closeToTrayDescription") },
    { value: "exit_app", title: t("windowClose.option.exitApp"), description: t("windowClose.option.exitAppDescription") },
  ];

  return (
    <Dialog.Root
      role="alertdialog"
      open={open}
      placement="center"
      onOpenChange={(details) => {
        if (!details.open && !busy) setOpen(false);
      }}
    >
      <Portal>
        <Dialog.Backdrop backdropFilter="blur(4px)" />
        <Dialog.Positioner>
          <Dialog.Content width="90%" minWidth="min(420px, 90%)" maxWidth="520px" bg="var(--bg-popover)" color="var(--text-primary)" data-dialog="window-close">
            <Dialog.Header flexDirection="column" alignItems="flex-start" gap="4px">
              <Dialog.Title>{t("windowClose.title")}</Dialog.Title>
              <Dialog.Description color="var(--text-secondary)">{t("windowClose.description")}</Dialog.Description>
            </Dialog.Header>
            <Dialog.Body display="flex" flexDirection="column" gap="10px">
              <div role="radiogroup" className="close-options">
                {options.map((option) => (
                  <div
                    key={option.value}
                    role="radio"
                    tabIndex={0}
                    aria-checked={choice === option.value}
                    className={`close-option${choice === option.value ? " chosen" : ""}`}
                    onClick={() => setChoice(option.value)}
                    onKeyDown={(event) => {
                      if (event.key === " " || event.key === "Enter") {
                        event.preventDefault();
                        setChoice(option.value);
                      }
                    }}
                  >
                    <span className="radio-mark" />
                    <span className="close-option-text">
                      <strong>{option.title}</strong>
                      <span>{option.description}</span>
                    </span>
                  </div>
                ))}
              </div>
              <label className="checkbox-line">
                <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
                {t("windowClose.remember")}
              </label>
            </Dialog.Body>
            <Dialog.Footer>
              <Button onClick={() => setOpen(false)} disabled={busy}>
                {t("common.cancel")}
              </Button>
              <Button variant="primary" onClick={() => void confirm()}>
                {t("windowClose.confirm")}
              </Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}

// ---- Updates ----

export interface CheckOptions {
  openDialog: boolean;
  toastNone: boolean;
  toastError: boolean;
  source: "startup" | "manual";
}

async function readAppVersion(): Promise<string> {
  if (isInShell()) return String(await invokeShell<string>("app.version"));
  return String(import.meta.env?.VITE_VELKORA_VERSION ?? "");
}

export function readFrameworkVersion(): Promise<string> {
  return invokeShell<string>("app.framework_version").then(String);
}

export interface UpdateState {
  /** False when the build names no update-check service: no check then asks anything. */
  configured: boolean;
  appVersion: string;
  checking: boolean;
  update: UpdateInfo | null;
  dialogOpen: boolean;
  setDialogOpen: (open: boolean) => void;
  check: (options: CheckOptions) => Promise<void>;
}

export function useUpdates(): UpdateState {
  const { t, locale } = useI18n();
  const [appVersion, setAppVersion] = useState("");
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const started = useRef(false);
  const [base] = useState(configuredUpdateBase);

  useEffect(() => {
    readAppVersion().then(setAppVersion, (error: unknown) => logger.error("update.version.load_failed", {}, error));
  }, []);

  const check = useCallback(
    async (options: CheckOptions) => {
      if (!appVersion || base === null) return;
      setChecking(true);
      try {
        const found = updateInfoFrom(await api.checkForUpdate(appVersion, locale, { base }));
        const info = found ? updateOnService(found, base) : null;
        setUpdate(info);
        if (info) {
          if (info.forceUpdate === true || options.openDialog) setDialogOpen(true);
        } else {
          setDialogOpen(false);
          if (options.toastNone) {
            toaster.create({ type: "info", title: t("settings.system.updateNotAvailable"), description: t("settings.system.currentVersionLatest") });
          }
        }
      } catch (error) {
        logger.error("update.check_failed", { source: options.source }, error);
        if (options.toastError) toaster.create({ type: "error", title: t("settings.system.checkUpdateFailed") });
      } finally {
        setChecking(false);
      }
    },
    [appVersion, base, locale, t],
  );

  useEffect(() => {
    if (!appVersion || base === null || started.current) return;
    started.current = true;
    void check({ openDialog: false, toastNone: false, toastError: false, source: "startup" });
  }, [appVersion, base, check]);

  return { configured: base !== null, appVersion, checking, update, dialogOpen, setDialogOpen, check };
}

export function UpdateDialog({ state }: { state: UpdateState }) {
  const { t } = useI18n();
  const info = state.update;
  const forced = info?.forceUpdate === true;
  const close = () => {
    if (!forced) state.setDialogOpen(false);
  };
  return (
    <Dialog.Root
      open={!!info && state.dialogOpen}
      placement="center"
      closeOnEscape={!forced}
      closeOnInteractOutside={!forced}
      onOpenChange={(details) => {
        if (!details.open) close();
      }}
    >
      <Portal>
        <Dialog.Backdrop />
        <Dialog.Positioner>
          <Dialog.Content minWidth="400px" bg="var(--bg-popover)" color="var(--text-primary)" data-dialog="update">
            <Dialog.Header display="flex" alignItems="center" gap="10px">
              <CircleArrowUp size={28} color="var(--accent-color)" />
              <div style={{ display: "flex", flexDirection: "column" }}>
                <Dialog.Title>{t("settings.system.updateAvailable")}</Dialog.Title>
                <span className="dialog-subtitle">{t("settings.system.versionLine", { version: info?.version ?? "" })}</span>
              </div>
            </Dialog.Header>
            <Dialog.Body display="flex" flexDirection="column" gap="8px">
              {forced ? <p style={{ color: "var(--accent-color)", margin: 0 }}>{t("settings.system.forceUpdateRequired")}</p> : null}
              <strong>{t("settings.system.releaseNotes")}</strong>
              <pre className="release-notes">{info?.releaseNotes}</pre>
            </Dialog.Body>
            <Dialog.Footer>
              {forced ? null : <Button onClick={close}>{t("settings.system.updateLater")}</Button>}
              <Button
                variant="primary"
                onClick={() => {
                  const url = info?.downloadUrl;
                  const opening = url ? api.openExternalUrl(url) : Promise.resolve();
                  opening.catch(() => undefined).finally(close);
                }}
              >
                {t("settings.system.updateNow")}
              </Button>
            </Dialog.Footer>
            {forced ? null : (
              <Dialog.CloseTrigger asChild>
                <CloseButton size="sm" />
              </Dialog.CloseTrigger>
            )}
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
