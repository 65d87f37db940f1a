import { m, useReducedMotionPreference } from "./motion";
import { highlightTransition } from "./motions";

/**
 * The sidebar's one active highlight, drawn behind the active entry: when another entry becomes
 * active the same element moves there (every entry of the sidebar is in the layout group
 * "sidebar-nav").
 */
export function ActiveHighlight() {
  const reduced = useReducedMotionPreference();
  return (
    <m.span
      layoutId="sidebar-active-highlight"
      className="sidebar-active-highlight"
      aria-hidden="true"
      transition={highlightTransition(reduced)}
    />
  );
}
