// The request to the update-check service. Its base address is a setting of the build
// (VITE_VELKORA_UPDATE_BASE_URL); without one no request is made and the check fails at once.
export interface UpdateCheckData {
  hasUpdate?: boolean;
  latestVersion?: string;
  log?: string;
  downloadUrl?: string;
  forceUpdate?: boolean;
}

export interface UpdateInfo {
  version: string;
  releaseNotes: string;
  downloadUrl: string;
  forceUpdate: boolean;
}

export const UPDATE_APP_ID = "Velkora3";
export const UPDATE_TIMEOUT_MS = 15_000;
export const UPDATE_NOT_CONFIGURED = "No update-check service is set for this build";
export const UPDATE_NOT_HTTPS = "The update-check service must be an https address";
export const UPDATE_TIMED_OUT = "Update check timed out";

/** The build's base address of the service, or null when the build names none. */
export function configuredUpdateBase(): string | null {
  const value = (import.meta.env?.VITE_VELKORA_UPDATE_BASE_URL as string | undefined)?.trim() ?? "";
  return value === "" ? null : value;
}

/** The language the service is told: the locale code, with "ru" and "tr" given their region. */
export function updateLanguage(locale: string): string {
  if (locale === "ru") return "ru-RU";
  if (locale === "tr") return "tr-TR";
  return locale;
}

/** The full request address; fails unless the base is an https address. */
export function updateCheckUrl(base: string, version: string, locale: string): string {
  let parsed: URL;
  try {
    parsed = new URL(base);
  } catch {
    throw new Error(UPDATE_NOT_HTTPS);
  }
  if (parsed.protocol !== "https:") throw new Error(UPDATE_NOT_HTTPS);
  const query = new URLSearchParams();
  query.set("appId", UPDATE_APP_ID);
  query.set("version", version);
  query.set("lang", updateLanguage(locale));
  return `${base.replace(/\/+$/, "")}/api/update/check?${query.toString()}`;
}

export interface UpdateRequestOptions {
  base?: string | null;
  fetchImpl?: typeof fetch;
  timeoutMs?: number;
}

/** One request to the service; gives the reply's `data`. Aborted (and failed) after 15 s. */
export async function checkForUpdate(version: string, locale: string, options: UpdateRequestOptions = {}): Promise<UpdateCheckData> {
  const base = options.base === undefined ? configuredUpdateBase() : options.base;
  if (base === null) throw new Error(UPDATE_NOT_CONFIGURED);
  const url = updateCheckUrl(base, version, locale);
  const fetchImpl = options.fetchImpl ?? globalThis.fetch.bind(globalThis);
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, options.timeoutMs ?? UPDATE_TIMEOUT_MS);
  try {
    const response = await fetchImpl(url, { method: "GET", signal: controller.signal });
    if (!response.ok) throw new Error(`Update check failed: ${response.status}`);
    const body = (await response.json()) as { success?: unknown; data?: UpdateCheckData };
    if (body?.success !== true) throw new Error("Update check returned unsuccessful response");
    return body.data ?? {};
  } catch (error) {
    if (timedOut) throw new Error(UPDATE_TIMED_OUT);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

/** The update the reply names, or null when it names none. */
export function updateInfoFrom(data: UpdateCheckData): UpdateInfo | null {
  if (data.hasUpdate !== true || typeof data.latestVersion !== "string" || data.latestVersion === "") return null;
  return {
    version: data.latestVersion,
    releaseNotes: typeof data.log === "string" ? data.log : "",
    downloadUrl: typeof data.downloadUrl === "string" ? data.downloadUrl : "",
    forceUpdate: data.forceUpdate === true,
  };
}

/** The download address when it is an https address, else null (it is then never opened). */
export function safeDownloadUrl(text: string): string | null {
  try {
    const url = new URL(text.trim());
    return url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}
