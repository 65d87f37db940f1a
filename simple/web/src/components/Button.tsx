import type { ButtonHTMLAttributes, ReactNode } from "react";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary";
  loading?: boolean;
  icon?: ReactNode;
}

/** A button of the page: disabled while loading, with a spinning mark in place of its icon. */
export function Button({ variant = "secondary", loading = false, icon, className, disabled, children, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      className={`btn btn-${variant}${className ? ` ${className}` : ""}`}
      disabled={disabled === true || loading}
    >
      {loading ? <span className="btn-spinner">↻</span> : icon}
      {children}
    </button>
  );
}
