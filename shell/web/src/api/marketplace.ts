// The plugin marketplace registry: its list requests and the package download. The page talks to
// the registry directly over HTTPS; its base address is a setting of the build
// (VITE_VELKORA_MARKETPLACE_URL, for example "https://market.example.org/api/v1"). Without one the
// marketplace is off and no request is made. Every request is given up after a bounded time.

/** A registry entry: the fields the page reads. */
export interface MarketplaceEntry {
  namespace: string;
  type: string;
  id: string;
  version: string;
  name?: string;
  description?: string;
  publisher?: string;
  manifest?: Record<string, unknown>;
  downloadUrl: string;
  packageSize?: number;
  downloadCount: number;
  updatedAt?: number;
  publishedAt?: number;
}

export interface MarketplaceList {
  items: MarketplaceEntry[];
}

export interface MarketplaceDownload {
  fileName: string;
  /** The whole package in standard base64 with padding. */
  data: string;
  checksumSha256: string | null;
}

export const MARKETPLACE_NOT_CONFIGURED = "No marketplace registry is set for this build";
export const MARKETPLACE_NOT_HTTPS = "The marketplace registry must be an https address";
export const DOWNLOAD_NOT_HTTPS = "Marketplace packages are downloaded only from https addresses";
export const REGISTRY_TIMEOUT_MS = 20_000;
export const DOWNLOAD_TIMEOUT_MS = 120_000;
/** The largest package the page imports: its base64 form must fit in one core request. */
export const MAX_PACKAGE_BYTES = 40 * 1024 * 1024;

export function packageTooLarge(bytes: number): string {
  return `The plugin package is too large (${(bytes / (1024 * 1024)).toFixed(1)} MB); at most ${MAX_PACKAGE_BYTES / (1024 * 1024)} MB can be imported`;
}

interface MarketplaceSettings {
  baseUrl: string | null;
  /** Lets plain http through to a loopback host: only for tests against a local registry. */
  allowLoopbackHttp: boolean;
}

function buildBaseUrl(): string | null {
  const value = (import.meta.env?.VITE_VELKORA_MARKETPLACE_URL as string | undefined)?.trim() ?? "";
  return value === "" ? null : value;
}

let settings: MarketplaceSettings = { baseUrl: buildBaseUrl(), allowLoopbackHttp: false };

/** Replaces the registry settings (tests point them at a registry of their own on the loopback). */
export function setMarketplaceSettings(next: Partial<MarketplaceSettings>): () => void {
  const before = settings;
  settings = { ...settings, ...next };
  return () => {
    settings = before;
  };
}

/** The registry's base address, or null when this build names none. */
export function marketplaceBaseUrl(): string | null {
  return settings.baseUrl;
}

const LOOPBACK = new Set(["127.0.0.1", "[::1]", "localhost"]);

