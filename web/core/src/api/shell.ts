// The shell's page interface: `window.__VELKORA__`, placed in the page by the desktop shell before
// the page's own script runs. Without it the page runs in Browser mode.

export interface ShellOsValues {
  platform: string;
  family: string;
  type: string;
  arch: string;
  eol: string;
  exe_extension: string;
}

export interface ShellEventMessage {
  event: string;
  id: number;
  payload: unknown;
}

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: ShellEventMessage) => void): Promise<() => Promise<unknown>>;
  os: ShellOsValues;
}

declare global {
  interface Window {
    __VELKORA__?: ShellBridge;
  }
}

/** The shell's interface, or null in Browser mode. */
export function shellBridge(): ShellBridge | null {
  const candidate = (globalThis as { __VELKORA__?: ShellBridge }).__VELKORA__;
  return candidate && typeof candidate.invoke === "function" ? candidate : null;
}

/** True inside the desktop shell, false in Browser mode. */
export function isInShell(): boolean {
  return shellBridge() !== null;
}

/** An error whose message is the text a failed shell command or core call gave. */
export function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

const sentEarly = new Map<string, Promise<unknown>>();

/**
 * Sends a shell command without arguments now, before the page's start asks for its answer: the
 * next `invokeShell` of that command without arguments takes this answer instead of sending the
 * command again. Gives the answer too (none in Browser mode, where it does nothing).
 */
export function invokeShellEarly<T = unknown>(command: string): Promise<T> | undefined {
  const bridge = shellBridge();
  if (!bridge) return undefined;
  const sent = sentEarly.get(command);
  if (sent !== undefined) return sent as Promise<T>;
  const answer = bridge.invoke(command, {});
  // A failure is reported to whoever takes the answer.
  answer.catch(() => undefined);
  sentEarly.set(command, answer);
  return answer as Promise<T>;
}

function earlyAnswer(command: string, args: Record<string, unknown>): Promise<unknown> | undefined {
  const answer = sentEarly.get(command);
  if (answer === undefined || Object.keys(args).length > 0) return undefined;
  sentEarly.delete(command);
  return answer;
}

/**
 * Invokes a shell command (or a framework service) by name. The shell's result comes back as it
 * is; a failure rejects with the shell's error text.
 */
export async function invokeShell<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) throw new Error(`The shell command ${command} needs the desktop app`);
  try {
    return (await (earlyAnswer(command, args) ?? bridge.invoke(command, args))) as T;
  } catch (reason) {
    throw asError(reason);
  }
}
