import { describe, expect, test } from "vitest";
import { catalogue, supportedLocales } from "./index";
import { defaultTable, loadMessageTable, tableLocales } from "./loaders";

describe("the tables as the page loads them", () => {
  test("every table of the catalogue, under its code, with English at hand", async () => {
    expect(tableLocales).toEqual(supportedLocales);
    expect(defaultTable).toBe(catalogue["en-US"]);
    for (const code of supportedLocales) expect(await loadMessageTable(code)).toBe(catalogue[code]);
  });

  test("no table for a code outside the catalogue", async () => {
    await expect(loadMessageTable("pt-BR")).rejects.toThrow("No message table for pt-BR");
    await expect(loadMessageTable("toString")).rejects.toThrow("No message table for toString");
  });
});