function allowedAddress(url: URL): boolean {
  if (url.protocol === "https:") return true;
  return settings.allowLoopbackHttp && url.protocol === "http:" && LOOPBACK.has(url.hostname.toLowerCase());
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** GET with a time limit; a time-out fails like a request without an answer. */
async function fetchWithin(url: string, timeoutMs: number): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    return await fetch(url, { method: "GET", signal: controller.signal, credentials: "omit", redirect: "follow" });
  } catch (error) {
    if (controller.signal.aborted) throw new Error(`The request timed out after ${Math.round(timeoutMs / 1000)} s`);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

/** The error of an answer whose status is not a success: the body's `error.message`, else the status. */
async function statusError(response: Response): Promise<Error> {
  try {
    const body = (await response.json()) as { error?: { message?: unknown } } | null;
    const message = body?.error?.message;
    if (typeof message === "string" && message !== "") return new Error(message);
  } catch {
    // not JSON
  }
  return new Error(`Marketplace request failed: ${response.status}`);
}

/** The address of a registry path with its query; parameters without a value are left out. */
export function registryUrl(base: string, path: string, query: [string, string | number | undefined][]): string {
  const url = new URL(path, base.endsWith("/") ? base : `${base}/`);
  for (const [key, value] of query) {
    if (value === undefined || value === "") continue;
    url.searchParams.append(key, typeof value === "number" ? String(value) : value);
  }
  return url.href;
}

async function registryGet(path: string, query: [string, string | number | undefined][]): Promise<MarketplaceList> {
  const base = settings.baseUrl;
  if (base === null) throw new Error(MARKETPLACE_NOT_CONFIGURED);
  let baseParsed: URL;
  try {
    baseParsed = new URL(base);
  } catch {
    throw new Error(MARKETPLACE_NOT_HTTPS);
  }
  if (!allowedAddress(baseParsed)) throw new Error(MARKETPLACE_NOT_HTTPS);
  const url = registryUrl(base, path, query);
  let response: Response;
  try {
    response = await fetchWithin(url, REGISTRY_TIMEOUT_MS);
  } catch (error) {
    throw new Error(
      `Marketplace request failed. Check that ${base} is reachable and allows CORS from this app origin. Original error: ${errorText(error)}`,
    );
  }
  if (!response.ok) throw await statusError(response);
  return (await response.json()) as MarketplaceList;
}

export function getMarketplaceLatest({ limit = 10, locale }: { limit?: number; locale?: string }): Promise<MarketplaceList> {
  return registryGet("plugins/latest", [
    ["limit", limit],
    ["locale", locale],
  ]);
}

export function searchMarketplacePlugins({
  q,
  type,
  page = 0,
  limit = 20,
  locale,
}: {
  q?: string;
  type?: string;
  page?: number;
  limit?: number;
  locale?: string;
}): Promise<MarketplaceList> {
  return registryGet("plugins/search", [
    ["q", q],
    ["type", type],
    ["page", page],
    ["limit", limit],
    ["locale", locale],
  ]);
}

/**
 * The file name a `Content-Disposition` value gives: the decoded filename* (UTF-8) parameter,
 * else the filename parameter, else null.
 */
export function contentDispositionFileName(header: string | null | undefined): string | null {
  if (!header) return null;
  const extended = /(?:^|;)\s*filename\*\s*=\s*UTF-8''([^;]*)/i.exec(header);
  if (extended) {
    const raw = (extended[1] ?? "").trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  const plain = /(?:^|;)\s*filename\s*=\s*(?:"([^";]*)"?|([^;]*))/i.exec(header);
  if (plain) return (plain[1] ?? plain[2] ?? "").trim();
  return null;
}

/**
 * A downloaded file's name made safe to hand on: path separators and control characters are
 * taken out and the ends trimmed; a name with nothing left (or only dots) gives the fallback.
 */
export function safePackageFileName(name: string | null, fallback: string): string {
  // eslint-disable-next-line no-control-regex
  const clean = (text: string) => text.replace(/[/\\\u0000-\u001f\u007f-\u009f]/g, "").trim();
  const own = name === null ? "" : clean(name);
  if (own !== "" && !/^\.+$/.test(own)) return own;
  return clean(fallback);
}

/** The bytes in standard base64 with padding. */
export function bytesToBase64(bytes: Uint8Array): string {
  let text = "";
  const chunk = 0x8000;
  for (let at = 0; at < bytes.length; at += chunk) text += String.fromCharCode(...bytes.subarray(at, at + chunk));
  return btoa(text);
}

export function base64ToBytes(data: string): Uint8Array {
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let at = 0; at < text.length; at += 1) bytes[at] = text.charCodeAt(at);
  return bytes;
}

export async function downloadMarketplacePlugin({
  downloadUrl,
  fallbackFileName,
}: {
  downloadUrl: string;
  fallbackFileName: string;
}): Promise<MarketplaceDownload> {
  let parsed: URL;
  try {
    parsed = new URL(downloadUrl);
  } catch {
    throw new Error(DOWNLOAD_NOT_HTTPS);
  }
  if (!allowedAddress(parsed)) throw new Error(DOWNLOAD_NOT_HTTPS);
  let response: Response;
  let body: ArrayBuffer;
  const failed = (error: unknown) =>
    new Error(
      `Marketplace download failed. Check that ${downloadUrl} is reachable and exposed for CORS. Original error: ${errorText(error)}`,
    );
  try {
    response = await fetchWithin(downloadUrl, DOWNLOAD_TIMEOUT_MS);
  } catch (error) {
    throw failed(error);
  }
  // A redirect may not lead the download off https.
  if (response.url && !allowedAddress(new URL(response.url))) throw new Error(DOWNLOAD_NOT_HTTPS);
  if (!response.ok) throw await statusError(response);
  const declared = Number(response.headers.get("Content-Length") ?? "");
  if (Number.isFinite(declared) && declared > MAX_PACKAGE_BYTES) throw new Error(packageTooLarge(declared));
  try {
    body = await response.arrayBuffer();
  } catch (error) {
    throw failed(error);
  }
  if (body.byteLength > MAX_PACKAGE_BYTES) throw new Error(packageTooLarge(body.byteLength));
  const fileName = safePackageFileName(contentDispositionFileName(response.headers.get("Content-Disposition")), fallbackFileName);
  const checksum = response.headers.get("X-Checksum-Sha256");
  return { fileName, data: bytesToBase64(new Uint8Array(body)), checksumSha256: checksum === null ? null : checksum };
}

export const CHECKSUM_MISMATCH = "The downloaded package does not match its checksum";
export const CHECKSUM_UNREADABLE = "The registry's package checksum is not a SHA-256 digest";

/**
 * Checks the package bytes against the registry's SHA-256 digest (hexadecimal, case ignored, an
 * optional "sha256:" or "sha256=" in front); fails on a mismatch or a digest in another form.
 */
export async function verifyPackageChecksum(data: string, checksum: string): Promise<void> {
  const expected = checksum.trim().replace(/^sha-?256[:=]/i, "").toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(expected)) throw new Error(CHECKSUM_UNREADABLE);
  const bytes = base64ToBytes(data);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as BufferSource));
  const actual = [...digest].map((byte) => byte.toString(16).padStart(2, "0")).join("");
  if (actual !== expected) throw new Error(CHECKSUM_MISMATCH);
}
