// What the page takes from the update-check service's answer. The service is the build's setting
// (VITE_VELKORA_UPDATE_BASE_URL); without it the page makes no request and says that updates are
// not configured. An answer may name a download address: only an https address on the service's
// own origin is ever opened, and only an update with such an address may be forced on the user
// (a forced update locks the page behind its dialog until the user downloads it).
import { configuredUpdateBase, type UpdateInfo } from "./updateCheck";

/** Whether this build names an update-check service at all. */
export function updatesConfigured(): boolean {
  return configuredUpdateBase() !== null;
}

/** The download address when it is an https address of the same origin as `base`, else null. */
export function serviceDownloadUrl(text: string, base: string | null): string | null {
  if (base === null) return null;
  let service: URL;
  let url: URL;
  try {
    service = new URL(base.trim());
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (service.protocol !== "https:" || url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "") return null;
  return url.origin === service.origin ? url.href : null;
}

/**
 * The update as the page offers it: a download address off the service is dropped, and without a
 * download address left the update is not forced.
 */
export function updateOnService(info: UpdateInfo, base: string | null): UpdateInfo {
  const downloadUrl = serviceDownloadUrl(info.downloadUrl, base) ?? "";
  return { ...info, downloadUrl, forceUpdate: info.forceUpdate && downloadUrl !== "" };
}
