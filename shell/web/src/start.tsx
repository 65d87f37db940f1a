// The interface's start, which the page's entry (main.tsx) loads once the first frame is drawn:
// logging, translations (which load the interface settings), then the root view inside its
// providers. Should that fail, or the first render, the root view is drawn bare.
import { ChakraProvider, LocaleProvider } from "@chakra-ui/react";
import { StrictMode, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { i18n, initI18n, initLogging, useI18n } from "./api";
import { defaultTable, loadMessageTable, tableLocales } from "./messages/loaders";
import { pageSystem } from "./theme";
import { NoticeArea } from "./views/notices";
import { BareRootView, RootView, StartBoundary } from "./views/root";
import { markStartup, reportFirstPaint } from "@velkora/web-core/api/startupMarks";
import { applyInstalledFonts } from "@velkora/web-core/theme/fontStack";

markStartup("modules");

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
  // English comes with this script; the table of another starting locale is loaded before the
  // first render.
  initI18n({ catalogue: { "en-US": defaultTable }, supportedLocales: tableLocales, defaultLocale: "en-US", load: loadMessageTable })
    .then(() => {
      markStartup("i18n");
      applyInstalledFonts("--font-sans");
      root = createRoot(element);
      // The first screen is drawn at once, not in a later task.
      flushSync(() => root?.render(
        <StrictMode>
          <StartBoundary>
            <ChakraProvider value={pageSystem}>
              <I18nextProvider i18n={i18n}>
                <LocaleFrame>
                  <RootView />
                  <NoticeArea />
                </LocaleFrame>
              </I18nextProvider>
            </ChakraProvider>
          </StartBoundary>
        </StrictMode>,
      ));
      reportFirstPaint();
    })
    .catch((error: unknown) => {
      console.error("[bootstrap] Failed to start app", error);
      root?.unmount();
      createRoot(element).render(<BareRootView />);
    });
}

start();
