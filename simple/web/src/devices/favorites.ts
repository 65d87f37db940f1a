// The favourite effects, kept in the browser's storage as a JSON array of ids and followed across
// windows of the same page.
import { useCallback, useEffect, useState } from "react";

export const FAVORITES_STORAGE_KEY = "velkora.effectFavorites";

/** Ids trimmed, empty ones and repeats dropped, order kept. */
export function normalizeFavorites(ids: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const id of ids) {
    if (typeof id !== "string") continue;
    const trimmed = id.trim();
    if (trimmed !== "" && !out.includes(trimmed)) out.push(trimmed);
  }
  return out;
}

function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function parseFavorites(text: string | null): string[] {
  if (text === null) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? normalizeFavorites(parsed) : [];
  } catch {
    return [];
  }
}

export function readFavorites(store: Storage | null = storage()): string[] {
  try {
    return parseFavorites(store?.getItem(FAVORITES_STORAGE_KEY) ?? null);
  } catch {
    return [];
  }
}

export function writeFavorites(ids: readonly string[], store: Storage | null = storage()): void {
  const list = normalizeFavorites(ids);
  try {
    if (list.length === 0) store?.removeItem(FAVORITES_STORAGE_KEY);
    else store?.setItem(FAVORITES_STORAGE_KEY, JSON.stringify(list));
  } catch {
    // a storage that refuses keeps nothing
  }
}

/** A favourite is removed, any other id appended. */
export function toggleFavorite(ids: readonly string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((entry) => entry !== id) : [...ids, id];
}

export function useFavorites(): [string[], (id: string) => void] {
  const [favorites, setFavorites] = useState<string[]>(() => readFavorites());
  useEffect(() => {
    const changed = (event: StorageEvent) => {
      if (event.key === FAVORITES_STORAGE_KEY || event.key === null) setFavorites(readFavorites());
    };
    window.addEventListener("storage", changed);
    return () => window.removeEventListener("storage", changed);
  }, []);
  const toggle = useCallback((id: string) => {
    setFavorites((current) => {
      const next = normalizeFavorites(toggleFavorite(current, id));
      writeFavorites(next);
      return next;
    });
  }, []);
  return [favorites, toggle];
}
