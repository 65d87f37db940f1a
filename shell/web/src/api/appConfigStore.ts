// The page's copy of the shell's interface settings: a synchronous snapshot for views, change
// notification, and updates shown at once and written to the shell one at a time, in order.
import { api } from "./api";
import { defaultAppConfig } from "./browserStorage";
import { WINDOW_CLOSE_BEHAVIORS, type AppConfig, type WindowCloseBehavior } from "./types";

export type AppConfigField = keyof AppConfig;
export type AppConfigUpdate = Partial<AppConfig> | ((current: AppConfig) => AppConfig);
type FieldValue<F extends AppConfigField> = AppConfig[F] | ((current: AppConfig[F]) => AppConfig[F]);

export interface AppConfigBackend {
  getAppConfig(): Promise<AppConfig>;
  setAppConfig(config: AppConfig): Promise<AppConfig>;
}

const DEFAULTS: AppConfig = Object.freeze(defaultAppConfig()) as AppConfig;

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((entry, index) => entry === b[index]);
}

/** Text entries, trimmed, without empty ones and without repeats (first occurrence kept). */
function normalizeIdList(value: unknown, previous: string[]): string[] {
  if (!Array.isArray(value)) return previous.length === 0 ? previous : [];
  const seen = new Set<string>();
  for (const entry of value) {
    if (typeof entry !== "string") continue;
    const trimmed = entry.trim();
    if (trimmed) seen.add(trimmed);
  }
  const list = [...seen];
  return sameList(list, previous) ? previous : list;
}

/**
 * A record with every field in its normal form, built against `previous`: lists equal to the
 * previous ones are the previous lists, and a record equal to the previous one is that record.
 */
export function normalizeAppConfig(value: unknown, previous: AppConfig): AppConfig {
  const record = value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
  const behavior = record.windowCloseBehavior;
  const next: AppConfig = {
    windowCloseBehavior: WINDOW_CLOSE_BEHAVIORS.includes(behavior as WindowCloseBehavior)
      ? (behavior as WindowCloseBehavior)
      : "ask",
    launchOnStartup: typeof record.launchOnStartup === "boolean" ? record.launchOnStartup : false,
    unpinnedExtensionPageIds: normalizeIdList(record.unpinnedExtensionPageIds, previous.unpinnedExtensionPageIds),
    localePreference: typeof record.localePreference === "string" ? record.localePreference.trim() : "",
    favoriteEffectIds: normalizeIdList(record.favoriteEffectIds, previous.favoriteEffectIds),
  };
  const unchanged =
    next.windowCloseBehavior === previous.windowCloseBehavior &&
    next.launchOnStartup === previous.launchOnStartup &&
    next.unpinnedExtensionPageIds === previous.unpinnedExtensionPageIds &&
    next.localePreference === previous.localePreference &&
    next.favoriteEffectIds === previous.favoriteEffectIds;
  return unchanged ? previous : next;
}

function applyUpdate(base: AppConfig, update: AppConfigUpdate): AppConfig {
  const raw = typeof update === "function" ? update(base) : { ...base, ...update };
  return normalizeAppConfig(raw, base);
}

interface QueuedUpdate {
  update: AppConfigUpdate;
  resolve: (config: AppConfig) => void;
  reject: (error: unknown) => void;
}

export class AppConfigStore {
  private readonly backend: AppConfigBackend;
  private confirmed: AppConfig | null = null;
  private current: AppConfig | null = null;
  private loading: Promise<AppConfig> | null = null;
  private readonly queue: QueuedUpdate[] = [];
  private writing = false;
  private readonly listeners = new Set<(next: AppConfig, previous: AppConfig) => void>();

  constructor(backend: AppConfigBackend) {
    this.backend = backend;
  }

  getSnapshot = (): AppConfig => this.current ?? this.confirmed ?? DEFAULTS;

  getFieldSnapshot<F extends AppConfigField>(field: F): AppConfig[F] {
    return this.getSnapshot()[field];
  }

  peekAppConfig(): AppConfig | null {
    return this.current ?? this.confirmed;
  }

  getAppConfig(): Promise<AppConfig> {
    return this.current ? Promise.resolve(this.current) : this.load();
  }

