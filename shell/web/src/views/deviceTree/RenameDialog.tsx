import { Dialog, Portal } from "@chakra-ui/react";
import { PencilLine } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { api, logger, useI18n } from "../../api";
import { Button } from "../../controls";
import { showError } from "../notices";
import { nicknameToSend } from "./scopeTree";

export interface RenameDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  kind: "device" | "output";
  port: string;
  nickname?: string | undefined;
  deviceName?: string;
  deviceModel?: string;
  outputId?: string;
  outputName?: string;
}

export const NICKNAME_MAX_LENGTH = 64;

/** Sets or clears the nickname of a device or an output. */
export function RenameDialog(props: RenameDialogProps) {
  const { open, onOpenChange, kind, port, nickname, deviceName = "", deviceModel = "", outputId = "", outputName = "" } = props;
  const { t } = useI18n();
  const [text, setText] = useState(nickname ?? "");
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (open) setText(nickname ?? "");
  }, [open, nickname]);

  const fallback = kind === "device" ? deviceModel || deviceName : outputName;
  const subtitle = kind === "device" ? deviceName : outputName;

  const save = async (event?: FormEvent) => {
    event?.preventDefault();
    if (saving) return;
    const value = nicknameToSend(text);
    setSaving(true);
    try {
      if (kind === "device") await api.setDeviceNickname({ port, nickname: value });
      else await api.setOutputNickname({ port, outputId, nickname: value });
      onOpenChange(false);
    } catch (error) {
      logger.error("nickname.update_failed", { kind, port }, error);
      showError(t("sidebar.renameFailed"), t("sidebar.renameFailedDesc"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog.Root
      open={open}
      onOpenChange={(details) => {
        if (!saving) onOpenChange(details.open);
      }}
      closeOnEscape={!saving}
      closeOnInteractOutside={!saving}
      placement="center"
      lazyMount
      unmountOnExit
      initialFocusEl={() => input.current}
    >
      <Portal>
        <Dialog.Backdrop className="velkora-backdrop" />
        <Dialog.Positioner>
          <Dialog.Content className="velkora-dialog rename-dialog" data-testid="rename-dialog">
            <form onSubmit={save}>
              <Dialog.Header className="velkora-dialog-header">
                <PencilLine size={18} aria-hidden="true" />
                <div className="velkora-dialog-heading">
                  <Dialog.Title className="velkora-dialog-title">
                    {t(kind === "device" ? "sidebar.renameDevice" : "sidebar.renameOutput")}
                  </Dialog.Title>
                  <div className="velkora-dialog-subtitle">{subtitle}</div>
                </div>
              </Dialog.Header>
              <Dialog.Body className="velkora-dialog-body">
                <label className="velkora-field">
                  <span className="velkora-field-label">
                    {t(kind === "device" ? "sidebar.deviceNickname" : "sidebar.outputNickname")}
                  </span>
                  <input
                    ref={input}
                    className="velkora-input"
                    name="nickname"
                    value={text}
                    maxLength={NICKNAME_MAX_LENGTH}
                    placeholder={fallback}
                    onChange={(event) => setText(event.target.value)}
                  />
                  <span className="velkora-field-hint">{t("sidebar.renameHint", { name: fallback })}</span>
                </label>
              </Dialog.Body>
              <Dialog.Footer className="velkora-dialog-footer">
                <Button variant="secondary" disabled={saving} onClick={() => onOpenChange(false)}>
                  {t("common.cancel")}
                </Button>
                <Button type="submit" isLoading={saving}>
                  {t(saving ? "common.saving" : "common.save")}
                </Button>
              </Dialog.Footer>
            </form>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
