// The page's entry: the style sheets, then the interface's script once the web view has drawn the
// page's first frame (the title bar's brand mark that index.html holds). The web view sets up its
// drawing with that frame, which takes it some time where the system has no GPU: done while the
// script loads and runs, that time no longer comes after it.
import "virtual:velkora-kit-global.css";
import "@velkora/web-core/theme/motion.css";
import "@velkora/web-core/theme/tokens.css";
import "./theme/theme.css";
import "./theme/views.css";
import { loadInterfaceAfterFirstFrame, prepareCoreLink } from "@velkora/web-core/api/workerSocket";

// The core's socket opens once the shell gave the core's address, while the interface's script
// loads; the reads that the page makes first go out on it at once (the page's first calls of them
// take those answers).
prepareCoreLink(["get_devices", "get_effects", "get_linked_control"]);

loadInterfaceAfterFirstFrame(() => import("./start"));
