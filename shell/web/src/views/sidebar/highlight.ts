import type { PointerEvent } from "react";

/** The pointer glow of a sidebar entry: the pointer position as style variables while it is over it. */
export const glowHandlers = {
  onPointerMove(event: PointerEvent<HTMLElement>) {
    const element = event.currentTarget;
    const box = element.getBoundingClientRect();
    element.style.setProperty("--mouse-x", `${event.clientX - box.left}px`);
    element.style.setProperty("--mouse-y", `${event.clientY - box.top}px`);
    element.style.setProperty("--spotlight-opacity", "1");
  },
  onPointerLeave(event: PointerEvent<HTMLElement>) {
    event.currentTarget.style.setProperty("--spotlight-opacity", "0");
  },
};

export type GlowHandlers = typeof glowHandlers;
