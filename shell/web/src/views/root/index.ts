export { AppLayout, type AppLayoutProps } from "./AppLayout";
export { resolveWindowClose, type CloseFlowSteps } from "./closeFlow";
export * from "./rootHooks";
export * from "./rootRules";
export { RootView } from "./RootView";
export { BareRootView, StartBoundary } from "./StartBoundary";
export { TitleBar } from "./TitleBar";
export { PageTransition, PAGE_MOVE_MS, type PageTransitionProps } from "./PageTransition";
