// @vitest-environment happy-dom
// The mode panel's motions and its frozen state: a panel that gives way to another effect's
// leaves over the new one and goes once its motion ends; while an effect switch is pending the
// panel shows what it showed, and takes neither the pointer nor the keyboard.
import { ChakraProvider } from "@chakra-ui/react";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { pageSystem } from "@velkora/web-core/theme/system";
import type { ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";
import type { EffectDto, EffectStateDto } from "../api/types";
import { i18n } from "../i18n";
import { startAnsweringCore } from "../test/answeringCore";
import type { FakeCore } from "@velkora/web-core/test/fakeCore";
import { ModePanel, type ModePanelProps } from "./ModePanel";

let core: FakeCore;
beforeAll(async () => {
  core = await startAnsweringCore(() => ({}));
});
afterEach(() => cleanup());
afterAll(async () => {
  await core.stop();
});

const effects: EffectDto[] = [
  { id: "glow", name: { raw: "Glow", byLocale: {} }, icon: "Sun", params: [] },
  {
    id: "wave",
    name: { raw: "Wave", byLocale: {} },
    icon: "Activity",
    params: [{ key: "speed", label: { raw: "Speed", byLocale: {} }, type: "slider", min: 0, max: 10, step: 1, default: 5 }],
  },
] as unknown as EffectDto[];

const mode = (effect: string): EffectStateDto =>
  ({ selected_effect_id: effect, effective_effect_id: effect, effective_is_paused: false, effective_params: {} }) as EffectStateDto;

const inPage = (ui: ReactNode) => (
  <ChakraProvider value={pageSystem}>
    <I18nextProvider i18n={i18n}>{ui}</I18nextProvider>
  </ChakraProvider>
);

const props = (effect: string, pending: string | null = null): ModePanelProps => ({
  controlScope: { port: "lamp" },
  mode: mode(effect),
  inheriting: false,
  selectedOff: false,
  activeEffectId: effect,
  pendingEffectId: pending,
  panelEffectId: effect,
  effects,
  refreshAfterChange: async () => undefined,
});

test("a switch freezes the panel (inert); the old effect's panel then leaves over the new one", async () => {
  const view = render(inPage(<ModePanel {...props("glow")} />));
  await waitFor(() => expect(document.querySelector('.mode-panel[data-panel-effect="glow"]')).not.toBeNull());

  view.rerender(inPage(<ModePanel {...props("glow", "wave")} />));
  const frozen = document.querySelector(".panel-frozen") as HTMLElement;
  expect(frozen.hasAttribute("inert")).toBe(true);
  expect(frozen.querySelector('[data-panel-effect="glow"]')).not.toBeNull();

  view.rerender(inPage(<ModePanel {...props("wave")} />));
  const leaving = await waitFor(() => {
    const element = document.querySelector('.mode-panel-leaving[data-leaving-effect="glow"]');
    expect(element).not.toBeNull();
    return element as HTMLElement;
  });
  expect(leaving.hasAttribute("inert")).toBe(true);
  expect(document.querySelector('.mode-panel-stage > .mode-panel[data-panel-effect="wave"]')).not.toBeNull();
  expect(document.querySelector(".panel-frozen")).toBeNull();

  // The fade ends first; the panel goes when its drop has ended.
  act(() => {
    fireEvent.animationEnd(leaving.firstElementChild as Element, { animationName: "velkora-fade-out" });
  });
  expect(document.querySelector(".mode-panel-leaving")).not.toBeNull();
  act(() => {
    fireEvent.animationEnd(leaving.firstElementChild as Element, { animationName: "velkora-panel-drop" });
  });
  expect(document.querySelector(".mode-panel-leaving")).toBeNull();
});

test("a leaving panel whose motion never runs goes all the same", async () => {
  const view = render(inPage(<ModePanel {...props("glow")} />));
  await waitFor(() => expect(document.querySelector('.mode-panel[data-panel-effect="glow"]')).not.toBeNull());
  view.rerender(inPage(<ModePanel {...props("wave")} />));
  await waitFor(() => expect(document.querySelector(".mode-panel-leaving")).not.toBeNull());
  await waitFor(() => expect(document.querySelector(".mode-panel-leaving")).toBeNull());
});
