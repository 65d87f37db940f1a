// @vitest-environment happy-dom
// A collapsed parameter group takes no focus: its controls are inert until it opens.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeAll, expect, test } from "vitest";
import type { EffectDto } from "../../../api";
import { initEnglishMessages, renderThemed } from "../../../test/standInCore";
import { collapseKey } from "./paramRules";
import { ParamSectionsView } from "./ParamControl";

beforeAll(initEnglishMessages);
afterEach(cleanup);

const text = (raw: string) => ({ raw, byLocale: {} });
const effect: EffectDto = {
  id: "fx.wave",
  name: text("Wave"),
  icon: null,
  params: [
    { key: "mirror", type: "toggle", label: text("Mirror"), default: false },
    { key: "glow", type: "toggle", label: text("Glow"), group: text("Look"), default: true },
  ],
} as EffectDto;

test("the body of a collapsed group is inert, that of an open group and of an ungrouped section not", () => {
  const render = (collapsed: boolean) =>
    renderThemed(
      <ParamSectionsView
        effect={effect}
        values={new Map()}
        collapsed={collapsed ? { [collapseKey("fx.wave", "Look")]: true } : {}}
        onToggleGroup={() => undefined}
        onChange={() => undefined}
        onCommit={() => undefined}
      />,
    );
  const bodies = () => [...document.querySelectorAll(".param-section-body")].map((body) => body.hasAttribute("inert"));
  render(true);
  expect(bodies()).toEqual([false, true]);
  cleanup();
  render(false);
  expect(bodies()).toEqual([false, false]);
});
