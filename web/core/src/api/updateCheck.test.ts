import { afterEach, describe, expect, test, vi } from "vitest";
import { checkForUpdate, safeDownloadUrl, updateCheckUrl, updateInfoFrom, UPDATE_NOT_CONFIGURED, UPDATE_NOT_HTTPS, UPDATE_TIMED_OUT } from "./updateCheck";

afterEach(() => {
  vi.useRealTimers();
});

describe("the update-check request", () => {
  test.each([
    ["en-US", "en-US"],
    ["ru", "ru-RU"],
    ["tr", "tr-TR"],
    ["zh-CN", "zh-CN"],
    ["zh-TW", "zh-TW"],
  ])("locale %s sends lang %s, keys in order", (locale, lang) => {
    const url = new URL(updateCheckUrl("https://updates.example/", "3.0.1", locale));
    expect(url.pathname).toBe("/api/update/check");
    expect([...url.searchParams.entries()]).toEqual([
      ["appId", "Velkora3"],
      ["version", "3.0.1"],
      ["lang", lang],
    ]);
  });

  test.each(["http://updates.example", "ftp://x", "not a url"])("a base of %s is refused", (base) => {
    expect(() => updateCheckUrl(base, "1", "en-US")).toThrow(UPDATE_NOT_HTTPS);
  });

  test("without a base address no request is made", async () => {
    const fetchImpl = vi.fn();
    await expect(checkForUpdate("1.0.0", "en-US", { base: null, fetchImpl })).rejects.toThrow(UPDATE_NOT_CONFIGURED);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  test.each([
    ["a failed status", new Response("", { status: 503 }), "Update check failed: 503"],
    ["an unsuccessful reply", Response.json({ success: false }), "Update check returned unsuccessful response"],
  ])("%s fails with its text", async (_name, response, text) => {
    await expect(checkForUpdate("1", "en-US", { base: "https://u.example", fetchImpl: async () => response })).rejects.toThrow(text);
  });

  test("a successful reply gives its data", async () => {
    const data = { hasUpdate: true, latestVersion: "3.1.0" };
    const reply = Response.json({ success: true, data });
    await expect(checkForUpdate("1", "en-US", { base: "https://u.example", fetchImpl: async () => reply })).resolves.toEqual(data);
  });

  test("a service that never answers is aborted after 15 s and counts as failed", async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    const fetchImpl = (_url: RequestInfo | URL, init?: RequestInit) =>
      new Promise<Response>((_resolve, reject) => {
        signal = init?.signal ?? undefined;
        signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    const outcome = checkForUpdate("1", "en-US", { base: "https://u.example", fetchImpl: fetchImpl as typeof fetch });
    const settled = expect(outcome).rejects.toThrow(UPDATE_TIMED_OUT);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await settled;
  });
});

describe("the update found", () => {
  test.each([
    [{ hasUpdate: true, latestVersion: "" }, null],
    [{ hasUpdate: false, latestVersion: "3.1.0" }, null],
    [{ hasUpdate: true, latestVersion: "3.1.0" }, { version: "3.1.0", releaseNotes: "", downloadUrl: "", forceUpdate: false }],
    [
      { hasUpdate: true, latestVersion: "4.0.0", log: "notes", downloadUrl: "https://d.example/x", forceUpdate: true },
      { version: "4.0.0", releaseNotes: "notes", downloadUrl: "https://d.example/x", forceUpdate: true },
    ],
  ])("%o", (data, info) => expect(updateInfoFrom(data)).toEqual(info));

  test.each([
    ["https://d.example/setup.exe", "https://d.example/setup.exe"],
    ["http://d.example/setup.exe", null],
    ["javascript:alert(1)", null],
    ["", null],
  ])("download address %s opens as %s", (text, url) => expect(safeDownloadUrl(text)).toBe(url));
});
