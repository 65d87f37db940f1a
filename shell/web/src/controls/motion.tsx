// The page's motions are drawn with the motion library (`m` components inside `MotionProvider`).
// Its features load after the first paint, so the first screen waits for none of them; every
// motion has a reduced form, taken when the system asks for reduced motion (motions.ts).
import { AnimatePresence, LayoutGroup, LazyMotion, m, MotionConfig, useReducedMotion } from "motion/react";
import type { ReactNode } from "react";
import { afterFirstPaint } from "@velkora/web-core/api/startupMarks";

export { AnimatePresence, LayoutGroup, m };

const loadFeatures = () =>
  new Promise<void>((resolve) => afterFirstPaint(resolve))
    .then(() => import("./motionFeatures"))
    .then((module) => module.features);

/** Around every view: the lazily loaded features, and transforms left out for reduced motion. */
export function MotionProvider({ children }: { children: ReactNode }) {
  return (
    <LazyMotion features={loadFeatures} strict>
      <MotionConfig reducedMotion="user">{children}</MotionConfig>
    </LazyMotion>
  );
}

/** Whether the system asks for reduced motion (followed live). */
export function useReducedMotionPreference(): boolean {
  return useReducedMotion() === true;
}
