// The motions of the views, each in its full form and in the reduced form taken when the system
// asks for reduced motion: nothing then moves, scales, grows or blurs, springs land at once, and
// what appears or goes only fades, briefly.
import type { TargetAndTransition, Transition } from "motion/react";

export const EASE_OUT_EXPO = [0.16, 1, 0.3, 1] as const;
const EASE_STANDARD = [0.4, 0, 0.2, 1] as const;

export interface PresenceMotion {
  initial: TargetAndTransition;
  animate: TargetAndTransition;
  exit: TargetAndTransition;
  transition: Transition;
}

/** The reduced form of every enter and leave: a short fade. */
function fadeOnly(duration = 0.16): PresenceMotion {
  return { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 }, transition: { duration, ease: "linear" } };
}

const INSTANT: Transition = { duration: 0 };

/** The sidebar's active highlight moving from entry to entry. */
export function highlightTransition(reduced: boolean): Transition {
  return reduced ? INSTANT : { type: "spring", stiffness: 500, damping: 35, mass: 1 };
}

/** The accent underline moving between the effect panel's tabs. */
export function tabUnderlineTransition(reduced: boolean): Transition {
  return reduced ? INSTANT : { type: "spring", stiffness: 400, damping: 28, mass: 0.8 };
}

/** How entries that move within a list glide to their new place (none when reduced). */
export function listLayout(reduced: boolean): false | "position" {
  return reduced ? false : "position";
}

const tween028: Transition = { duration: 0.28, ease: EASE_OUT_EXPO };

/**
 * A grow-and-shrink in height (or width): clipped while it moves, unclipped once open, so that
 * what moves across it (the sidebar's highlight) is not cut off.
 */
function growing(axis: "height" | "width", transition: Transition, extra: { closed?: TargetAndTransition; open?: TargetAndTransition } = {}): PresenceMotion {
  return {
    initial: { opacity: 0, [axis]: 0, overflow: "hidden", ...extra.closed },
    animate: { opacity: 1, [axis]: "auto", ...extra.open, transitionEnd: { overflow: "visible" } },
    exit: { opacity: 0, [axis]: 0, overflow: "hidden", ...extra.closed },
    transition,
  };
}

/** A device row of the tree coming and going. */
export function treeRowMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return growing("height", tween028, { closed: { scale: 0.95 }, open: { scale: 1 } });
}

/** The children of a tree branch opening and closing. */
export function branchMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return growing("height", tween028);
}

/** The controlled-devices hint of the tree. */
export function hintMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return { initial: { opacity: 0, y: -4 }, animate: { opacity: 1, y: 0 }, exit: { opacity: 0, y: -4 }, transition: tween028 };
}

/** The link and zap icons of a device row taking each other's place. */
export function iconSwapMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly(0.12);
  return {
    initial: { opacity: 0, scale: 0.86, y: 2, rotate: -8 },
    animate: { opacity: 1, scale: 1, y: 0, rotate: 0 },
    exit: { opacity: 0, scale: 0.9, y: -2, rotate: 8 },
    transition: { duration: 0.22, ease: EASE_OUT_EXPO },
  };
}

/** A quick-access entry of the sidebar coming and going. */
export function quickAccessMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return {
    initial: { opacity: 0, y: 6, scale: 0.98 },
    animate: { opacity: 1, y: 0, scale: 1 },
    exit: { opacity: 0, y: 6, scale: 0.98 },
    transition: tween028,
  };
}

/** A page of the main area: in from 20 px below (direction 1) or above, out the other way. */
export function pageMotion(direction: number, reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly(0.2);
  const offset = direction >= 0 ? 20 : -20;
  return {
    initial: { opacity: 0, y: offset },
    animate: { opacity: 1, y: 0 },
    exit: { opacity: 0, y: -offset },
    transition: { duration: 0.35, ease: EASE_OUT_EXPO },
  };
}

/** The effect panel's content for one scope: it rises in, and lifts away before the next. */
export function panelContentMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return {
    initial: { opacity: 0, y: 10 },
    animate: { opacity: 1, y: 0 },
    exit: { opacity: 0, y: -10 },
    transition: { duration: 0.22, ease: EASE_OUT_EXPO },
  };
}

/** The effect panel's side panel sliding in from the right edge and back. */
export function sidePanelMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return {
    initial: { opacity: 0, x: 40 },
    animate: { opacity: 1, x: 0 },
    exit: { opacity: 0, x: 40 },
    transition: { duration: 0.35, ease: EASE_OUT_EXPO },
  };
}

/** The cards of one effect tab: they fade and scale in (360 ms) and out (220 ms). */
export function effectGridMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return {
    initial: { opacity: 0, scale: 0.98 },
    animate: { opacity: 1, scale: 1, transition: { duration: 0.36, ease: EASE_OUT_EXPO } },
    exit: { opacity: 0, scale: 0.98, transition: { duration: 0.22, ease: EASE_OUT_EXPO } },
    transition: { duration: 0.36, ease: EASE_OUT_EXPO },
  };
}

/** A tab panel of the plugins page, with a blur. */
export function pluginPanelMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly(0.16);
  return {
    initial: { opacity: 0, y: 8, filter: "blur(8px)" },
    animate: { opacity: 1, y: 0, filter: "blur(0px)" },
    exit: { opacity: 0, y: -4, filter: "blur(6px)" },
    transition: { duration: 0.24, ease: EASE_OUT_EXPO },
  };
}

/** A plugin card coming with a spring and going upwards. */
export function pluginCardMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly(0.18);
  return {
    initial: { opacity: 0, y: 10, scale: 0.985, filter: "blur(6px)" },
    animate: { opacity: 1, y: 0, scale: 1, filter: "blur(0px)" },
    exit: { opacity: 0, y: -6, scale: 0.975, filter: "blur(4px)", transition: { duration: 0.18, ease: EASE_OUT_EXPO } },
    transition: { type: "spring", stiffness: 260, damping: 24, mass: 0.92 },
  };
}

/** The bulk bar of the plugins page opening and closing in height. */
export function bulkBarMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return growing("height", { duration: 0.2, ease: [0.25, 0.1, 0.25, 1] });
}

/** The effect badge of a home card opening and closing. */
export function badgeMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return growing("width", { duration: 0.25, ease: EASE_STANDARD });
}

/** A new effect name in the badge sliding in from the left while the old one slides out right. */
export function badgeNameMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly(0.12);
  return {
    initial: { opacity: 0, x: -4 },
    animate: { opacity: 1, x: 0 },
    exit: { opacity: 0, x: 4 },
    transition: { duration: 0.2, ease: EASE_STANDARD },
  };
}

/** A button label swapping: the old one leaves upwards, the new one comes from below. */
export function labelSwapMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly(0.12);
  return {
    initial: { opacity: 0, y: 4, filter: "blur(2px)" },
    animate: { opacity: 1, y: 0, filter: "blur(0px)" },
    exit: { opacity: 0, y: -4, filter: "blur(2px)" },
    transition: { duration: 0.18, ease: "easeOut" },
  };
}

/** The source pickers' container opening below the pause switch. */
export function pickersMotion(reduced: boolean): PresenceMotion {
  if (reduced) return fadeOnly();
  return growing("height", { duration: 0.28, ease: EASE_OUT_EXPO }, { closed: { marginTop: 0 }, open: { marginTop: 12 } });
}
