// An icon of the icon set named by data (an effect's manifest): its exported PascalCase name;
// an empty or unknown name draws "Component", and an unknown one also warns on the console.
import { Component, icons, type LucideIcon, type LucideProps } from "lucide-react";
import { useEffect } from "react";

export function lookupIcon(name: string | null | undefined): LucideIcon | undefined {
  const key = typeof name === "string" ? name.trim() : "";
  if (key === "" || !Object.prototype.hasOwnProperty.call(icons, key)) return undefined;
  return (icons as Record<string, LucideIcon>)[key];
}

export function NamedIcon({ name, ...props }: Omit<LucideProps, "name"> & { name: string | null | undefined }) {
  const Icon = lookupIcon(name);
  const unknown = Icon === undefined && typeof name === "string" && name.trim() !== "";
  useEffect(() => {
    if (unknown) console.warn(`Icon "${String(name).trim()}" not found; drawing Component instead`);
  }, [unknown, name]);
  const Drawn = Icon ?? Component;
  return <Drawn {...props} />;
}
