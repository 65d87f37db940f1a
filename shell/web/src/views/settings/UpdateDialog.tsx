import { Dialog, Portal } from "@chakra-ui/react";
import { CircleArrowUp, X } from "lucide-react";
import { api, logger, useI18n } from "../../api";
import { Button } from "../../controls";
import { safeDownloadUrl, type UpdateInfo } from "../notices";
import "./settings.css";

export interface UpdateDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  updateInfo: UpdateInfo | null;
}

/** Tells of a new version with its release notes; a required update cannot be dismissed. */
export function UpdateDialog({ open, onOpenChange, updateInfo }: UpdateDialogProps) {
  const { t } = useI18n();
  const dismissable = updateInfo !== null && !updateInfo.forceUpdate;

  const updateNow = () => {
    if (updateInfo === null) return;
    const url = safeDownloadUrl(updateInfo.downloadUrl);
    if (url !== null)
      api.openExternalUrl(url).catch((error: unknown) => logger.error("update.download_open_failed", undefined, error));
    if (dismissable) onOpenChange(false);
  };

  return (
    <Dialog.Root
      open={open && updateInfo !== null}
      onOpenChange={(details) => {
        if (dismissable) onOpenChange(details.open);
      }}
      closeOnEscape={dismissable}
      closeOnInteractOutside={dismissable}
      placement="center"
      lazyMount
      unmountOnExit
    >
      <Portal>
        <Dialog.Backdrop className="update-backdrop" />
        <Dialog.Positioner>
          <Dialog.Content className="update-dialog" data-testid="update-dialog">
            <Dialog.Header className="update-dialog-header">
              <span className="update-dialog-tile">
                <CircleArrowUp size={22} />
              </span>
              <div className="update-dialog-heading">
                <Dialog.Title className="update-dialog-title">{t("settings.system.updateAvailable")}</Dialog.Title>
                <span className="update-dialog-version">Version {updateInfo?.version ?? ""}</span>
              </div>
              {dismissable ? (
                <Dialog.CloseTrigger className="update-dialog-close" aria-label={t("common.cancel")}>
                  <X size={18} />
                </Dialog.CloseTrigger>
              ) : null}
            </Dialog.Header>
            <Dialog.Body className="update-dialog-body">
              {updateInfo?.forceUpdate ? <p className="update-dialog-required">{t("settings.system.forceUpdateRequired")}</p> : null}
              <div>
                <h3 className="update-dialog-notes-heading">{t("settings.system.releaseNotes")}</h3>
                <div className="update-dialog-notes">{updateInfo?.releaseNotes ?? ""}</div>
              </div>
            </Dialog.Body>
            <Dialog.Footer className="update-dialog-footer">
              {dismissable ? (
                <Button variant="secondary" onClick={() => onOpenChange(false)}>
                  {t("settings.system.updateLater")}
                </Button>
              ) : null}
              <Button onClick={updateNow}>{t("settings.system.updateNow")}</Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
