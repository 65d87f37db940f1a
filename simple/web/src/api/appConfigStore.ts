// The page's copy of the shell settings. Concurrent loads share one; updates are written one at a
// time in the order they were made, each laid over the config that the previous one returned, so
// that a quick change of one setting never undoes a change of another.
import { api } from "./api";
import type { AppConfig } from "./types";

export interface AppConfigBackend {
  getAppConfig(): Promise<AppConfig>;
  setAppConfig(config: AppConfig): Promise<AppConfig>;
}

export class AppConfigStore {
  private readonly backend: AppConfigBackend;
  private cached: AppConfig | null = null;
  private loading: Promise<AppConfig> | null = null;
  private readonly subscribers = new Set<(config: AppConfig) => void>();
  private queue: Promise<unknown> = Promise.resolve();

  constructor(backend: AppConfigBackend) {
    this.backend = backend;
  }

  peekAppConfig(): AppConfig | null {
    return this.cached;
  }

  getAppConfig(): Promise<AppConfig> {
    if (this.cached) return Promise.resolve(this.cached);
    if (this.loading) return this.loading;
    const loading = this.backend.getAppConfig().then(
      (config) => {
        this.loading = null;
        this.store(config);
        return config;
      },
      (error: unknown) => {
        this.loading = null;
        throw error;
      },
    );
    this.loading = loading;
    return loading;
  }

  subscribe(callback: (config: AppConfig) => void): () => void {
    this.subscribers.add(callback);
    if (this.cached) callback(this.cached);
    return () => {
      this.subscribers.delete(callback);
    };
  }

  updateAppConfig(patch: Partial<AppConfig>): Promise<AppConfig> {
    const run = async () => {
      const base = this.cached ?? (await this.getAppConfig());
      const saved = await this.backend.setAppConfig({ ...base, ...patch });
      this.store(saved);
      return saved;
    };
    const result = this.queue.then(run, run);
    this.queue = result.catch(() => undefined);
    return result;
  }

  setWindowCloseBehavior = (value: AppConfig["windowCloseBehavior"]) =>
    this.updateAppConfig({ windowCloseBehavior: value });

  setLaunchOnStartup = (value: boolean) => this.updateAppConfig({ launchOnStartup: value });

  private store(config: AppConfig): void {
    this.cached = config;
    for (const callback of [...this.subscribers]) callback(config);
  }
}

export const appConfigStore = new AppConfigStore({
  getAppConfig: () => api.getAppConfig(),
  setAppConfig: (config) => api.setAppConfig(config),
});
