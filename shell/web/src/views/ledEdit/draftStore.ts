// The segment drafts of the Edit LEDs dialog, per output: edited and new segments, and the ids of
// deleted ones. Every operation gives new lists and leaves the old ones as they were.
import { useCallback, useMemo, useState } from "react";
import type { SegmentDraft } from "./segmentModel";

export interface DraftState {
  pendingByOutputId: Readonly<Record<string, readonly SegmentDraft[]>>;
  deletedByOutputId: Readonly<Record<string, readonly string[]>>;
}

export const emptyDrafts: DraftState = { pendingByOutputId: {}, deletedByOutputId: {} };

export function hasAnyChanges(state: DraftState): boolean {
  return (
    Object.values(state.pendingByOutputId).some((list) => list.length > 0) ||
    Object.values(state.deletedByOutputId).some((list) => list.length > 0)
  );
}

function withPending(state: DraftState, outputId: string, list: readonly SegmentDraft[]): DraftState {
  return { ...state, pendingByOutputId: { ...state.pendingByOutputId, [outputId]: list } };
}

function withDeleted(state: DraftState, outputId: string, list: readonly string[]): DraftState {
  return { ...state, deletedByOutputId: { ...state.deletedByOutputId, [outputId]: list } };
}

const pendingOf = (state: DraftState, outputId: string) => state.pendingByOutputId[outputId] ?? [];
const deletedOf = (state: DraftState, outputId: string) => state.deletedByOutputId[outputId] ?? [];

export const draftOps = {
  upsertPending(state: DraftState, outputId: string, draft: SegmentDraft): DraftState {
    const list = pendingOf(state, outputId);
    const at = list.findIndex((entry) => entry.id === draft.id);
    if (at < 0) return withPending(state, outputId, [...list, draft]);
    return withPending(state, outputId, list.map((entry, index) => (index === at ? draft : entry)));
  },
  appendPending(state: DraftState, outputId: string, draft: SegmentDraft): DraftState {
    return withPending(state, outputId, [...pendingOf(state, outputId), draft]);
  },
  deletePending(state: DraftState, outputId: string, id: string): DraftState {
    return withPending(state, outputId, pendingOf(state, outputId).filter((entry) => entry.id !== id));
  },
  markDeleted(state: DraftState, outputId: string, id: string): DraftState {
    const list = deletedOf(state, outputId);
    return list.includes(id) ? withDeleted(state, outputId, [...list]) : withDeleted(state, outputId, [...list, id]);
  },
  unmarkDeleted(state: DraftState, outputId: string, id: string): DraftState {
    return withDeleted(state, outputId, deletedOf(state, outputId).filter((entry) => entry !== id));
  },
  deleteExisting(state: DraftState, outputId: string, id: string): DraftState {
    return draftOps.deletePending(draftOps.markDeleted(state, outputId, id), outputId, id);
  },
};

/** The draft store as a hook: its state, `hasAnyChanges`, `reset` and `apply` (one of `draftOps`). */
export function useDraftStore() {
  const [state, setState] = useState<DraftState>(emptyDrafts);
  const apply = useCallback((change: (current: DraftState) => DraftState) => setState(change), []);
  const reset = useCallback(() => setState(emptyDrafts), []);
  return useMemo(() => ({ state, hasAnyChanges: hasAnyChanges(state), reset, apply }), [state, reset, apply]);
}

export function pendingFor(state: DraftState, outputId: string): readonly SegmentDraft[] {
  return pendingOf(state, outputId);
}

export function deletedFor(state: DraftState, outputId: string): ReadonlySet<string> {
  return new Set(deletedOf(state, outputId));
}
