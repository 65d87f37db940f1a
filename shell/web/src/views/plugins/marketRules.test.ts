import { describe, expect, test } from "vitest";
import type { MarketplaceEntry } from "../../api";
import {
  cardState,
  compareVersions,
  entryDisplayName,
  entryPublisher,
  formatPackageSize,
  lookupEntryText,
  orderLocaleCodes,
} from "./marketRules";
import { installedByKey } from "./pluginRules";

describe("version order", () => {
  test("pre-releases rank as semantic versions do, and a release above them all", () => {
    const ascending = [
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.2.0",
      "1.10.0",
      "2.0.0",
    ];
    for (let at = 0; at + 1 < ascending.length; at += 1) {
      expect(compareVersions(ascending[at]!, ascending[at + 1]!), `${ascending[at]} < ${ascending[at + 1]}`).toBeLessThan(0);
      expect(compareVersions(ascending[at + 1]!, ascending[at]!)).toBeGreaterThan(0);
    }
  });

  test.each([
    ["1.0.0-RC.1", "1.0.0-rc.1"],
    ["v1.4.2", "1.4.2"],
    [" v1.4.2 ", "1.4.2+build.7"],
  ])("%s equals %s", (a, b) => expect(compareVersions(a, b)).toBe(0));

  test.each([
    ["2024.5", "2024.10"],
    ["1.02.0", "1.10.0"],
    ["release-9", "release-10"],
  ])("texts that are no semantic versions compare by number-aware text: %s < %s", (a, b) =>
    expect(compareVersions(a, b)).toBeLessThan(0),
  );
});

const entry = (fields: Partial<MarketplaceEntry> = {}): MarketplaceEntry => ({
  namespace: "acme",
  type: "effect",
  id: "acme.wave",
  version: "1.10.0",
  downloadUrl: "https://registry.example/p/acme.wave.velplugin",
  downloadCount: 3,
  ...fields,
});

describe("card state against the installed versions", () => {
  const installed = (version: string, kind: "effects" | "controllers" = "effects") =>
    installedByKey({
      effects: [],
      controllers: [],
      extensions: [],
      [kind]: [{ id: "acme.wave", version, name: { raw: "Wave" }, enabled: true, publisher: "", builtIn: false, reimportsOnRefresh: false, icon: null }],
    });
  test.each([
    ["1.2.0", "1.10.0", "update"],
    ["2.0.0", "1.9.9", "installed"],
    ["v1.10.0", "1.10.0", "installed"],
  ])("%s installed and %s listed: %s", (have, listed, state) => {
    expect(cardState(entry({ version: listed }), installed(have)).state).toBe(state);
  });
  test("the match is by type and id: a controller of the same id does not count", () => {
    expect(cardState(entry(), installed("1.0.0", "controllers")).state).toBe("install");
  });
});

describe("texts of an entry", () => {
  test.each([
    [["de", "en-US"], "de-AT", ["de", "en-US"]],
    [["de", "en-GB"], "fr", ["en-GB", "de"]],
    [["en", "fr_FR", "en-US", "fr-CA"], "fr-FR", ["fr_FR", "fr-CA", "en-US", "en"]],
    [["EN-us", "en-US", "ja"], "en-US", ["EN-us", "en-US", "ja"]],
  ])("the codes %j tried for %s: %j", (codes, wanted, order) => expect(orderLocaleCodes(codes, wanted)).toEqual(order));

  const manifest = {
    name: "wave.name",
    publisher: "acme",
    locales: {
      de: { "wave.name": "Welle", wave: { desc: "Wogen" } },
      "en-GB": { "wave.name": "Wave (GB)", "wave.blank": "   " },
    },
  };
  test.each([
    ["wave.name", "de-AT", "Welle"],
    ["wave.name", "fr", "Wave (GB)"],
    ["wave.desc", "de", "Wogen"],
    ["A name with spaces", "de", "A name with spaces"],
    ["wave.blank", "en-GB", null],
    ["missing.key", "de", null],
  ])("%s in %s gives %s", (text, locale, want) => expect(lookupEntryText(text, manifest, locale)).toBe(want));

  test("a name without a translation falls back to the manifest's name, then to the id", () => {
    expect(entryDisplayName(entry({ name: "unknown.key", manifest }), "de")).toBe("Welle");
    expect(entryDisplayName(entry({ name: "unknown.key" }), "de")).toBe("acme.wave");
    expect(entryPublisher(entry({ manifest: { publisher: "Acme Labs" } }), "en-US")).toBe("Acme Labs");
    expect(entryPublisher(entry(), "en-US")).toBe("acme");
  });
});

describe("package sizes", () => {
  test.each([
    [500, "500 B"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [5 * 1024 * 1024 + 300 * 1024, "5.3 MB"],
    [2000 * 1024 ** 3, "2,000 GB"],
    [0, null],
    [undefined, null],
  ])("%s bytes: %s", (bytes, want) => expect(formatPackageSize(bytes, "en-US")).toBe(want));

  test("the number follows the locale", () => expect(formatPackageSize(1536, "de")).toBe("1,5 KB"));
});
