// @vitest-environment happy-dom
// The extension page view in Browser mode: the address of a page on the web, the sandbox of its
// frame, a page of the plugin folder refused, and Reload after a failure.
import { ChakraProvider } from "@chakra-ui/react";
import { cleanup, configure, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { type ExtensionPageSource } from "../../api";
import { pageSystem } from "../../theme";
import { initEnglishMessages } from "../../test/standInCore";
import { EXTENSION_PAGE_SCHEME_REFUSED, extensionFrameSandbox, extensionPageUrlFor } from "./extensionPageUrl";
import { ExtensionPageView } from "./ExtensionPageView";

// A loaded machine draws and answers slowly; waits allow for that.
configure({ asyncUtilTimeout: 5_000 });

beforeAll(async () => {
  await initEnglishMessages();
});

afterEach(cleanup);

describe("the page address", () => {
  test.each([
    ["https://ext.example/app?locale=fr&x=1", "ws://127.0.0.1:38967", "https://ext.example/app?locale=de&x=1&extId=e.one&wsUrl=ws%3A%2F%2F127.0.0.1%3A38967"],
    ["https://ext.example/app", null, "https://ext.example/app?extId=e.one&locale=de"],
  ])("%s with the socket %s", (value, ws, want) => expect(extensionPageUrlFor(value, "e.one", "de", ws)).toBe(want));

  test.each(["javascript:alert(1)", "data:text/html,<b>x</b>", "file:///etc/passwd"])("%s is refused", (value) =>
    expect(() => extensionPageUrlFor(value, "e.one", "de", null)).toThrow(EXTENSION_PAGE_SCHEME_REFUSED),
  );

  test("the frame may never navigate the interface; a page of the interface's own origin keeps no origin", () => {
    const outside = extensionFrameSandbox("https://ext.example/app", "http://127.0.0.1:5173");
    expect(outside.split(" ")).not.toContain("allow-top-navigation");
    expect(outside.split(" ")).toContain("allow-same-origin");
    const own = extensionFrameSandbox("http://127.0.0.1:5173/other", "http://127.0.0.1:5173");
    expect(own.split(" ")).not.toContain("allow-same-origin");
    // A page of the plugin folder has the origin of its token, not the interface's.
    const folder = extensionFrameSandbox("ext-page://ext-0123456789abcdef/index.html?locale=de", "velkora://app");
    expect(folder.split(" ")).toContain("allow-same-origin");
    expect(folder.split(" ")).not.toContain("allow-top-navigation");
  });
});

function show(page: ExtensionPageSource) {
  return render(
    <ChakraProvider value={pageSystem}>
      <ExtensionPageView shortcut={{ id: "e.one", name: { raw: "One", byLocale: {} }, page, enabled: true }} />
    </ChakraProvider>,
  );
}

describe("the view", () => {
  test("a page of the plugin folder is desktop only in Browser mode", () => {
    show({ type: "path", value: "ui/index.html" });
    expect(screen.getByText("Desktop only")).toBeTruthy();
    expect(document.querySelector("iframe")).toBeNull();
  });

  test("a page on the web loads in a sandboxed frame under the loading layer", async () => {
    show({ type: "url", value: "https://ext.example/app" });
    const frame = (await screen.findByTitle("One")) as HTMLIFrameElement;
    expect(frame.getAttribute("src")).toBe("https://ext.example/app?extId=e.one&locale=en-US");
    expect(frame.getAttribute("sandbox")).not.toContain("allow-top-navigation");
    expect(screen.getByText("Loading extension page")).toBeTruthy();
  });

  test("an address that is no URL shows the error, and Reload resolves again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    show({ type: "url", value: "not a url" });
    expect(await screen.findByText("Failed to load extension page")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(await screen.findByText("Failed to load extension page")).toBeTruthy();
  });
});
