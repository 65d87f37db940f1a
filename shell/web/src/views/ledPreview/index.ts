export { LedPreview, type LedPreviewProps } from "./LedPreview";
export { ledFrameStream, LedFrameStream } from "./frameStream";
