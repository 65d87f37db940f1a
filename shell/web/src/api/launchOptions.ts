// The launch options in Browser mode, read from the page address.
import type { FrontendLaunchOptions } from "./types";

const WATERMARK_PARAMS = ["show-watermark", "showWatermark", "watermark"];
const TRUE_WORDS = new Set(["", "1", "true", "yes", "on"]);

export function browserLaunchOptions(search: string): FrontendLaunchOptions {
  const query = new URLSearchParams(search);
  const name = WATERMARK_PARAMS.find((candidate) => query.has(candidate));
  if (name === undefined) return { showWatermark: false };
  return { showWatermark: TRUE_WORDS.has((query.get(name) ?? "").trim().toLowerCase()) };
}
