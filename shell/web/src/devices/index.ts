export * from "./rules";
export type * from "./records";
