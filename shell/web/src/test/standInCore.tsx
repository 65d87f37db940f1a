// What the page tests share: a stand-in core that the api connects to (through `?ws=`), English
// messages, the themed render and a cursor over the requests the core received.
import { ChakraProvider } from "@chakra-ui/react";
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { getCoreRpcClient, i18n, initI18n } from "../api";
import * as messages from "../messages";
import { pageSystem } from "../theme";
import { startPageCore, stopPageCore, type FakeCore, type ReceivedRequest } from "@velkora/web-core/test/fakeCore";

/**
 * Starts a stand-in core, points the api's WebSocket at it and loads the English messages.
 * `location` gives the stubbed `location` when a test needs more than the `?ws=` search.
 */
export async function startStandInCore(location?: (core: FakeCore) => Record<string, string>): Promise<FakeCore> {
  const core = await startPageCore(location);
  await initEnglishMessages();
  return core;
}

/** Loads the message catalogues in English, with no stored choice and no document to mark. */
export async function initEnglishMessages(): Promise<void> {
  await initI18n(messages, {
    getLocalePreference: async () => "en-US",
    persistLocalePreference: async () => undefined,
    announceLocale: async () => undefined,
    browserLanguages: () => [],
    document: null,
  });
  await i18n.changeLanguage("en-US");
}

/**
 * Waits until the page has handled all that the core sent it and the core has received all that
 * the page sent meanwhile, React's updates included.
 */
export async function roundTrip(core: FakeCore): Promise<void> {
  await act(() => core.roundTrip(getCoreRpcClient()));
}

export async function stopStandInCore(core: FakeCore): Promise<void> {
  await stopPageCore(core);
}

/** Renders `ui` inside the interface's Chakra theme. */
export function renderThemed(ui: ReactNode) {
  return render(<ChakraProvider value={pageSystem}>{ui}</ChakraProvider>);
}

/** Takes the core's requests in order: `next` waits for the first one of a method after those taken. */
export function requestCursor(core: () => FakeCore) {
  return {
    seen: 0,
    async next(method: string): Promise<ReceivedRequest> {
      const received = () => core().received;
      await core().until(() => received().some((request, index) => index >= this.seen && request.method === method), method);
      const index = received().findIndex((request, at) => at >= this.seen && request.method === method);
      this.seen = index + 1;
      return received()[index] as ReceivedRequest;
    },
    /** Counts every request received so far as taken. */
    skipAll() {
      this.seen = core().received.length;
    },
  };
}
