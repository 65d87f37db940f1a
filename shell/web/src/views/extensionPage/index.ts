export { ExtensionPageView, type ExtensionPageViewProps } from "./ExtensionPageView";
export { extensionPageUrlFor, EXTENSION_FRAME_SANDBOX, extensionFrameSandbox } from "./extensionPageUrl";
