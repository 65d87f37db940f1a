import { useState, type HTMLAttributes, type MouseEvent, type PointerEvent } from "react";

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  hoverable?: boolean;
  ripple?: boolean;
}

interface Ripple {
  id: number;
  x: number;
  y: number;
  size: number;
}

let rippleCounter = 0;

/** A card of the page; a hoverable card follows the pointer with a spotlight, a rippling one answers presses. */
export function Card({ hoverable = false, ripple = false, className, children, onPointerMove, onPointerLeave, onMouseDown, ...rest }: CardProps) {
  const [ripples, setRipples] = useState<Ripple[]>([]);
  const move = (event: PointerEvent<HTMLDivElement>) => {
    if (hoverable) {
      const box = event.currentTarget.getBoundingClientRect();
      event.currentTarget.style.setProperty("--mouse-x", `${event.clientX - box.left}px`);
      event.currentTarget.style.setProperty("--mouse-y", `${event.clientY - box.top}px`);
      event.currentTarget.style.setProperty("--spotlight-opacity", "1");
    }
    onPointerMove?.(event);
  };
  const leave = (event: PointerEvent<HTMLDivElement>) => {
    if (hoverable) event.currentTarget.style.setProperty("--spotlight-opacity", "0");
    onPointerLeave?.(event);
  };
  const press = (event: MouseEvent<HTMLDivElement>) => {
    if (ripple) {
      const box = event.currentTarget.getBoundingClientRect();
      const size = Math.max(box.width, box.height);
      const id = ++rippleCounter;
      setRipples((list) => [...list, { id, x: event.clientX - box.left, y: event.clientY - box.top, size }]);
      setTimeout(() => setRipples((list) => list.filter((entry) => entry.id !== id)), 600);
    }
    onMouseDown?.(event);
  };
  return (
    <div
      {...rest}
      className={`device-card${hoverable ? " hoverable" : ""}${className ? ` ${className}` : ""}`}
      onPointerMove={move}
      onPointerLeave={leave}
      onMouseDown={press}
    >
      {children}
      {ripples.map((entry) => (
        <span
          key={entry.id}
          className="card-ripple"
          style={{ left: entry.x - entry.size / 2, top: entry.y - entry.size / 2, width: entry.size, height: entry.size }}
        />
      ))}
    </div>
  );
}
