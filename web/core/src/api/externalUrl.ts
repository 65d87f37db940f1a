// Web addresses the page opens outside itself (download pages, contact links): in the shell with
// the system's default program, in a browser in a window of their own.
import { invokeShell, shellBridge } from "./shell";

/** An address with a scheme: a letter, then letters, digits, "+", "." or "-", then ":". */
const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** The address `openExternalUrl` opens: trimmed, "https://" put in front when it has no scheme. */
export function normalizeExternalUrl(text: string): string {
  const trimmed = text.trim();
  if (!trimmed) throw new Error("URL is required");
  const withScheme = SCHEME.test(trimmed) ? trimmed : `https://${trimmed.replace(/^\/\//, "")}`;
  const url = new URL(withScheme);
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new Error(`Unsupported URL protocol: ${url.protocol}`);
  }
  return url.href;
}

/**
 * Opens a web address: in the shell with the system's default program; in a browser in a new
 * window that has neither this page as its opener nor its address as the referrer, or, when the
 * browser refuses a new window, in this page itself.
 */
export async function openExternalUrl(text: string): Promise<void> {
  const url = normalizeExternalUrl(text);
  if (shellBridge()) {
    await invokeShell("opener.open_url", { url });
    return;
  }
  // A blank window first, so that a refused one can be told apart (a window opened with
  // "noopener" cannot). It is cut off from this page, and its own document, which sends no
  // referrer, leads it on: a navigation this page started would carry this page as the referrer.
  const opened = window.open("", "_blank");
  if (!opened) {
    window.location.assign(url);
    return;
  }
  opened.opener = null;
  try {
    const head = opened.document.head;
    const policy = opened.document.createElement("meta");
    policy.name = "referrer";
    policy.content = "no-referrer";
    head.append(policy);
    const onward = opened.document.createElement("meta");
    onward.httpEquiv = "refresh";
    onward.content = `0;url=${url}`;
    head.append(onward);
  } catch {
    // A window whose document cannot be reached is not this page's: it sends no referrer of it.
    opened.location.href = url;
  }
}
