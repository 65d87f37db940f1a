// The page's one notice queue. Notices with an id are updated in place while they are visible.
//
// The kit's notice area applies each change of the queue to the list it last drew, so two changes
// made before it redraws would lose the first (a dismissed notice would come back when another
// one is created in the same turn). Changes are therefore applied one at a time, a short moment
// apart; the first one at once.
import { createToaster } from "@chakra-ui/react";
import type { Notice } from "./noticeRules";

export const toaster = createToaster({
  placement: "bottom-end",
  max: 24,
  gap: 16,
  offsets: "1rem",
  removeDelay: 200,
  pauseOnPageIdle: true,
});

const CHANGE_GAP_MS = 16;
const pending: (() => void)[] = [];
let draining = false;
let settled: (() => void)[] = [];

function drain(): void {
  const change = pending.shift();
  if (change === undefined) {
    draining = false;
    const waiting = settled;
    settled = [];
    for (const resolve of waiting) resolve();
    return;
  }
  try {
    change();
  } finally {
    setTimeout(drain, CHANGE_GAP_MS);
  }
}

function enqueue(change: () => void): void {
  pending.push(change);
  if (draining) return;
  draining = true;
  drain();
}

/** Resolves once every change asked for so far has been applied. */
export function noticesSettled(): Promise<void> {
  if (!draining) return Promise.resolve();
  return new Promise((resolve) => settled.push(resolve));
}

/** Shows a notice: updates the visible notice of the same id, else creates one. */
export function showNotice(notice: Notice): void {
  const data: Parameters<typeof toaster.create>[0] = { type: notice.type, closable: notice.closable === true };
  if (notice.id !== undefined) data.id = notice.id;
  if (notice.title !== undefined) data.title = notice.title;
  if (notice.description !== undefined) data.description = notice.description;
  if (notice.duration !== undefined) data.duration = notice.duration;
  enqueue(() => {
    if (notice.id !== undefined && toaster.isVisible(notice.id)) toaster.update(notice.id, data);
    else toaster.create(data);
  });
}

/** An error notice titled by a catalogue text, with the error's text (or a given one) below. */
export function showError(title: string, description?: string): void {
  const notice: Notice = { type: "error", title, closable: true };
  if (description !== undefined) notice.description = description;
  showNotice(notice);
}

/**
 * Takes the notice with this id away at once. (The kit's animated dismissal ignores a new notice
 * of the same id until the old one has finished leaving, which would lose a notice that comes
 * straight back, as the start-up notice does when the connection drops.)
 */
export function dismissNotice(id: string): void {
  enqueue(() => toaster.remove(id));
}
