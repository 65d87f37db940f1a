import "./theme.css";

export { system, themeConfig } from "@velkora/web-core/theme/system";
