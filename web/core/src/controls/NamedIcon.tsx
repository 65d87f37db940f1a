import * as lucide from "lucide-react";
import { Component, icons, type LucideIcon, type LucideProps } from "lucide-react";
import { useEffect } from "react";

// Every icon under its own name and under the older names the set still exports for it
// ("Trash2" for "Trash"), but not the "…Icon" and "Lucide…" spellings of the same icons.
const iconSet: Readonly<Record<string, LucideIcon>> = (() => {
  const drawn = new Set<unknown>(Object.values(icons));
  const set: Record<string, LucideIcon> = Object.create(null);
  for (const [name, value] of Object.entries(lucide)) {
    if (!drawn.has(value) || name.startsWith("Lucide") || (name.endsWith("Icon") && name !== "Icon")) continue;
    set[name] = value as LucideIcon;
  }
  for (const [name, value] of Object.entries(icons)) set[name] = value;
  return Object.freeze(set);
})();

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
