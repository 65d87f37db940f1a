import { Portal, Spinner, Stack, Toast, Toaster } from "@chakra-ui/react";
import { AfterFirstPaint } from "@velkora/web-core/lazyView";
import { toaster } from "./toaster";

/** The page's notice area, rendered once after the root view; it shows notices once the first screen is painted. */
export function NoticeArea() {
  return (
    <AfterFirstPaint>
      <Portal>
        <Toaster toaster={toaster} insetInline={{ mdDown: "4" }}>
          {(toast) => (
            <Toast.Root width={{ md: "sm" }} className="notice" data-notice-id={toast.id} data-notice-type={toast.type}>
              {toast.type === "loading" ? <Spinner size="sm" color="var(--accent-color)" /> : <Toast.Indicator />}
              <Stack gap="1" flex="1" maxWidth="100%">
                {toast.title ? <Toast.Title className="notice-title">{toast.title}</Toast.Title> : null}
                {toast.description ? (
                  <Toast.Description className="notice-description">{toast.description}</Toast.Description>
                ) : null}
              </Stack>
              {toast.action ? <Toast.ActionTrigger>{toast.action.label}</Toast.ActionTrigger> : null}
              {toast.closable ? <Toast.CloseTrigger /> : null}
            </Toast.Root>
          )}
        </Toaster>
      </Portal>
    </AfterFirstPaint>
  );
}
