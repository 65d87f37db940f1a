import { describe, expect, test } from "vitest";
import { deferred } from "@velkora/web-core/test/fakeCore";
import { AppConfigStore, normalizeAppConfig } from "./appConfigStore";
import { defaultAppConfig } from "./browserStorage";
import type { AppConfig } from "./types";

/** A shell whose writes the test answers one by one. */
function fakeShell(initial: Partial<AppConfig> = {}) {
  const writes: { config: AppConfig; answer: ReturnType<typeof deferred<AppConfig>> }[] = [];
  let loads = 0;
  const store = new AppConfigStore({
    getAppConfig: async () => {
      loads += 1;
      return { ...defaultAppConfig(), ...initial };
    },
    setAppConfig: (config) => {
      const answer = deferred<AppConfig>();
      writes.push({ config: structuredClone(config), answer });
      return answer.promise;
    },
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { store, writes, loads: () => loads, settle };
}

describe("normalisation", () => {
  test("favourites keep text entries, trimmed, without empties and repeats, in first-seen order", () => {
    const base = defaultAppConfig();
    const next = normalizeAppConfig({ ...base, favoriteEffectIds: ["  rainbow ", "rainbow", "", 7, "wave"] }, base);
    expect(next.favoriteEffectIds).toEqual(["rainbow", "wave"]);
  });

  test.each([
    ["an unknown close behaviour", { windowCloseBehavior: "minimize" }, { windowCloseBehavior: "ask" }],
    ["a non-boolean start at login", { launchOnStartup: "yes" }, { launchOnStartup: false }],
    ["a list that is not a list", { unpinnedExtensionPageIds: "ext" }, { unpinnedExtensionPageIds: [] }],
    ["a locale with blanks", { localePreference: " fr " }, { localePreference: "fr" }],
    ["a locale that is not a text", { localePreference: 5 }, { localePreference: "" }],
  ])("%s is normalised", (_name, field, want) => {
    const base = defaultAppConfig();
    expect(normalizeAppConfig({ ...base, ...field }, base)).toMatchObject(want);
  });

  test("an equal record gives the previous record, and equal lists the previous lists", () => {
    const previous: AppConfig = { ...defaultAppConfig(), favoriteEffectIds: ["a", "b"], unpinnedExtensionPageIds: ["x"] };
    expect(normalizeAppConfig({ ...previous, favoriteEffectIds: [" a", "b", "a"] }, previous)).toBe(previous);
    const changed = normalizeAppConfig({ ...previous, launchOnStartup: true, favoriteEffectIds: ["a", "b"] }, previous);
    expect(changed).not.toBe(previous);
    expect(changed.favoriteEffectIds).toBe(previous.favoriteEffectIds);
  });
});

describe("appConfigStore", () => {
  test("before loading, views see the defaults; concurrent first uses share one load", async () => {
    const { store, loads } = fakeShell({ localePreference: "de" });
    expect(store.getSnapshot()).toEqual(defaultAppConfig());
    expect(store.peekAppConfig()).toBeNull();
    const changes: [AppConfig, AppConfig][] = [];
    store.subscribe((next, previous) => changes.push([next, previous]));
    const [a, b] = await Promise.all([store.getAppConfig(), store.getAppConfig()]);
    expect(a).toBe(b);
    expect(a.localePreference).toBe("de");
    expect(loads()).toBe(1);
    expect(changes).toEqual([[a, defaultAppConfig()]]);
  });

  test("setting a field to the value it has finishes at once and writes nothing", async () => {
    const { store, writes } = fakeShell({ favoriteEffectIds: ["rainbow"] });
    const loaded = await store.getAppConfig();
    await expect(store.setFavoriteEffectIds(["rainbow"])).resolves.toBe(loaded);
    await expect(store.updateAppConfig({ windowCloseBehavior: "ask" })).resolves.toBe(loaded);
    expect(writes).toHaveLength(0);
  });

  test("two rapid updates are shown at once and written one after the other, the second with both changes", async () => {
    const { store, writes, settle } = fakeShell({ unpinnedExtensionPageIds: ["ext.a", "ext.b"] });
    await store.getAppConfig();
    const fields: string[] = [];
    store.subscribeField("favoriteEffectIds", () => fields.push("favoriteEffectIds"));
    store.subscribeField("launchOnStartup", () => fields.push("launchOnStartup"));

    const unpin = store.setUnpinnedExtensionPageIds((ids) => ids.filter((id) => id !== "ext.a"));
    const favourite = store.setFavoriteEffectIds((ids) => [...ids, "wave"]);
    expect(store.getSnapshot()).toMatchObject({ unpinnedExtensionPageIds: ["ext.b"], favoriteEffectIds: ["wave"] });
    expect(fields).toEqual(["favoriteEffectIds"]);

    await settle();
    expect(writes).toHaveLength(1);
    expect(writes[0]?.config).toMatchObject({ unpinnedExtensionPageIds: ["ext.b"], favoriteEffectIds: [] });
    writes[0]?.answer.resolve(writes[0].config);
    await expect(unpin).resolves.toMatchObject({ unpinnedExtensionPageIds: ["ext.b"] });

    await settle();
    expect(writes).toHaveLength(2);
    expect(writes[1]?.config).toMatchObject({ unpinnedExtensionPageIds: ["ext.b"], favoriteEffectIds: ["wave"] });
    writes[1]?.answer.resolve(writes[1].config);
    await expect(favourite).resolves.toMatchObject({ favoriteEffectIds: ["wave"] });
  });

  test("the store takes what the shell stored, not what it asked for", async () => {
    const { store, writes, settle } = fakeShell();
    await store.getAppConfig();
    const update = store.setLaunchOnStartup(true);
    await settle();
    writes[0]?.answer.resolve({ ...defaultAppConfig(), launchOnStartup: false });
    await expect(update).resolves.toMatchObject({ launchOnStartup: false });
    expect(store.getSnapshot().launchOnStartup).toBe(false);
  });

  test("a refused write fails every queued update with the shell's text and views return to the confirmed record", async () => {
    const { store, writes, settle } = fakeShell({ windowCloseBehavior: "close_to_tray" });
    const confirmed = await store.getAppConfig();
    const seen: AppConfig[] = [];
    store.subscribe((next) => seen.push(next));
    const first = store.setWindowCloseBehavior("exit_app");
    const second = store.setLocalePreference("fr");
    expect(store.getSnapshot()).toMatchObject({ windowCloseBehavior: "exit_app", localePreference: "fr" });
    await settle();
    writes[0]?.answer.reject(new Error("Failed to update autostart"));
    await expect(first).rejects.toThrow("Failed to update autostart");
    await expect(second).rejects.toThrow("Failed to update autostart");
    expect(store.getSnapshot()).toEqual(confirmed);
    expect(seen.at(-1)).toEqual(confirmed);
    expect(writes).toHaveLength(1);

    // Nothing is retried; the next update is written normally.
    const third = store.setLocalePreference("de");
    await settle();
    expect(writes).toHaveLength(2);
    writes[1]?.answer.resolve(writes[1].config);
    await expect(third).resolves.toMatchObject({ windowCloseBehavior: "close_to_tray", localePreference: "de" });
  });

  test("a failed first load fails the caller and the next use loads again", async () => {
    let attempts = 0;
    const store = new AppConfigStore({
      getAppConfig: async () => {
        attempts += 1;
        if (attempts === 1) throw new Error("shell not ready");
        return defaultAppConfig();
      },
      setAppConfig: async (config) => config,
    });
    await expect(store.getAppConfig()).rejects.toThrow("shell not ready");
    await expect(store.setLaunchOnStartup(true)).resolves.toMatchObject({ launchOnStartup: true });
    expect(attempts).toBe(2);
  });
});
