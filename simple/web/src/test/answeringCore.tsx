// What the simple page's tests against a core share: a stand-in core that answers each method
// from the test's table, the page pointed at it and in English, and the page's providers.
import { ChakraProvider } from "@chakra-ui/react";
import { render } from "@testing-library/react";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { pageSystem } from "@velkora/web-core/theme/system";
import type { ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { WebSocket } from "ws";
import { i18n, initLanguages } from "../i18n";

/**
 * Starts a stand-in core that answers every request from `answers()` (a value, a function of the
 * params, or an Error to fail with) and points the page at it, in English.
 */
export async function startAnsweringCore(answers: () => Record<string, unknown>): Promise<FakeCore> {
  const core = await FakeCore.start();
  core.server.on("connection", (socket) => {
    socket.on("message", (data) => {
      const request = JSON.parse(String(data)) as { id: number; method: string; params: Record<string, unknown> };
      const answer = answers()[request.method];
      const result = typeof answer === "function" ? (answer as (p: unknown) => unknown)(request.params) : answer;
      if (result instanceof Error) core.fail(request.id, result.message, socket);
      else core.reply(request.id, result ?? null, socket);
    });
  });
  (globalThis as { WebSocket?: unknown }).WebSocket = WebSocket;
  (window as unknown as { happyDOM: { setURL(url: string): void } }).happyDOM.setURL(`http://127.0.0.1/?ws=${encodeURIComponent(core.url)}`);
  await initLanguages({ announce: async () => undefined, store: () => true, readStored: () => "en-US", browserLanguages: () => [], document });
  return core;
}

/** Renders `ui` with the page's theme and languages. */
export function renderInPage(ui: ReactNode) {
  return render(
    <ChakraProvider value={pageSystem}>
      <I18nextProvider i18n={i18n}>{ui}</I18nextProvider>
    </ChakraProvider>,
  );
}
