// @vitest-environment happy-dom
import { act, render } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import { i18n, initI18n, useI18n, type I18nEnvironment, type MessageCatalogue } from "./i18n";

const SUPPORTED = ["de", "en-US", "fr", "ru"];

test("a locale's table is loaded before the page starts in it or changes to it, once; a failed load keeps the language", async () => {
  const loads: string[] = [];
  const messages: MessageCatalogue = {
    supportedLocales: SUPPORTED,
    defaultLocale: "en-US",
    catalogue: { "en-US": { "home.greeting": "Hello {name}", "only.english": "English only" } },
    load: async (code) => {
      loads.push(code);
      if (code === "ru") throw new Error("chunk gone");
      return { "home.greeting": `${code}: {name}` };
    },
  };
  const env: I18nEnvironment = {
    getLocalePreference: async () => "fr",
    persistLocalePreference: async () => undefined,
    announceLocale: async () => undefined,
    browserLanguages: () => [],
    document,
  };
  const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
  await initI18n(messages, env);
  expect(loads).toEqual(["fr"]);
  expect(i18n.t("home.greeting", { name: "Ada" })).toBe("fr: Ada");
  expect(i18n.t("only.english")).toBe("English only");

  const probe: { handle: ReturnType<typeof useI18n> | null } = { handle: null };
  function Probe() {
    const handle = useI18n();
    probe.handle = handle;
    return <p>{handle.t("home.greeting", { name: "Ada" })}</p>;
  }
  const view = render(<Probe />);
  expect(view.container.textContent).toBe("fr: Ada");

  await act(async () => {
    probe.handle?.setLocale("de");
    await vi.waitFor(() => expect(probe.handle?.locale).toBe("de"));
  });
  expect(view.container.textContent).toBe("de: Ada");
  expect(loads).toEqual(["fr", "de"]);

  await act(async () => {
    probe.handle?.setLocale("ru");
    await vi.waitFor(() => expect(errors).toHaveBeenCalled());
  });
  expect(JSON.parse(String(errors.mock.calls[0]?.[0])).msg).toBe("i18n.locale.change_failed");
  expect(probe.handle?.locale).toBe("de");

  // Back to a table at hand: the language changes at once, nothing is loaded again.
  act(() => probe.handle?.setLocale("fr"));
  await vi.waitFor(() => expect(probe.handle?.locale).toBe("fr"));
  expect(loads).toEqual(["fr", "de", "ru"]);
});
