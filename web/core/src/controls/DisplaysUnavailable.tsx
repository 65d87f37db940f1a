// The screen source where the core cannot list the displays: the page's line, in its language,
// and the core's reason under it, in place of the display choice.
import { MonitorOff } from "lucide-react";
import "./displaysUnavailable.css";

export function DisplaysUnavailable({ line, reason }: { line: string; reason: string }) {
  return (
    <div className="source-unavailable" role="status" data-displays="unavailable">
      <MonitorOff size={14} aria-hidden="true" className="source-unavailable-icon" />
      <span className="source-unavailable-text">
        <span className="source-unavailable-line">{line}</span>
        <span className="source-unavailable-detail">{reason}</span>
      </span>
    </div>
  );
}
