import { useEffect, useRef, type ReactNode } from "react";
import { TitleBar } from "./TitleBar";

export interface AppLayoutProps {
  sidebar: ReactNode;
  children: ReactNode;
  disableScroll?: boolean;
  hideScrollbar?: boolean;
  fullBleed?: boolean;
  pageKey?: string;
  showWatermark?: boolean;
}

/** The window-filling frame: title bar, sidebar and the scrolling main area. */
export function AppLayout({
  sidebar,
  children,
  disableScroll = false,
  hideScrollbar = false,
  fullBleed = false,
  pageKey = "",
  showWatermark = false,
}: AppLayoutProps) {
  const scroller = useRef<HTMLDivElement>(null);
  useEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
  }, [pageKey, disableScroll]);

  const scrollClasses = [
    "app-scroll",
    disableScroll ? "is-fixed" : "",
    hideScrollbar ? "hide-scrollbar" : "",
    fullBleed ? "is-full-bleed" : "",
  ].filter((name) => name !== "");

  return (
    <div className="app-frame">
      <TitleBar />
      {sidebar}
      <main className="app-main">
        <div ref={scroller} className={scrollClasses.join(" ")}>
          {fullBleed ? children : <div className={`app-content${disableScroll ? " is-fixed" : ""}`}>{children}</div>}
        </div>
      </main>
      {showWatermark ? (
        <div className="app-watermark" aria-hidden="true">
          <span className="app-watermark-text">Powered by</span>
          <span className="app-watermark-logo" />
        </div>
      ) : null}
    </div>
  );
}
