import { describe, expect, test, vi } from "vitest";
import { checkForUpdate, updateCheckUrl, updateInfoFrom } from "./update";

const answer = (status: number, body: unknown) =>
  vi.fn(async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch;

describe("the update check", () => {
  test.each([
    ["ru", "ru-RU"],
    ["tr", "tr-TR"],
    ["zh-CN", "zh-CN"],
  ])("%s is sent as %s", (locale, lang) => {
    expect(updateCheckUrl("3.0.1", locale, "https://u.example")).toBe(
      `https://u.example/api/update/check?appId=Velkora3&version=3.0.1&lang=${lang}`,
    );
  });

  test.each([
    ["a status outside 2xx", answer(503, {}), "Update check failed: 503"],
    ["an unsuccessful answer", answer(200, { success: false, data: {} }), "Update check returned unsuccessful response"],
  ])("%s fails", async (_name, fetch, message) => {
    await expect(checkForUpdate("3.0.1", "en-US", { fetch })).rejects.toThrow(message);
  });

  test("a service that never answers fails after the time-out and the request is aborted", async () => {
    let signal: AbortSignal | undefined;
    const fetch = vi.fn((_url: string, init?: RequestInit) => {
      signal = init?.signal ?? undefined;
      return new Promise<Response>(() => undefined);
    }) as unknown as typeof globalThis.fetch;
    await expect(checkForUpdate("3.0.1", "en-US", { fetch, timeoutMs: 20 })).rejects.toThrow("Update check timed out");
    expect(signal?.aborted).toBe(true);
  });

  test("an answer becomes an update only when it has one with a version", async () => {
    const data = { hasUpdate: true, latestVersion: "3.1.0", downloadUrl: "https://d", forceUpdate: true };
    expect(await checkForUpdate("3.0.1", "en-US", { fetch: answer(200, { success: true, data }) })).toEqual(data);
    expect(updateInfoFrom(data)).toEqual({ version: "3.1.0", releaseNotes: "", downloadUrl: "https://d", forceUpdate: true });
    expect(updateInfoFrom({ hasUpdate: true, latestVersion: "" })).toBeNull();
    expect(updateInfoFrom({ hasUpdate: false, latestVersion: "3.1.0" })).toBeNull();
  });
});
