// The contact addresses are settings of the build: the support e-mail address
// (VITE_VELKORA_SUPPORT_EMAIL) and the social-link service (VITE_VELKORA_SOCIAL_BASE_URL, an
// https address). An entry whose setting is missing or malformed is not offered.

export interface ContactLinks {
  email: string | null;
  discord: string | null;
  wechat: string | null;
}

const EMAIL = /^[^\s@:/?#]+@[^\s@:/?#]+\.[^\s@:/?#]+$/;

/** The entries' addresses from the given settings. */
export function contactLinksFrom(email: string | undefined, socialBase: string | undefined): ContactLinks {
  const address = email?.trim() ?? "";
  let base: string | null = null;
  try {
    const url = new URL((socialBase ?? "").trim());
    if (url.protocol === "https:") base = url.href.replace(/\/+$/, "");
  } catch {
    base = null;
  }
  return {
    email: EMAIL.test(address) ? address : null,
    discord: base === null ? null : `${base}/discord`,
    wechat: base === null ? null : `${base}/wechat`,
  };
}

export function contactLinks(): ContactLinks {
  const env = import.meta.env as Record<string, string | undefined> | undefined;
  return contactLinksFrom(env?.VITE_VELKORA_SUPPORT_EMAIL, env?.VITE_VELKORA_SOCIAL_BASE_URL);
}
