// The core's WebSocket, held by a worker thread of its own (see socketRelay.ts): the frame-colour
// events that the core pushes for every device are received here, and the page's main thread sees
// only replies, events and the frames of the ports it asked for.
import { SocketRelay, threadClock, type RelaySocket } from "./socketRelay";

interface WorkerScope {
  onmessage: ((event: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
}

const scope = self as unknown as WorkerScope;
const relay = new SocketRelay({
  post: (message) => scope.postMessage(message),
  openSocket: (url) => new WebSocket(url) as unknown as RelaySocket,
  clock: threadClock,
});

scope.onmessage = (event: MessageEvent) => relay.handle(event.data);
