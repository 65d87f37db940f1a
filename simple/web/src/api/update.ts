// The check for a newer version at the update service. An answer that does not come within
// 15 seconds counts as a failed check, so that a service that never answers cannot keep the
// check running for the life of the page.
import type { UpdateInfo } from "./types";

/** The update service (scheme and host). */
export const UPDATE_SERVICE_ENDPOINT = "https://update.velkora.app";
export const UPDATE_CHECK_APP_ID = "Velkora3";
export const UPDATE_CHECK_TIMEOUT_MS = 15_000;

/** What the service's `data` member holds; only these members are used. */
export interface UpdateCheckData {
  hasUpdate?: boolean;
  latestVersion?: string;
  log?: string;
  downloadUrl?: string;
  forceUpdate?: boolean;
  [member: string]: unknown;
}

/** The language code the service knows a locale by. */
export function updateServiceLanguage(locale: string): string {
  if (locale === "ru") return "ru-RU";
  if (locale === "tr") return "tr-TR";
  return locale;
}

export function updateCheckUrl(version: string, locale: string, endpoint = UPDATE_SERVICE_ENDPOINT): string {
  const query = new URLSearchParams([
    ["appId", UPDATE_CHECK_APP_ID],
    ["version", version],
    ["lang", updateServiceLanguage(locale)],
  ]);
  return `${endpoint}/api/update/check?${query.toString()}`;
}

export interface UpdateCheckOptions {
  endpoint?: string;
  timeoutMs?: number;
  fetch?: typeof fetch;
}

/** Asks the update service; gives its answer's `data` member. */
export async function checkForUpdate(
  version: string,
  locale: string,
  options: UpdateCheckOptions = {},
): Promise<UpdateCheckData> {
  const request = options.fetch ?? globalThis.fetch.bind(globalThis);
  const timeoutMs = options.timeoutMs ?? UPDATE_CHECK_TIMEOUT_MS;
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(`Update check timed out after ${timeoutMs / 1000} s`));
    }, timeoutMs);
  });
  try {
    const answer = async () => {
      const response = await request(updateCheckUrl(version, locale, options.endpoint), {
        method: "GET",
        signal: controller.signal,
      });
      if (response.status < 200 || response.status > 299) throw new Error(`Update check failed: ${response.status}`);
      const body = (await response.json()) as { success?: unknown; data?: UpdateCheckData } | null;
      if (body === null || typeof body !== "object" || body.success !== true) {
        throw new Error("Update check returned unsuccessful response");
      }
      return (body.data ?? {}) as UpdateCheckData;
    };
    return await Promise.race([answer(), expired]);
  } finally {
    clearTimeout(timer);
  }
}

/** The known update an answer tells of, or null when there is none. */
export function updateInfoFrom(data: UpdateCheckData | null | undefined): UpdateInfo | null {
  if (!data || data.hasUpdate !== true || typeof data.latestVersion !== "string" || data.latestVersion === "") {
    return null;
  }
  const info: UpdateInfo = { version: data.latestVersion, releaseNotes: typeof data.log === "string" ? data.log : "" };
  if (data.downloadUrl !== undefined) info.downloadUrl = data.downloadUrl;
  if (data.forceUpdate !== undefined) info.forceUpdate = data.forceUpdate;
  return info;
}
