// What the core client needs of a socket to the core; the relayed socket and a plain WebSocket
// both fit.

/** The part of a WebSocket that the socket's relay uses (the browser's and the `ws` package's both fit). */
export interface PlainSocket {
  send(text: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
}

/** The part of a socket the client uses. */
export interface SocketLike extends PlainSocket {
  readonly readyState: number;
  /**
   * Present on sockets that can leave frame-colour events out before they reach the page: from
   * then on only the frames of these ports ("all": every frame) are handed to `onmessage`.
   */
  wantLedFrames?(ports: readonly string[] | "all"): void;
}

/** The frame-colour events a socket is to hand over: "all", or those of the listed ports. */
export type WantedLedFrames = readonly string[] | "all";

/** The text of the `error` member of a reply of the core: its message, or the value as text. */
export function replyErrorText(error: unknown): string {
  const text = error !== null && typeof error === "object" ? (error as { message?: unknown }).message : error;
  return typeof text === "string" ? text : String(text);
}
