import {
  useCallback,
  useImperativeHandle,
  useRef,
  useState,
  type CSSProperties,
  type HTMLAttributes,
  type MouseEvent,
  type ReactNode,
  type Ref,
} from "react";

export interface RippleHandle {
  addRipple(event: MouseEvent<HTMLElement>): void;
}

interface RippleCircle {
  id: number;
  x: number;
  y: number;
  size: number;
}

export interface RippleProps {
  color?: string;
  ref?: Ref<RippleHandle>;
}

/** The press-ripple layer of a card: circles that grow from the press point and fade out. */
export function Ripple({ color, ref }: RippleProps) {
  const [circles, setCircles] = useState<RippleCircle[]>([]);
  const nextId = useRef(0);

  useImperativeHandle(
    ref,
    () => ({
      addRipple(event) {
        const box = event.currentTarget.getBoundingClientRect();
        const size = Math.max(box.width, box.height);
        const x = event.clientX - box.left - size / 2;
        const y = event.clientY - box.top - size / 2;
        nextId.current += 1;
        const id = nextId.current;
        setCircles((current) => [...current, { id, x, y, size }]);
      },
    }),
    [],
  );

  const remove = useCallback((id: number) => {
    setCircles((current) => current.filter((circle) => circle.id !== id));
  }, []);

  return (
    <span className="ripple-layer" aria-hidden="true">
      {circles.map((circle) => (
        <span
          key={circle.id}
          className="ripple-circle"
          data-testid="ripple"
          style={{
            left: circle.x,
            top: circle.y,
            width: circle.size,
            height: circle.size,
            background: color ?? "var(--ripple-color)",
          }}
          onAnimationEnd={() => remove(circle.id)}
        />
      ))}
    </span>
  );
}

export interface RippleCardProps extends HTMLAttributes<HTMLDivElement> {
  children?: ReactNode;
  className?: string;
  hoverable?: boolean;
  ripple?: boolean;
  rippleColor?: string;
  style?: CSSProperties;
}

/**
 * A card. A hoverable card follows the pointer with a spotlight (its own style variables
 * --mouse-x, --mouse-y and --spotlight-opacity); a card with `ripple` shows a ripple on press.
 */
export function RippleCard({
  children,
  className,
  hoverable = false,
  ripple = false,
  rippleColor,
  style,
  onMouseMove,
  onMouseDown,
  onMouseLeave,
  ...rest
}: RippleCardProps) {
  const rippleRef = useRef<RippleHandle>(null);
  const classes = ["device-card", hoverable ? "card-interactive" : "", className ?? ""]
    .filter((name) => name !== "")
    .join(" ");

  const handleMouseMove = (event: MouseEvent<HTMLDivElement>) => {
    if (hoverable) {
      const element = event.currentTarget;
      const box = element.getBoundingClientRect();
      element.style.setProperty("--mouse-x", `${event.clientX - box.left}px`);
      element.style.setProperty("--mouse-y", `${event.clientY - box.top}px`);
      element.style.setProperty("--spotlight-opacity", "1");
    }
    onMouseMove?.(event);
  };

  const handleMouseLeave = (event: MouseEvent<HTMLDivElement>) => {
    if (hoverable) event.currentTarget.style.setProperty("--spotlight-opacity", "0");
    onMouseLeave?.(event);
  };

  const handleMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (ripple) rippleRef.current?.addRipple(event);
    onMouseDown?.(event);
  };

  return (
    <div
      {...rest}
      className={classes}
      style={hoverable ? { cursor: "pointer", ...style } : style}
      onMouseMove={handleMouseMove}
      onMouseLeave={handleMouseLeave}
      onMouseDown={handleMouseDown}
    >
      {ripple ? <Ripple ref={rippleRef} {...(rippleColor === undefined ? {} : { color: rippleColor })} /> : null}
      {children}
    </div>
  );
}
