// @vitest-environment happy-dom
import { act, render } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { chooseInitialLocale, i18n, initI18n, useI18n, type I18nEnvironment, type MessageCatalogue } from "./i18n";

// The locale codes of the page's catalogue, and a tiny stand-in table for the lookups.
const SUPPORTED = ["de", "en-US", "es", "fr", "ru", "tr", "zh-CN", "zh-TW"];

const standIn: MessageCatalogue = {
  supportedLocales: SUPPORTED,
  defaultLocale: "en-US",
  catalogue: Object.fromEntries(
    SUPPORTED.map((code): [string, Record<string, string>] => [
      code,
      code === "en-US"
        ? { "app.title": "Velkora", "home.greeting": "Hello {name}", "plugins.empty": "", "only.english": "English only" }
        : code === "de"
          ? { "app.title": "Velkora", "home.greeting": "Hallo {name}", "plugins.empty": "" }
          : { "app.title": "Velkora" },
    ]),
  ),
};

describe("the initial locale", () => {
  test.each([
    ["a supported stored preference", "fr", ["de-DE"], "fr"],
    ["a stored preference with blanks", " fr ", [], "fr"],
    ["an unsupported preference falls to the browser", "pt-BR", ["de"], "de"],
    ["pt-BR then zh-HK", "", ["pt-BR", "zh-HK"], "zh-CN"],
    ["de-AT", "", ["de-AT"], "de"],
    ["a browser tag with blanks", "", [" zh-TW "], "zh-TW"],
    ["no preference and no match", "", ["pt-BR", "ja"], "en-US"],
    ["no browser languages", undefined, [], "en-US"],
  ])("%s", (_name, preference, tags, want) => {
    expect(chooseInitialLocale(preference, tags, SUPPORTED)).toBe(want);
  });
});

describe("translation start-up and lookups", () => {
  test("starts in the chosen locale without writing it back, then persists and announces every switch", async () => {
    const persisted: string[] = [];
    const announced: string[] = [];
    const env: I18nEnvironment = {
      getLocalePreference: async () => {
        throw new Error("shell not reachable");
      },
      persistLocalePreference: async (locale) => void persisted.push(locale),
      announceLocale: async (locale) => void announced.push(locale),
      browserLanguages: () => ["de-AT"],
      document,
    };
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await initI18n(standIn, env);
    expect(errors.mock.calls.map(([text]) => JSON.parse(String(text)).msg)).toEqual(["i18n.initialLocale.resolve_failed"]);
    expect(document.documentElement.lang).toBe("de");
    expect(document.documentElement.dir).toBe("ltr");
    expect(announced).toEqual(["de"]);
    expect(persisted).toEqual([]);

    let handle: ReturnType<typeof useI18n> | null = null;
    function Probe() {
      handle = useI18n();
      return <span>{handle.t("home.greeting", { name: "<b>Ada</b>" })}</span>;
    }
    const view = render(<Probe />);
    expect(view.container.textContent).toBe("Hallo <b>Ada</b>");
    const current = () => handle as unknown as ReturnType<typeof useI18n>;
    expect(current().supportedLocales).toEqual(SUPPORTED);
    expect(current().t("only.english")).toBe("English only");
    expect(current().t("missing.key")).toBe("missing.key");
    expect(current().t("plugins.empty")).toBe("");

    await act(async () => current().setLocale(" fr "));
    expect(current().locale).toBe("fr");
    expect(document.documentElement.lang).toBe("fr");
    await act(async () => current().setLocale("xx"));
    expect(current().locale).toBe("en-US");
    expect(persisted).toEqual(["fr", "en-US"]);
    expect(announced).toEqual(["de", "fr", "en-US"]);

    // A second start changes nothing.
    await initI18n(standIn, env);
    expect(i18n.language).toBe("en-US");
  });
});
