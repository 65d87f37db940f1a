// @vitest-environment happy-dom
// Opening an outside address in Browser mode: a window of its own, cut off from this page, led on
// by its own document so that no referrer of this page goes with it.
import { afterEach, expect, test, vi } from "vitest";
import { openExternalUrl } from "./externalUrl";

afterEach(() => vi.restoreAllMocks());

test("the new window has no opener and goes on by its own document, which sends no referrer", async () => {
  const popup = document.implementation.createHTMLDocument("");
  const opened = { opener: window as unknown, document: popup, location: { href: "about:blank" } };
  const open = vi.spyOn(window, "open").mockReturnValue(opened as unknown as Window);
  await openExternalUrl("example.com/release");
  expect(open).toHaveBeenCalledWith("", "_blank");
  expect(opened.opener).toBeNull();
  // The page itself sets no address on the window: that navigation would name it as the referrer.
  expect(opened.location.href).toBe("about:blank");
  const metas = [...popup.head.querySelectorAll("meta")].map((meta) => [meta.getAttribute("name") ?? meta.httpEquiv, meta.content]);
  expect(metas).toEqual([
    ["referrer", "no-referrer"],
    ["refresh", "0;url=https://example.com/release"],
  ]);
});

test("when the browser refuses a new window the page itself goes to the address", async () => {
  vi.spyOn(window, "open").mockReturnValue(null);
  const assign = vi.fn();
  vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, assign } as Location);
  await openExternalUrl("https://example.com/");
  expect(assign).toHaveBeenCalledWith("https://example.com/");
});
