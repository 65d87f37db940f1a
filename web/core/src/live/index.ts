export { LiveValueSender, useLiveValueSender } from "./LiveValueSender";
export type { LiveValueSenderOptions } from "./LiveValueSender";
