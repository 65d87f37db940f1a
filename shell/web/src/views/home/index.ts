export { DevicePicture, type DevicePictureProps } from "./DevicePicture";
export { HomePage, type HomePageProps } from "./HomePage";
export * from "./homeRules";
