// The page's one toaster: toasts at the bottom end of the window whose timers pause while the page
// is idle.
import { Portal, Spinner, Stack, Toast, Toaster as KitToaster, createToaster } from "@chakra-ui/react";
import { AfterFirstPaint } from "@velkora/web-core/lazyView";

export type ToastType = "info" | "success" | "warning" | "error" | "loading";

export interface ToastOptions {
  type: ToastType;
  title: string;
  description?: string;
  action?: { label: string; onClick: () => void };
  closable?: boolean;
  id?: string;
  duration?: number;
}

const DEFAULT_DURATION_MS: Record<ToastType, number> = {
  info: 5_000,
  warning: 5_000,
  error: 5_000,
  success: 2_000,
  loading: Number.POSITIVE_INFINITY,
};

export const kitToaster = createToaster({ placement: "bottom-end", pauseOnPageIdle: true });

export const toaster = {
  create(options: ToastOptions): string {
    return kitToaster.create({
      ...(options.id === undefined ? {} : { id: options.id }),
      type: options.type,
      title: options.title,
      ...(options.description === undefined ? {} : { description: options.description }),
      ...(options.action === undefined ? {} : { action: options.action }),
      duration: options.duration ?? DEFAULT_DURATION_MS[options.type],
      meta: { closable: options.closable === true },
    });
  },
  dismiss(id: string): void {
    kitToaster.dismiss(id);
  },
};

/** The toasts, shown once the page's first screen is painted. */
export function Toaster() {
  return (
    <AfterFirstPaint>
      <Portal>
        <KitToaster toaster={kitToaster} insetInline={{ mdDown: "4" }}>
          {(toast) => (
            <Toast.Root width={{ md: "sm" }}>
              {toast.type === "loading" ? <Spinner size="sm" color="var(--accent-color)" /> : <Toast.Indicator />}
              <Stack gap="1" flex="1" maxWidth="100%">
                {toast.title ? <Toast.Title>{toast.title}</Toast.Title> : null}
                {toast.description ? <Toast.Description>{toast.description}</Toast.Description> : null}
              </Stack>
              {toast.action ? <Toast.ActionTrigger>{toast.action.label}</Toast.ActionTrigger> : null}
              {(toast.meta as { closable?: boolean } | undefined)?.closable ? <Toast.CloseTrigger /> : null}
            </Toast.Root>
          )}
        </KitToaster>
      </Portal>
    </AfterFirstPaint>
  );
}
