import { Dialog, Portal } from "@chakra-ui/react";
import { useEffect, useState, type KeyboardEvent } from "react";
import { useI18n, type WindowCloseBehavior } from "../../api";
import { Button, RippleCard } from "../../controls";

export interface WindowCloseDialogProps {
  open: boolean;
  busy: boolean;
  onCancel: () => void;
  onConfirm: (action: WindowCloseBehavior, remember: boolean) => void;
}

const OPTIONS = [
  { value: "close_to_tray", title: "windowClose.option.closeToTray", description: "windowClose.option.closeToTrayDescription" },
  { value: "exit_app", title: "windowClose.option.exitApp", description: "windowClose.option.exitAppDescription" },
] as const satisfies readonly { value: WindowCloseBehavior; title: string; description: string }[];

/** Asks whether closing the window hides it to the tray or quits, and whether to remember that. */
export function WindowCloseDialog({ open, busy, onCancel, onConfirm }: WindowCloseDialogProps) {
  const { t } = useI18n();
  const [action, setAction] = useState<WindowCloseBehavior>("close_to_tray");
  const [remember, setRemember] = useState(false);

  useEffect(() => {
    if (open) {
      setAction("close_to_tray");
      setRemember(false);
    }
  }, [open]);

  const choose = (value: WindowCloseBehavior) => (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === " " || event.key === "Enter") {
      event.preventDefault();
      setAction(value);
    }
  };

  return (
    <Dialog.Root
      role="alertdialog"
      open={open}
      onOpenChange={(details) => {
        if (!details.open && !busy) onCancel();
      }}
      closeOnEscape={!busy}
      closeOnInteractOutside={!busy}
      placement="center"
      lazyMount
      unmountOnExit
    >
      <Portal>
        <Dialog.Backdrop className="velkora-backdrop" />
        <Dialog.Positioner>
          <Dialog.Content className="velkora-dialog close-dialog" data-testid="window-close-dialog">
            <Dialog.Header className="velkora-dialog-header is-stacked">
              <Dialog.Title className="velkora-dialog-title is-large">{t("windowClose.title")}</Dialog.Title>
              <Dialog.Description className="velkora-dialog-subtitle">{t("windowClose.description")}</Dialog.Description>
            </Dialog.Header>
            <Dialog.Body className="velkora-dialog-body">
              <div role="radiogroup" aria-label={t("windowClose.title")} className="close-options">
                {OPTIONS.map((option) => {
                  const chosen = action === option.value;
                  return (
                    <RippleCard
                      key={option.value}
                      hoverable
                      ripple
                      role="radio"
                      tabIndex={0}
                      aria-checked={chosen}
                      data-value={option.value}
                      className={`close-option${chosen ? " is-chosen" : ""}`}
                      onClick={() => setAction(option.value)}
                      onKeyDown={choose(option.value)}
                    >
                      <span className="close-option-marker">
                        <span className="close-option-dot" />
                      </span>
                      <span className="close-option-text">
                        <span className="close-option-title">{t(option.title)}</span>
                        <span className="close-option-description">{t(option.description)}</span>
                      </span>
                    </RippleCard>
                  );
                })}
              </div>
              <label className="close-remember">
                <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
                <span>{t("windowClose.remember")}</span>
              </label>
            </Dialog.Body>
            <Dialog.Footer className="velkora-dialog-footer is-spread">
              <Button variant="secondary" disabled={busy} onClick={onCancel}>
                {t("common.cancel")}
              </Button>
              <Button isLoading={busy} onClick={() => onConfirm(action, remember)}>
                {t("windowClose.confirm")}
              </Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
