// One shell setting bound to a control: shown at once when changed, then as the shell stored it;
// a failed write shows the previous value again. A reply that comes back after the control was
// changed again is not shown over the newer value.
import { useCallback, useEffect, useRef, useState } from "react";
import { appConfigStore as pageStore, type AppConfigStore } from "./appConfigStore";
import { logger } from "./logger";
import type { AppConfig } from "./types";

export type AppConfigKey = keyof AppConfig;

export function useAppConfigSetting<K extends AppConfigKey>(
  key: K,
  setter: (value: AppConfig[K]) => Promise<AppConfig>,
  initial: AppConfig[K],
  store: AppConfigStore = pageStore,
): [AppConfig[K], (value: AppConfig[K]) => void] {
  const [value, setValue] = useState<AppConfig[K]>(initial);
  const shown = useRef<AppConfig[K]>(initial);
  // Writes of this binding still under way: configs announced meanwhile are older than the shown value.
  const writing = useRef(0);
  const show = useCallback((next: AppConfig[K]) => {
    shown.current = next;
    setValue(next);
  }, []);

  useEffect(() => {
    const unsubscribe = store.subscribe((config) => {
      if (writing.current === 0) show(config[key]);
    });
    store.getAppConfig().catch((error: unknown) => {
      logger.error(`settings.${key}.load_failed`, {}, error);
    });
    return unsubscribe;
  }, [store, key, show]);

  const change = useCallback(
    (next: AppConfig[K]) => {
      const previous = shown.current;
      show(next);
      writing.current += 1;
      setter(next).then(
        (config) => {
          writing.current -= 1;
          if (shown.current === next) show(config[key]);
        },
        (error: unknown) => {
          writing.current -= 1;
          if (shown.current === next) show(previous);
          logger.error(`settings.${key}.set_failed`, { value: next }, error);
        },
      );
    },
    [setter, key, show],
  );

  return [value, change];
}
