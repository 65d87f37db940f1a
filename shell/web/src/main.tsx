// The page's entry: the style sheets, then the interface's script once the web view has drawn the
// page's first frame (the window's frame that index.html holds). The web view sets up its
// drawing with that frame, which takes it some time where the system has no GPU: done while the
// script loads and runs, that time no longer comes after it.
import "virtual:velkora-kit-global.css";
import "@velkora/web-core/theme/motion.css";
import "@velkora/web-core/theme/tokens.css";
import "./theme/theme.css";
import "./views/views.css";
import { invokeShellEarly } from "@velkora/web-core/api/shell";
import { loadInterfaceAfterFirstFrame, prepareCoreLink } from "@velkora/web-core/api/workerSocket";

// The interface settings, which the languages wait for before the first render, are asked of the
// shell now: the answer comes while the interface's script loads. So does the core's address, and
// the core's socket opens meanwhile, on which the reads that the root view makes first go out at
// once (its first calls of them take those answers).
invokeShellEarly("get_app_config");
prepareCoreLink(["get_devices", "get_effects", "get_led_locks", "get_plugins", "get_startup_status", "get_linked_control"]);

loadInterfaceAfterFirstFrame(() => import("./start"));
