import { afterEach, describe, expect, test, vi } from "vitest";
import { serviceDownloadUrl, updateOnService, updatesConfigured } from "./updateService";

afterEach(() => {
  vi.unstubAllEnvs();
});

const BASE = "https://updates.example/velkora/";

describe("the download address of an update", () => {
  test.each([
    ["on the service", "https://updates.example/files/setup.deb", "https://updates.example/files/setup.deb"],
    ["another host", "https://elsewhere.example/setup.deb", null],
    ["a sub-domain of the service", "https://evil.updates.example/setup.deb", null],
    ["another port", "https://updates.example:8443/setup.deb", null],
    ["plain http on the service's host", "http://updates.example/setup.deb", null],
    ["with a user name", "https://user@updates.example/setup.deb", null],
    ["a script address", "javascript:alert(1)", null],
    ["no address", "", null],
  ])("%s", (_name, text, url) => {
    expect(serviceDownloadUrl(text, BASE)).toBe(url);
  });

  test("without a service nothing is opened", () => {
    expect(serviceDownloadUrl("https://updates.example/setup.deb", null)).toBeNull();
  });

  test("a forced update keeps its force only with an address on the service", () => {
    const info = { version: "4.0.0", releaseNotes: "", downloadUrl: "https://elsewhere.example/x", forceUpdate: true };
    expect(updateOnService(info, BASE)).toEqual({ ...info, downloadUrl: "", forceUpdate: false });
    const onService = { ...info, downloadUrl: "https://updates.example/x" };
    expect(updateOnService(onService, BASE)).toEqual(onService);
  });

  test.each([
    ["", false],
    ["   ", false],
    ["https://updates.example", true],
  ])("the build setting %j configures updates: %s", (value, configured) => {
    vi.stubEnv("VITE_VELKORA_UPDATE_BASE_URL", value);
    expect(updatesConfigured()).toBe(configured);
  });
});
