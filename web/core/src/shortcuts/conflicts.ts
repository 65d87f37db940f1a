// The rule both shortcut editors follow for clashing shortcuts: two actions clash when their
// accelerators, trimmed and in lower case, are the same; an unassigned action clashes with none.
import type { ShortcutAction } from "../api/types";

/** The form in which two accelerators are compared. */
export const comparableAccelerator = (accelerator: string | null | undefined): string =>
  (accelerator ?? "").trim().toLowerCase();

/** The actions whose accelerator another action shares. */
export function conflictingActions(config: {
  bindings: readonly { action: ShortcutAction; accelerator?: string | null }[];
}): Set<ShortcutAction> {
  const groups = new Map<string, ShortcutAction[]>();
  for (const binding of config.bindings) {
    const key = comparableAccelerator(binding.accelerator);
    if (key === "") continue;
    groups.set(key, [...(groups.get(key) ?? []), binding.action]);
  }
  const out = new Set<ShortcutAction>();
  for (const actions of groups.values()) if (actions.length > 1) for (const action of actions) out.add(action);
  return out;
}
