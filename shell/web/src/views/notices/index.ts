export { NoticeArea } from "./NoticeArea";
export {
  useConnectionState,
  useCoreNotifications,
  usePluginImportNotice,
  useStartupNotice,
  useStartupStatus,
  useUpdateCheck,
  type CheckOptions,
  type UpdateCheckState,
} from "./hooks";
export * from "./noticeRules";
export { subscribeCoreEvent, type EventSubscription } from "./subscription";
export { dismissNotice, noticesSettled, showError, showNotice, toaster } from "./toaster";
export * from "@velkora/web-core/api/updateCheck";
