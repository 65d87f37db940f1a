// The core's WebSocket, held by a worker thread of its own: the frame-colour events that the core
// pushes for every device up to 60 times a second are received and dropped here, so that the
// page's main thread sees only replies and the events it listens to. Messages from the page:
// {type: "open", url}, {type: "send", text}, {type: "close"}; to the page: {type: "open"},
// {type: "error"}, {type: "close"}, {type: "message", data}.

import { isLedFrameText } from "@velkora/web/api/ledFrameText";

interface WorkerScope {
  onmessage: ((event: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
}

const scope = self as unknown as WorkerScope;
let socket: WebSocket | null = null;

scope.onmessage = (event: MessageEvent) => {
  const message = event.data as { type?: string; url?: string; text?: string };
  if (message.type === "open" && socket === null && typeof message.url === "string") {
    try {
      socket = new WebSocket(message.url);
    } catch {
      scope.postMessage({ type: "error" });
      scope.postMessage({ type: "close" });
      return;
    }
    socket.onopen = () => scope.postMessage({ type: "open" });
    socket.onerror = () => scope.postMessage({ type: "error" });
    socket.onclose = () => scope.postMessage({ type: "close" });
    socket.onmessage = (frame: MessageEvent) => {
      if (typeof frame.data !== "string" || isLedFrameText(frame.data)) return;
      scope.postMessage({ type: "message", data: frame.data });
    };
  } else if (message.type === "send" && typeof message.text === "string") {
    socket?.send(message.text);
  } else if (message.type === "close") {
    socket?.close();
  }
};
