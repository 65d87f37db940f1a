// The dialog that hands the user over to the full interface.
import { CloseButton, Dialog, Portal } from "@chakra-ui/react";
import { TriangleAlert, Zap } from "lucide-react";
import { useState } from "react";
import { api } from "../api/api";
import { logger } from "../api/logger";
import { Button } from "../components/Button";
import { useI18n } from "../i18n";
import { toaster } from "./toaster";

export function AdvancedModeDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useI18n();
  const [switching, setSwitching] = useState(false);
  const confirm = () => {
    if (switching) return;
    setSwitching(true);
    api.switchToAdvancedUI().catch((error: unknown) => {
      setSwitching(false);
      logger.error("advanced_mode.switch_to_advanced_ui_failed", {}, error);
      const description =
        typeof error === "string" ? error : error instanceof Error ? error.message : t("common.unknown");
      toaster.create({ type: "error", title: t("advancedMode.dialogTitle"), description, closable: true });
    });
  };
  return (
    <Dialog.Root open={open} onOpenChange={(details) => (details.open ? undefined : onClose())} placement="center">
      <Portal>
        <Dialog.Backdrop />
        <Dialog.Positioner>
          <Dialog.Content minWidth="420px" maxWidth="480px" bg="var(--bg-popover)" color="var(--text-primary)">
            <Dialog.Header>
              <Dialog.Title display="flex" alignItems="center" gap="8px">
                <Zap size={18} color="var(--color-orange)" />
                {t("advancedMode.dialogTitle")}
              </Dialog.Title>
            </Dialog.Header>
            <Dialog.Body display="flex" flexDirection="column" gap="12px" fontSize="14px">
              <p style={{ margin: 0, color: "var(--text-secondary)" }}>{t("advancedMode.dialogDescription")}</p>
              <div
                style={{
                  display: "flex",
                  gap: 8,
                  padding: 12,
                  borderRadius: "var(--radius-m)",
                  color: "var(--color-orange)",
                  background: "color-mix(in srgb, var(--color-orange) 12%, transparent)",
                }}
              >
                <TriangleAlert size={16} style={{ flex: "none", marginTop: 2 }} />
                <span>{t("advancedMode.dialogWarning")}</span>
              </div>
            </Dialog.Body>
            <Dialog.Footer>
              <Button onClick={onClose} disabled={switching}>
                {t("advancedMode.cancel")}
              </Button>
              <Button variant="primary" onClick={confirm} loading={switching}>
                {t("advancedMode.confirm")}
              </Button>
            </Dialog.Footer>
            <Dialog.CloseTrigger asChild>
              <CloseButton size="sm" />
            </Dialog.CloseTrigger>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
