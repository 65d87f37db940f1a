export { AppLayout, type AppLayoutProps } from "./AppLayout";
export { resolveWindowClose, type CloseFlowSteps } from "./closeFlow";
export * from "./rootHooks";
export * from "./rootRules";
export { RootView } from "./RootView";
export { BareRootView, StartBoundary } from "./StartBoundary";
export { TitleBar } from "./TitleBar";
export { PageTransition, type PageTransitionProps } from "./PageTransition";
