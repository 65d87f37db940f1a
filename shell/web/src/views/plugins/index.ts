export { PluginsPage, type PluginsPageProps } from "./PluginsPage";
