// The switch to another effect: the call, the refresh, and a pending state that lasts at least
// 400 ms so that a quick answer does not make the cards flicker.
import type { Scope } from "../api/types";

export const MIN_SWITCH_MS = 400;

export interface SwitchSteps {
  setEffect: (request: Scope & { effectId: string }) => Promise<void>;
  refresh: () => Promise<void>;
  onFailure: (error: unknown) => void;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Sends the switch at the scope, refreshes, then waits out the rest of the minimum pending time. */
export async function runEffectSwitch(scope: Scope, effectId: string, steps: SwitchSteps): Promise<void> {
  const now = steps.now ?? (() => Date.now());
  const sleep = steps.sleep ?? realSleep;
  const started = now();
  try {
    await steps.setEffect({ ...scope, effectId });
    await steps.refresh();
    const spent = now() - started;
    if (spent < MIN_SWITCH_MS) await sleep(MIN_SWITCH_MS - spent);
  } catch (error) {
    steps.onFailure(error);
  }
}
