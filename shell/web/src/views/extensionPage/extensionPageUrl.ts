// The address of an extension's page: a page on the web gets the extension id, the locale and
// the core's WebSocket address in its query; a page inside the plugin folder is served by the shell.
import { api, type ExtensionPageSource } from "../../api";

export const EXTENSION_PAGE_SCHEME_REFUSED = "An extension page on the web must have an http or https address";

export function extensionPageUrlFor(value: string, extId: string, locale: string, wsUrl: string | null): string {
  const url = new URL(value);
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error(EXTENSION_PAGE_SCHEME_REFUSED);
  url.searchParams.set("extId", extId);
  url.searchParams.set("locale", locale);
  if (wsUrl !== null && wsUrl !== "") url.searchParams.set("wsUrl", wsUrl);
  return url.href;
}

export async function resolveExtensionPage(
  extId: string,
  page: ExtensionPageSource,
  locale: string,
  wsUrl: string | null,
): Promise<string> {
  if (page.type === "url") return extensionPageUrlFor(page.value, extId, locale, wsUrl);
  return api.resolveExtensionPageUrl(extId, page.value, locale);
}

/**
 * The sandbox of a frame that shows an extension's page, on the web or of the plugin folder (which
 * the shell serves at ext-page://<token>/, an origin of each page's own): scripts, forms, pop-ups
 * and its own origin, but no navigation of the interface's own window.
 */
export const EXTENSION_FRAME_SANDBOX = "allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads";

/** The sandbox for a frame address: a page of the interface's own origin keeps no origin of its own. */
export function extensionFrameSandbox(url: string, pageOrigin: string | undefined): string {
  let origin = "";
  try {
    origin = new URL(url).origin;
  } catch {
    // not an address
  }
  if (pageOrigin !== undefined && origin === pageOrigin) return EXTENSION_FRAME_SANDBOX.replace(" allow-same-origin", "");
  return EXTENSION_FRAME_SANDBOX;
}
