import "./theme.css";

export { system, themeConfig } from "./system";
