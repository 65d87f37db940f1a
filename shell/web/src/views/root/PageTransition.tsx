import type { ReactNode } from "react";
import { AnimatePresence, m, useReducedMotionPreference } from "../../controls/motion";
import { pageMotion } from "../../controls/motions";

export interface PageTransitionProps {
  pageKey: string;
  /** 1 when the new page's order number is greater than the old one's, else -1. */
  direction: number;
  className?: string;
  children: ReactNode;
}

/**
 * The animated page area: the old page leaves completely (in the direction of the newest change)
 * before the new one enters.
 */
export function PageTransition({ pageKey, direction, className = "", children }: PageTransitionProps) {
  const reduced = useReducedMotionPreference();
  const variants = {
    enter: (towards: number) => pageMotion(towards, reduced).initial,
    shown: (towards: number) => pageMotion(towards, reduced).animate,
    leave: (towards: number) => ({ ...pageMotion(towards, reduced).exit, pointerEvents: "none" as const }),
  };
  return (
    <AnimatePresence mode="wait" initial={false} custom={direction}>
      <m.div
        key={pageKey}
        className={className}
        data-page-key={pageKey}
        custom={direction}
        variants={variants}
        initial="enter"
        animate="shown"
        exit="leave"
        transition={pageMotion(direction, reduced).transition}
      >
        {children}
      </m.div>
    </AnimatePresence>
  );
}
