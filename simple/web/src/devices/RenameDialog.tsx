// The dialog that gives a device a nickname (an empty one clears it).
import { Dialog, Portal } from "@chakra-ui/react";
import { useEffect, useRef, useState } from "react";
import { api } from "../api/api";
import { logger } from "../api/logger";
import type { DeviceDto } from "../api/types";
import { Button } from "../components/Button";
import { toaster } from "../frame/toaster";
import { useI18n } from "../i18n";
import { deviceDisplayName } from "./rules";

export const NICKNAME_MAX_LENGTH = 64;

export function RenameDialog({ open, device, onClose }: { open: boolean; device: DeviceDto; onClose: () => void }) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const name = deviceDisplayName(device);
  const hintName = device.model || name;

  useEffect(() => {
    if (open) {
      setText(device.nickname ?? "");
      setSaving(false);
    }
    // The field is filled afresh each time the dialog opens, not on every new device list.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const save = async () => {
    if (saving) return;
    const trimmed = text.trim();
    setSaving(true);
    try {
      await api.setDeviceNickname({ port: device.port, nickname: trimmed === "" ? null : trimmed });
      setSaving(false);
      onClose();
    } catch (error) {
      setSaving(false);
      logger.error("nickname.update_failed", { kind: "device", port: device.port }, error);
      toaster.create({ type: "error", title: t("sidebar.renameFailed"), description: t("sidebar.renameFailedDesc"), duration: 5000 });
    }
  };

  return (
    <Dialog.Root
      open={open}
      placement="center"
      initialFocusEl={() => input.current}
      onOpenChange={(details) => {
        if (!details.open && !saving) onClose();
      }}
    >
      <Portal>
        <Dialog.Backdrop />
        <Dialog.Positioner>
          <Dialog.Content minWidth="380px" maxWidth="440px" bg="var(--bg-popover)" color="var(--text-primary)" data-dialog="rename">
            <Dialog.Header flexDirection="column" alignItems="flex-start" gap="2px">
              <Dialog.Title>{t("sidebar.renameDevice")}</Dialog.Title>
              <span className="dialog-subtitle">{name}</span>
            </Dialog.Header>
            <Dialog.Body>
              <form
                onSubmit={(event) => {
                  event.preventDefault();
                  void save();
                }}
                className="rename-form"
              >
                <label className="field">
                  <span className="control-label">{t("sidebar.deviceNickname")}</span>
                  <input
                    ref={input}
                    value={text}
                    maxLength={NICKNAME_MAX_LENGTH}
                    placeholder={hintName}
                    onChange={(event) => setText(event.target.value)}
                  />
                </label>
                <span className="control-description">{t("sidebar.renameHint", { name: hintName })}</span>
              </form>
            </Dialog.Body>
            <Dialog.Footer>
              <Button onClick={onClose} disabled={saving}>
                {t("common.cancel")}
              </Button>
              <Button variant="primary" loading={saving} onClick={() => void save()}>
                {saving ? t("common.saving") : t("common.save")}
              </Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
