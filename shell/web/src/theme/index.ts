import "@velkora/web-core/theme/motion.css";
import "@velkora/web-core/theme/tokens.css";
import "./theme.css";

export { pageSystem, themeConfig } from "@velkora/web-core/theme/system";
