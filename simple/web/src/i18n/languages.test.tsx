// @vitest-environment happy-dom
import { renderHook, act } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import type { ReactNode } from "react";
import { describe, expect, test } from "vitest";
import { i18n, initLanguages, useI18n } from "./index";

describe("the page's languages", () => {
  test("start-up picks the stored code and tells the core; a change is stored, set on the document and told", async () => {
    const announced: string[] = [];
    const stored: string[] = [];
    let storageWorks = true;
    await initLanguages({
      announce: async (locale) => {
        announced.push(locale);
        throw new Error("not connected");
      },
      store: (locale) => {
        if (storageWorks) stored.push(locale);
        return storageWorks;
      },
      readStored: () => " de ",
      browserLanguages: () => ["fr-FR"],
      document,
    });
    expect(document.documentElement.lang).toBe("de");
    expect(document.documentElement.dir).toBe("ltr");
    expect(announced).toEqual(["de"]);

    const wrapper = ({ children }: { children: ReactNode }) => <I18nextProvider i18n={i18n}>{children}</I18nextProvider>;
    const { result } = renderHook(() => useI18n(), { wrapper });
    expect(result.current.locale).toBe("de");
    expect(result.current.t("nav.settings")).toBe("Einstellungen");
    expect(result.current.t("ledEdit.ledsLimit", { count: 3, max: 256 })).toMatch(/^3 .*256/);

    await act(async () => result.current.setLocale(" fr "));
    expect(result.current.locale).toBe("fr");
    expect(stored).toEqual(["fr"]);
    expect(document.documentElement.lang).toBe("fr");
    expect(announced).toEqual(["de", "fr"]);

    // An unsupported code switches to English; a storage that refuses leaves the document as it was.
    storageWorks = false;
    await act(async () => result.current.setLocale("pt-BR"));
    expect(result.current.locale).toBe("en-US");
    expect(result.current.t("home.scanDevices")).toBe("Scan devices");
    expect(document.documentElement.lang).toBe("fr");
    expect(announced).toEqual(["de", "fr", "en-US"]);
  });
});
