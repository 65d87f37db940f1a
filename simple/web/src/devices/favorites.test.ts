import { describe, expect, test } from "vitest";
import { FAVORITES_STORAGE_KEY, normalizeFavorites, parseFavorites, readFavorites, toggleFavorite, writeFavorites } from "./favorites";

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const storage = (text?: string) => {
  const store = new MemoryStorage();
  if (text !== undefined) store.setItem(FAVORITES_STORAGE_KEY, text);
  return store as unknown as Storage & MemoryStorage;
};

describe("favourite effects", () => {
  test.each([
    ["no key", undefined, []],
    ["not JSON", "{oops", []],
    ["JSON that is not an array", '{"a":1}', []],
    ["non-strings dropped, ids trimmed, blanks and repeats dropped", '[" a ", 3, "", "b", "a", null, "  "]', ["a", "b"]],
  ])("reading %s", (_name, text, expected) => {
    expect(readFavorites(storage(text))).toEqual(expected);
  });

  test("storage that throws reads as no favourites and swallows writes", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    } as unknown as Storage;
    expect(readFavorites(broken)).toEqual([]);
    expect(() => writeFavorites(["a"], broken)).not.toThrow();
  });

  test("toggling appends or removes; writing the empty list removes the key", () => {
    const store = storage("{oops");
    let list = readFavorites(store);
    list = toggleFavorite(list, "wave");
    writeFavorites(list, store);
    expect(store.getItem(FAVORITES_STORAGE_KEY)).toBe('["wave"]');
    list = toggleFavorite(list, "glow");
    expect(list).toEqual(["wave", "glow"]);
    list = toggleFavorite(toggleFavorite(list, "wave"), "glow");
    writeFavorites(list, store);
    expect(store.items.has(FAVORITES_STORAGE_KEY)).toBe(false);
    expect(normalizeFavorites([" x ", "x"])).toEqual(["x"]);
    expect(parseFavorites(null)).toEqual([]);
  });
});
