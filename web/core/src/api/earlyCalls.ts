// The page's first reads of the core, sent on the prepared socket as soon as it opens: the answers
// come while the interface's script still loads and runs, instead of after its first render. The
// client's first call of such a method (without parameters) takes the answer in place of sending
// the call again.
//
// An answer is taken only while it still tells the core's state as the page's own call would: an
// event that comes before the page takes it (the core's state may have changed since), the socket
// closing, or the client taking another socket drops every answer not taken yet, and the page's
// call then goes to the core as usual.
import { isLedFrameText } from "./ledFrameText";
import { replyErrorText } from "./socket";

const ID_PREFIX = "early:";

/** What became of an early call: its result, the core's error text, or nothing to take. */
export type EarlyOutcome = { kind: "result"; value: unknown } | { kind: "error"; message: string } | { kind: "dropped" };

interface EarlyCall {
  outcome: Promise<EarlyOutcome>;
  settle: (outcome: EarlyOutcome) => void;
  settled: boolean;
  taken: boolean;
}

export class EarlyCalls {
  private readonly calls = new Map<string, EarlyCall>();
  private sent = false;

  /**
   * The request texts of `methods` (once per method; none once the calls were sent or dropped).
   * Each call's answer is awaited from then on.
   */
  requests(methods: readonly string[]): string[] {
    if (this.sent) return [];
    this.sent = true;
    const texts: string[] = [];
    for (const method of methods) {
      if (this.calls.has(method)) continue;
      let resolve: (outcome: EarlyOutcome) => void = () => undefined;
      const call: EarlyCall = {
        outcome: new Promise<EarlyOutcome>((settle) => (resolve = settle)),
        settle: (outcome) => {
          if (call.settled) return;
          call.settled = true;
          resolve(outcome);
        },
        settled: false,
        taken: false,
      };
      this.calls.set(method, call);
      texts.push(JSON.stringify({ jsonrpc: "2.0", method, params: {}, id: ID_PREFIX + method }));
    }
    return texts;
  }

  /**
   * One message of the socket that the early calls went on. True when it is the answer of an early
   * call: the client does not see it. An event (not a frame) drops the answers not taken yet.
   */
  receive(text: string): boolean {
    if (this.calls.size === 0 || isLedFrameText(text)) return false;
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return false;
    }
    const record = message !== null && typeof message === "object" ? (message as Record<string, unknown>) : {};
    const id = record.id;
    if (typeof id === "string" && id.startsWith(ID_PREFIX)) {
      const call = this.calls.get(id.slice(ID_PREFIX.length));
      if (call === undefined) return true;
      const error = record.error;
      if (error !== undefined && error !== null) {
        call.settle({ kind: "error", message: replyErrorText(error) });
      } else {
        call.settle({ kind: "result", value: record.result === undefined ? null : record.result });
      }
      this.forgetFinished();
      return true;
    }
    if (record.method === "event") this.dropUntaken();
    return false;
  }

  /**
   * The outcome of the early call of `method`, when the page's call is that one (no parameters)
   * and it was not taken before; once only.
   */
  take(method: string, params?: object): Promise<EarlyOutcome> | undefined {
    const call = this.calls.get(method);
    if (call === undefined || call.taken) return undefined;
    if (params !== undefined && Object.keys(params).length > 0) return undefined;
    call.taken = true;
    const { outcome } = call;
    this.forgetFinished();
    return outcome;
  }

  /** The socket of the early calls closed, or the client took another one: nothing is taken any more. */
  dropAll(): void {
    this.sent = true;
    for (const call of this.calls.values()) call.settle({ kind: "dropped" });
    this.calls.clear();
  }

  private dropUntaken(): void {
    for (const [method, call] of [...this.calls]) {
      if (call.taken) continue;
      call.settle({ kind: "dropped" });
      this.calls.delete(method);
    }
  }

  // A call that was taken and answered needs nothing more.
  private forgetFinished(): void {
    for (const [method, call] of [...this.calls]) if (call.taken && call.settled) this.calls.delete(method);
  }
}

/** The page's early calls: sent on the prepared socket, taken by the page's client. */
export const earlyCalls = new EarlyCalls();
