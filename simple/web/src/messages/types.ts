import type { enUS } from "./en-US";

/** A message key: one of the keys of the English reference table, looked up whole. */
export type MessageKey = keyof typeof enUS;

/** One locale's texts: every message key mapped to its text. */
export type MessageTable = Record<MessageKey, string>;
