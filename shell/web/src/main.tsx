// The page's start: logging, translations (which load the interface settings), then the root view
// inside its providers. Should that fail, or the first render, the root view is drawn bare.
import { ChakraProvider, LocaleProvider } from "@chakra-ui/react";
import { StrictMode, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { i18n, initI18n, initLogging, useI18n } from "./api";
import * as messages from "./messages";
import { system } from "./theme";
import { NoticeArea } from "./views/notices";
import { BareRootView, RootView, StartBoundary } from "./views/root";
import "./views/views.css";

function LocaleFrame({ children }: { children: ReactNode }) {
  const { locale, dir } = useI18n();
  return (
    <LocaleProvider locale={locale}>
      <div className="app-root" dir={dir} style={{ height: "100%" }}>
        {children}
      </div>
    </LocaleProvider>
  );
}

function start(): void {
  try {
    initLogging();
  } catch (error) {
    console.warn("[bootstrap] initLogging failed (continuing)", error);
  }
  const element = document.getElementById("root");
  if (!element) throw new Error("The page has no #root element");
  let root: Root | null = null;
  initI18n(messages)
    .then(() => {
      root = createRoot(element);
      root.render(
        <StrictMode>
          <StartBoundary>
            <ChakraProvider value={system}>
              <I18nextProvider i18n={i18n}>
                <LocaleFrame>
                  <RootView />
                  <NoticeArea />
                </LocaleFrame>
              </I18nextProvider>
            </ChakraProvider>
          </StartBoundary>
        </StrictMode>,
      );
    })
    .catch((error: unknown) => {
      console.error("[bootstrap] Failed to start app", error);
      root?.unmount();
      createRoot(element).render(<BareRootView />);
    });
}

start();
