// The interface's start, which the page's entry (main.tsx) loads once the first frame is drawn:
// error capture and the start record, the languages, then the root view in the component kit with
// the theme, the language provider and the toaster.
import { ChakraProvider } from "@chakra-ui/react";
import { pageSystem } from "@velkora/web-core/theme/system";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { initLogging } from "./api/logger";
import { RootView } from "./App";
import { Toaster } from "./frame/toaster";
import { i18n, initLanguages } from "./i18n";
import { textDirection } from "./messages";
import { markStartup, reportFirstPaint } from "@velkora/web-core/api/startupMarks";
import { applyInstalledFonts } from "@velkora/web-core/theme/fontStack";

markStartup("modules");

async function start(root: Root): Promise<void> {
  try {
    initLogging();
  } catch {
    console.error("[bootstrap] initLogging failed (continuing)");
  }
  try {
    await initLanguages();
    markStartup("i18n");
    applyInstalledFonts("--font-sans");
    const dir = textDirection(i18n.resolvedLanguage ?? "en-US");
    // The first screen is drawn at once, not in a later task.
    flushSync(() => root.render(
      <StrictMode>
        <ChakraProvider value={pageSystem}>
          <I18nextProvider i18n={i18n}>
            <div dir={dir} style={{ height: "100%" }}>
              <RootView />
              <Toaster />
            </div>
          </I18nextProvider>
        </ChakraProvider>
      </StrictMode>,
    ));
    reportFirstPaint();
  } catch (error) {
    console.error("[bootstrap] Failed to start app", error);
    root.render(<RootView />);
  }
}

const element = document.getElementById("root");
if (element) void start(createRoot(element));
