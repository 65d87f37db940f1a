import { useEffect, useRef, useState, type ReactNode } from "react";

export const PAGE_MOVE_MS = 350;

interface Phase {
  key: string;
  enterDirection: number;
  leaving: { node: ReactNode; direction: number } | null;
}

export interface PageTransitionProps {
  pageKey: string;
  /** 1 when the new page's order number is greater than the old one's, else -1. */
  direction: number;
  className?: string;
  children: ReactNode;
}

/** The animated page area: the old page leaves completely before the new one enters. */
export function PageTransition({ pageKey, direction, className = "", children }: PageTransitionProps) {
  const [phase, setPhase] = useState<Phase>({ key: pageKey, enterDirection: 0, leaving: null });
  const latestKey = useRef(pageKey);
  latestKey.current = pageKey;
  const lastNode = useRef<ReactNode>(children);
  if (phase.key === pageKey && phase.leaving === null) lastNode.current = children;

  useEffect(() => {
    if (pageKey === phase.key || phase.leaving !== null) return;
    setPhase({ key: phase.key, enterDirection: direction, leaving: { node: lastNode.current, direction } });
  }, [pageKey, phase, direction]);

  useEffect(() => {
    if (phase.leaving === null) return;
    const timer = setTimeout(() => setPhase({ key: latestKey.current, enterDirection: phase.enterDirection, leaving: null }), PAGE_MOVE_MS);
    return () => clearTimeout(timer);
  }, [phase]);

  if (phase.leaving !== null || phase.key !== pageKey) {
    const leaving = phase.leaving;
    const motion = leaving === null ? "" : leaving.direction >= 0 ? " leave-up" : " leave-down";
    return (
      <div key={`leaving-${phase.key}`} className={`${className}${motion}`} aria-hidden="true">
        {leaving?.node ?? lastNode.current}
      </div>
    );
  }
  const motion = phase.enterDirection > 0 ? " enter-up" : phase.enterDirection < 0 ? " enter-down" : "";
  return (
    <div key={pageKey} className={`${className}${motion}`} data-page-key={pageKey}>
      {children}
    </div>
  );
}
