export { Sidebar, type SidebarProps } from "./Sidebar";
export { glowHandlers } from "./highlight";
export * from "./sidebarRules";
