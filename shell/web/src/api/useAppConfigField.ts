// The view-side binding of one settings field.
import { useCallback, useEffect, useSyncExternalStore } from "react";
import { appConfigStore, type AppConfigField } from "./appConfigStore";
import { logger } from "@velkora/web-core/api/logger";
import type { AppConfig } from "./types";

/**
 * The field's value (re-rendering when it changes) and a set function that awaits `setter` and
 * logs a failure instead of passing it on.
 */
export function useAppConfigField<F extends AppConfigField>(
  field: F,
  setter: (value: AppConfig[F]) => Promise<unknown>,
): [AppConfig[F], (value: AppConfig[F]) => Promise<void>] {
  const subscribe = useCallback((callback: () => void) => appConfigStore.subscribeField(field, callback), [field]);
  const value = useSyncExternalStore(subscribe, () => appConfigStore.getFieldSnapshot(field));

  useEffect(() => {
    appConfigStore.getAppConfig().catch((error: unknown) => {
      logger.error(`settings.${field}.load_failed`, undefined, error);
    });
  }, [field]);

  const set = useCallback(
    async (next: AppConfig[F]) => {
      try {
        await setter(next);
      } catch (error) {
        logger.error(`settings.${field}.set_failed`, { value: next }, error);
      }
    },
    [field, setter],
  );
  return [value, set];
}
