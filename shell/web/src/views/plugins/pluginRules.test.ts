import { describe, expect, test } from "vitest";
import type { EffectPluginDto } from "../../api";
import { filtered, metaLine, sortedByName } from "./pluginRules";

const effect = (id: string, name: string, fields: Partial<EffectPluginDto> = {}): EffectPluginDto => ({
  id,
  name: { raw: name, byLocale: { "en-US": name } },
  enabled: true,
  version: "1.0.0",
  publisher: "Velkora",
  builtIn: false,
  reimportsOnRefresh: false,
  icon: null,
  ...fields,
});

describe("installed lists", () => {
  test("sorted by the localized name; equal names keep the core's order", () => {
    const list = [effect("c", "zeta"), effect("a", "Äpfel"), effect("b", "alpha"), effect("d", "alpha")];
    expect(sortedByName(list, "de").map((item) => item.id)).toEqual(["b", "d", "a", "c"]);
  });

  const list = [
    effect("vel.rainbow", "Rainbow", { version: "2.4.1", group: { raw: "Ambient", byLocale: {} } }),
    effect("vel.fire", "Fire", { version: "1.0.0", license: "MIT", repository: "https://example.org/fire" }),
  ];
  test.each([
    ["   ", ["vel.rainbow", "vel.fire"]],
    ["4.1", ["vel.rainbow"]],
    ["AMBIENT", ["vel.rainbow"]],
    ["mit", ["vel.fire"]],
    ["example.org", ["vel.fire"]],
    ["nothing", []],
  ])("the filter %j keeps %j", (text, ids) => expect(filtered(list, "effects", text, "en-US").map((item) => item.id)).toEqual(ids));

  test("the group is searched only on effects", () => {
    expect(filtered(list, "controllers", "ambient", "en-US")).toEqual([]);
  });

  test.each([
    [{ publisher: "Acme", version: "1.2.0", license: "MIT" }, "Acme · v1.2.0 · MIT"],
    [{ publisher: "", version: "1.2.0" }, "v1.2.0"],
  ])("meta line of %o", (fields, want) => expect(metaLine(fields)).toBe(want));
});
