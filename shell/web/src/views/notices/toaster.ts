// The page's one notice queue. Notices with an id are updated in place while they are visible.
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

/** Shows a notice: updates the visible notice of the same id, else creates one. */
export function showNotice(notice: Notice): void {
  const data: Parameters<typeof toaster.create>[0] = { type: notice.type, closable: notice.closable === true };
  if (notice.id !== undefined) data.id = notice.id;
  if (notice.title !== undefined) data.title = notice.title;
  if (notice.description !== undefined) data.description = notice.description;
  if (notice.duration !== undefined) data.duration = notice.duration;
  if (notice.id !== undefined && toaster.isVisible(notice.id)) toaster.update(notice.id, data);
  else toaster.create(data);
}

/** An error notice titled by a catalogue text, with the error's text (or a given one) below. */
export function showError(title: string, description?: string): void {
  const notice: Notice = { type: "error", title, closable: true };
  if (description !== undefined) notice.description = description;
  showNotice(notice);
}

export function dismissNotice(id: string): void {
  toaster.dismiss(id);
}