  subscribe = (listener: (next: AppConfig, previous: AppConfig) => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  subscribeField(field: AppConfigField, callback: () => void): () => void {
    return this.subscribe((next, previous) => {
      if (next[field] !== previous[field]) callback();
    });
  }

  updateAppConfig(update: AppConfigUpdate): Promise<AppConfig> {
    // Once loaded, the change is shown before this returns.
    if (this.confirmed) {
      try {
        return this.enqueue(update);
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return this.load().then(() => this.enqueue(update));
  }

  private enqueue(update: AppConfigUpdate): Promise<AppConfig> {
    const snapshot = this.getSnapshot();
    if (applyUpdate(snapshot, update) === snapshot) return Promise.resolve(snapshot);
    const written = new Promise<AppConfig>((resolve, reject) => {
      this.queue.push({ update, resolve, reject });
    });
    this.recompute();
    void this.writeNext();
    return written;
  }

  setWindowCloseBehavior = (value: FieldValue<"windowCloseBehavior">) => this.setField("windowCloseBehavior", value);
  setLaunchOnStartup = (value: FieldValue<"launchOnStartup">) => this.setField("launchOnStartup", value);
  setUnpinnedExtensionPageIds = (value: FieldValue<"unpinnedExtensionPageIds">) =>
    this.setField("unpinnedExtensionPageIds", value);
  setLocalePreference = (value: FieldValue<"localePreference">) => this.setField("localePreference", value);
  setFavoriteEffectIds = (value: FieldValue<"favoriteEffectIds">) => this.setField("favoriteEffectIds", value);

  private setField<F extends AppConfigField>(field: F, value: FieldValue<F>): Promise<AppConfig> {
    return this.updateAppConfig((current) => ({
      ...current,
      [field]: typeof value === "function" ? (value as (v: AppConfig[F]) => AppConfig[F])(current[field]) : value,
    }));
  }

  private load(): Promise<AppConfig> {
    if (this.confirmed) return Promise.resolve(this.current ?? this.confirmed);
    if (this.loading) return this.loading;
    const loading = (async () => {
      try {
        const record = await this.backend.getAppConfig();
        const shown = this.getSnapshot();
        this.confirmed = normalizeAppConfig(record, this.confirmed ?? DEFAULTS);
        this.setCurrent(normalizeAppConfig(this.confirmed, shown), shown);
        return this.getSnapshot();
      } finally {
        this.loading = null;
      }
    })();
    this.loading = loading;
    return loading;
  }

  private setCurrent(next: AppConfig, previous: AppConfig = this.getSnapshot()): void {
    this.current = next;
    if (next === previous) return;
    for (const listener of [...this.listeners]) listener(next, previous);
  }

  private recompute(): void {
    let record = this.confirmed ?? DEFAULTS;
    for (const queued of this.queue) record = applyUpdate(record, queued.update);
    this.setCurrent(normalizeAppConfig(record, this.getSnapshot()));
  }

  private async writeNext(): Promise<void> {
    if (this.writing || this.queue.length === 0) return;
    this.writing = true;
    try {
      await this.load();
    } catch (error) {
      this.writing = false;
      this.failAll(error);
      return;
    }
    const first = this.queue[0];
    if (!first || !this.confirmed) {
      this.writing = false;
      return;
    }
    const confirmed = this.confirmed;
    try {
      const reply = await this.backend.setAppConfig(applyUpdate(confirmed, first.update));
      this.confirmed = normalizeAppConfig(reply, confirmed);
      this.queue.shift();
      this.recompute();
      first.resolve(this.confirmed);
    } catch (error) {
      this.failAll(error);
    } finally {
      this.writing = false;
    }
    if (this.queue.length > 0) void this.writeNext();
  }

  private failAll(error: unknown): void {
    const failed = this.queue.splice(0);
    this.recompute();
    for (const queued of failed) queued.reject(error);
  }
}

/** The page's one store, backed by the shell (or browser storage in Browser mode). */
export const appConfigStore = new AppConfigStore({
  getAppConfig: () => api.getAppConfig(),
  setAppConfig: (config) => api.setAppConfig(config),
});
