import type { ButtonHTMLAttributes, ReactNode } from "react";

export type ButtonVariant = "primary" | "secondary";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  isLoading?: boolean;
  icon?: ReactNode;
  children?: ReactNode;
}

/** A native button; while loading it is disabled and shows a spinning "↻" in place of its icon. */
export function Button({
  variant = "primary",
  isLoading = false,
  icon,
  children,
  disabled = false,
  className,
  type = "button",
  ...rest
}: ButtonProps) {
  const classes = ["btn", `btn-${variant}`, className ?? ""].filter((name) => name !== "").join(" ");
  return (
    <button {...rest} type={type} className={classes} disabled={disabled || isLoading}>
      {isLoading ? <span className="animate-spin">↻</span> : icon}
      {children}
    </button>
  );
}
