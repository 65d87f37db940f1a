import { describe, expect, test } from "vitest";
import * as motions from "./motions";

// Every enter-and-leave motion of the views, by name, made with a direction where it takes one.
const presences = Object.entries(motions)
  .filter(([name, value]) => typeof value === "function" && name.endsWith("Motion"))
  .map(([name, make]) => [name, (reduced: boolean) => (name === "pageMotion" ? motions.pageMotion(1, reduced) : (make as (r: boolean) => motions.PresenceMotion)(reduced))] as const);

const moving = ["x", "y", "scale", "rotate", "height", "width", "filter", "marginTop"];

describe("reduced motion", () => {
  test.each(presences)("%s only fades, briefly", (_name, make) => {
    const reduced = make(true);
    for (const state of [reduced.initial, reduced.animate, reduced.exit]) expect(Object.keys(state)).toEqual(["opacity"]);
    expect(reduced.transition).toMatchObject({ ease: "linear" });
    expect((reduced.transition as { duration: number }).duration).toBeLessThanOrEqual(0.2);
    // The full form moves something.
    const full = make(false);
    expect(Object.keys(full.initial).some((key) => moving.includes(key))).toBe(true);
  });

  test("the moving highlight and underline land at once, and lists keep still", () => {
    expect(motions.highlightTransition(true)).toEqual({ duration: 0 });
    expect(motions.tabUnderlineTransition(true)).toEqual({ duration: 0 });
    expect(motions.listLayout(true)).toBe(false);
  });
});

test("the full forms move as the views specify", () => {
  expect(motions.highlightTransition(false)).toEqual({ type: "spring", stiffness: 500, damping: 35, mass: 1 });
  expect(motions.tabUnderlineTransition(false)).toEqual({ type: "spring", stiffness: 400, damping: 28, mass: 0.8 });
  expect(motions.pageMotion(1, false)).toMatchObject({ initial: { y: 20 }, exit: { y: -20 } });
  expect(motions.pageMotion(-1, false)).toMatchObject({ initial: { y: -20 }, exit: { y: 20 } });
  expect(motions.pluginCardMotion(false).transition).toEqual({ type: "spring", stiffness: 260, damping: 24, mass: 0.92 });
});
