import { Component, icons, type LucideIcon, type LucideProps } from "lucide-react";
import { useEffect } from "react";

const iconSet: Readonly<Record<string, LucideIcon>> = icons;

/**
 * The icon of a name that data gives (a manifest, a segment kind): the trimmed name looked up by
 * its exact PascalCase name among the set's own entries, so names such as "constructor" or
 * "__proto__" find nothing. Undefined for an empty or unknown name.
 */
export function lookupIcon(name: string | null | undefined): LucideIcon | undefined {
  const key = typeof name === "string" ? name.trim() : "";
  if (key === "" || !Object.prototype.hasOwnProperty.call(iconSet, key)) return undefined;
  return iconSet[key];
}

export interface NamedIconProps extends Omit<LucideProps, "name"> {
  name: string | null | undefined;
}

/** Draws the named icon, or "Component" with a console warning when the name finds none. */
export function NamedIcon({ name, ...props }: NamedIconProps) {
  const Icon = lookupIcon(name);
  const missing = Icon === undefined;
  useEffect(() => {
    if (missing) console.warn(`Icon "${typeof name === "string" ? name.trim() : ""}" not found; drawing Component instead`);
  }, [missing, name]);
  const Drawn = Icon ?? Component;
  return <Drawn {...props} />;
}
