import { Dialog, Portal, Spinner } from "@chakra-ui/react";
import { Layers, Plus, X } from "lucide-react";
import { Fragment, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { api, getCoreRpcClient, logger, useI18n, type DeviceDto, type OutputDto, type SegmentDefinition, type SegmentDto } from "../../api";
import { LabeledSlider, NamedIcon } from "../../controls";
import { showNotice } from "../notices";
import { deletedFor, draftOps, pendingFor, useDraftStore } from "./draftStore";
import { LedAddDialog } from "./LedAddDialog";
import { buildPayload, PreviewClient } from "./previewClient";
import {
  buildOutputSegments,
  draftFromSegment,
  firstLimitProblem,
  freshSegmentId,
  hasComplexLayout,
  isSingleLinear,
  previewOffsetLeds,
  segmentTypeIcon,
  segmentTypeLabelKey,
  summarizeOutputDraft,
  usedLeds,
  type LimitProblem,
  type SegmentDraft,
} from "./segmentModel";
import "./ledEdit.css";

export interface LedEditDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  port: string;
  deviceName?: string | undefined;
}

type Mode = "simple" | "full";

export const editableOutputs = (device: DeviceDto | null): OutputDto[] =>
  device ? device.outputs.filter((output) => output.capabilities.editable) : [];

/** The one segment that simple mode sends for an output: its first segment's id and flip are kept. */
export function simpleSegment(output: OutputDto, count: number, taken: Iterable<string> = []): SegmentDefinition {
  const first = output.segments[0];
  const segment: SegmentDefinition = {
    id: first?.id ?? freshSegmentId(taken),
    name: output.name,
    segment_type: "Linear",
    leds_count: count,
  };
  if (first?.transform) segment.transform = first.transform;
  return segment;
}

/** The count typed into a number field, clamped into [min, max]; null for text that is no number. */
export function typedCount(text: string, min: number, max: number): number | null {
  const value = text.trim() === "" ? 0 : Number(text);
  if (Number.isNaN(value)) return null;
  return Math.min(max, Math.max(min, Math.floor(value)));
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** Where the user changes the LED layout of a device's editable outputs. */
export function LedEditDialog(props: LedEditDialogProps) {
  if (!props.open) return null;
  return <LedEditDialogBody {...props} />;
}

interface AddTarget {
  outputId: string;
  draft: SegmentDraft | null;
}

function LedEditDialogBody({ onOpenChange, port, deviceName }: LedEditDialogProps) {
  const { t } = useI18n();
  const [device, setDevice] = useState<DeviceDto | null>(null);
  // Loading from the first paint: the device is asked for right after it.
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [mode, setMode] = useState<Mode>("simple");
  const [counts, setCounts] = useState<Record<string, number>>({});
  const drafts = useDraftStore();
  const [add, setAdd] = useState<AddTarget | null>(null);

  const takeDevice = (next: DeviceDto) => {
    setDevice(next);
    setCounts(Object.fromEntries(editableOutputs(next).map((output) => [output.id, output.leds_count])));
  };

  useEffect(() => {
    let live = true;
    setLoading(true);
    api
      .getDevice(port)
      .then((next) => {
        if (!live) return;
        takeDevice(next);
        setMode(hasComplexLayout(editableOutputs(next)) ? "full" : "simple");
      })
      .catch((error: unknown) => {
        if (!live) return;
        logger.error("[LedEditDialog] failed to load device", { port }, error);
        setDevice(null);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [port]);

  const outputs = useMemo(() => editableOutputs(device), [device]);
  const countOf = (output: OutputDto) => counts[output.id] ?? output.leds_count;

  // Simple mode lights every editable output's whole length while the user sets it.
  const preview = useRef<PreviewClient | null>(null);
  const previewing = mode === "simple" && port !== "" && !loading && outputs.length > 0;
  const outputIds = outputs.map((output) => output.id).join("\n");
  useEffect(() => {
    if (!previewing) return;
    const client = new PreviewClient(api, {
      onError: (error) => logger.error("[LedEditDialog] simple preview RPC failed", undefined, error),
      connection: getCoreRpcClient(),
    });
    preview.current = client;
    for (const id of outputIds.split("\n")) client.start(port, id);
    return () => {
      client.endAll();
      if (preview.current === client) preview.current = null;
    };
    // The sessions follow the number of outputs, not each new device record.
  }, [previewing, port, outputs.length]);
  useEffect(() => {
    if (!previewing) return;
    for (const output of outputs) preview.current?.send(output.id, buildPayload(0, countOf(output)));
  });

  const simpleChanged = outputs.filter((output) => !isSingleLinear(output.segments, countOf(output)));
  const fullChanged = outputs.filter((output) => {
    const pending = drafts.state.pendingByOutputId[output.id] ?? [];
    const deleted = drafts.state.deletedByOutputId[output.id] ?? [];
    return pending.length > 0 || deleted.length > 0;
  });
  const canSave = !loading && !saving && device !== null && (mode === "simple" ? simpleChanged.length > 0 : drafts.hasAnyChanges);

  const limitToast = (problem: LimitProblem) =>
    showNotice({
      type: "error",
      title: t("ledEdit.saveFailed"),
      description:
        problem.kind === "exceeds"
          ? t("ledEdit.limitExceeded", { name: problem.name, total: problem.total, max: problem.max })
          : t("ledEdit.belowMinimum", { name: problem.name, total: problem.total, min: problem.min }),
      duration: 5000,
    });

  const save = async () => {
    if (!canSave || device === null) return;
    const plan =
      mode === "simple"
        ? simpleChanged.map((output) => {
            const taken = output.segments.map((segment) => segment.id);
            return { output, total: countOf(output), segments: [simpleSegment(output, countOf(output), taken)] };
          })
        : fullChanged.map((output) => {
            const segments = buildOutputSegments(output, pendingFor(drafts.state, output.id), deletedFor(drafts.state, output.id));
            return { output, total: segments.reduce((sum, segment) => sum + segment.leds_count, 0), segments };
          });
    const problem = firstLimitProblem(plan);
    if (problem) return limitToast(problem);
    setSaving(true);
    try {
      for (const step of plan) {
        await api.setOutputSegments({ port, outputId: step.output.id, segments: step.segments });
      }
      const fresh = await api.getDevice(port);
      takeDevice(fresh);
      if (mode === "full") drafts.reset();
      showNotice({ type: "success", title: t("ledEdit.saveSuccess"), description: t("ledEdit.saveSuccessDesc"), duration: 3000 });
      onOpenChange(false);
    } catch (error) {
      logger.error("[LedEditDialog] failed to save layout", { port, mode }, error);
      showNotice({ type: "error", title: t("ledEdit.saveFailed"), description: errorText(error), duration: 5000 });
      setSaving(false);
    }
  };

  // ---- Full mode ----
  const addOutput = add ? (outputs.find((output) => output.id === add.outputId) ?? null) : null;
  const addEditedId = add?.draft?.id;
  const addContext = addOutput
    ? {
        used: usedLeds(addOutput, pendingFor(drafts.state, addOutput.id), deletedFor(drafts.state, addOutput.id), addEditedId),
        offset: previewOffsetLeds(
          addOutput,
          pendingFor(drafts.state, addOutput.id),
          deletedFor(drafts.state, addOutput.id),
          addEditedId,
        ),
      }
    : { used: 0, offset: 0 };

  const takeAddResult = (result: SegmentDraft) => {
    if (!addOutput) return;
    const outputId = addOutput.id;
    const pending = pendingFor(drafts.state, outputId);
    const kindLabel = t(segmentTypeLabelKey(result.mode));
    if (result.id !== undefined) {
      const id = result.id;
      const name =
        result.name ??
        pending.find((draft) => draft.id === id)?.name ??
        addOutput.segments.find((segment) => segment.id === id)?.name ??
        kindLabel;
      drafts.apply((state) => draftOps.unmarkDeleted(draftOps.upsertPending(state, outputId, { ...result, id, name }), outputId, id));
    } else {
      const taken = [...addOutput.segments.map((segment) => segment.id), ...pending.flatMap((draft) => (draft.id ? [draft.id] : []))];
      const draft = { ...result, id: freshSegmentId(taken), name: result.name ?? kindLabel };
      drafts.apply((state) => draftOps.appendPending(state, outputId, draft));
    }
  };

  const renderFull = (output: OutputDto) => {
    const pending = pendingFor(drafts.state, output.id);
    const deleted = deletedFor(drafts.state, output.id);
    const summary = summarizeOutputDraft(output, pending, deleted);
    const cards: { key: string; draft: SegmentDraft | null; segment: SegmentDto | null }[] = [
      ...output.segments
        .filter((segment) => !deleted.has(segment.id))
        .map((segment) => ({ key: segment.id, draft: summary.pendingById.get(segment.id) ?? null, segment })),
      ...summary.pendingNew.map((draft, index) => ({ key: `new:${draft.id ?? index}`, draft, segment: null })),
    ];
    return (
      <div className="led-output" key={output.id} data-output={output.id}>
        <div className="led-output-header">
          <span className="led-output-name">{output.name}</span>
          <span className="led-badge" data-testid="output-badge">
            {t("ledEdit.ledsLimit", { count: summary.totalLeds, max: output.capabilities.max_total_leds })}
          </span>
        </div>
        <div className="led-card-grid">
          {cards.map(({ key, draft, segment }) => (
            <SegmentCard
              key={key}
              draft={draft}
              segment={segment}
              onOpen={() => setAdd({ outputId: output.id, draft: draft ?? (segment ? draftFromSegment(segment) : null) })}
              onDelete={() => {
                const id = draft?.id;
                if (id !== undefined) drafts.apply((state) => draftOps.deletePending(state, output.id, id));
                else if (segment) drafts.apply((state) => draftOps.deleteExisting(state, output.id, segment.id));
              }}
            />
          ))}
          <div
            className="led-card led-add-tile"
            role="button"
            tabIndex={0}
            data-testid="add-segment"
            onClick={() => setAdd({ outputId: output.id, draft: null })}
            onKeyDown={(event: KeyboardEvent) => {
              if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                setAdd({ outputId: output.id, draft: null });
              }
            }}
          >
            <Plus size={24} aria-hidden="true" />
            <span>{t("ledEdit.addSegment")}</span>
          </div>
        </div>
      </div>
    );
  };

  const renderSimple = (output: OutputDto, index: number) => {
    const { min_total_leds: min, max_total_leds: max } = output.capabilities;
    const top = Math.max(1, max);
    const count = countOf(output);
    const set = (value: number) => setCounts((current) => ({ ...current, [output.id]: value }));
    return (
      <Fragment key={output.id}>
        {index > 0 ? <div className="led-divider" /> : null}
        <div className="led-output" data-output={output.id}>
          <div className="led-output-header">
            <span className="led-output-name">{output.name}</span>
            <span className="led-badge" data-testid="output-badge">
              {t("ledEdit.ledsLimit", { count, max })}
            </span>
          </div>
          <div className="led-count-row">
            <LabeledSlider value={Math.min(Math.max(count, min), top)} min={min} max={top} valueText={null} onChange={set} />
            <input
              className="velkora-input led-count-input"
              name={`count-${output.id}`}
              type="number"
              min={min}
              max={top}
              value={count}
              onChange={(event) => {
                const value = typedCount(event.target.value, min, top);
                if (value !== null) set(value);
              }}
            />
          </div>
        </div>
      </Fragment>
    );
  };

  return (
    <>
      <Dialog.Root
        open
        onOpenChange={(details) => onOpenChange(details.open)}
        placement="center"
        scrollBehavior="inside"
        closeOnInteractOutside={add === null}
      >
        <Portal>
          <Dialog.Backdrop className="velkora-backdrop" />
          <Dialog.Positioner>
            <Dialog.Content className="velkora-dialog led-edit-dialog" data-testid="led-edit-dialog" data-mode={mode}>
              <Dialog.Header className="velkora-dialog-header">
                <Layers size={18} aria-hidden="true" />
                <div className="velkora-dialog-heading">
                  <Dialog.Title className="velkora-dialog-title">{t("ledEdit.title")}</Dialog.Title>
                  {deviceName ? <div className="velkora-dialog-subtitle">{deviceName}</div> : null}
                </div>
                <div className="led-header-end">
                  {device !== null && outputs.length > 0 ? (
                    <div className="led-mode-switch" role="radiogroup">
                      {(["simple", "full"] as const).map((value) => (
                        <button
                          key={value}
                          type="button"
                          role="radio"
                          aria-checked={mode === value}
                          className={mode === value ? "is-chosen" : ""}
                          onClick={() => setMode(value)}
                        >
                          {t(value === "simple" ? "ledEdit.modeSimple" : "ledEdit.modeFull")}
                        </button>
                      ))}
                    </div>
                  ) : null}
                  <Dialog.CloseTrigger asChild>
                    <button type="button" className="btn-icon led-dialog-close" aria-label={t("common.close")}>
                      <X size={16} />
                    </button>
                  </Dialog.CloseTrigger>
                </div>
              </Dialog.Header>
              <Dialog.Body className="velkora-dialog-body led-dialog-scroll">
                {loading ? (
                  <div className="led-empty-state">
                    <Spinner size="md" />
                    <div className="velkora-field-hint">{t("ledEdit.fetching")}</div>
                  </div>
                ) : outputs.length > 0 ? (
                  mode === "simple" ? (
                    outputs.map(renderSimple)
                  ) : (
                    outputs.map(renderFull)
                  )
                ) : (
                  <div className="led-empty-state" data-testid="led-edit-empty">
                    <Layers size={32} aria-hidden="true" />
                    <div className="led-empty-title">{t("ledEdit.noConfigurable")}</div>
                    <div className="velkora-field-hint">{t("ledEdit.noConfigurableDesc")}</div>
                  </div>
                )}
              </Dialog.Body>
              <Dialog.Footer className="velkora-dialog-footer">
                <button type="button" className="btn btn-secondary" onClick={() => onOpenChange(false)}>
                  {t("common.cancel")}
                </button>
                <button
                  type="button"
                  className="btn btn-primary"
                  disabled={!canSave}
                  onClick={() => void save()}
                  data-testid="led-edit-save"
                >
                  {t(saving ? "common.saving" : "common.save")}
                </button>
              </Dialog.Footer>
            </Dialog.Content>
          </Dialog.Positioner>
        </Portal>
      </Dialog.Root>
      <LedAddDialog
        open={addOutput !== null}
        onOpenChange={(open) => {
          if (!open) setAdd(null);
        }}
        port={port}
        output={addOutput}
        usedLeds={addContext.used}
        previewOffsetLeds={addContext.offset}
        initialData={add?.draft ?? null}
        onAddLeds={takeAddResult}
      />
    </>
  );
}

interface SegmentCardProps {
  draft: SegmentDraft | null;
  segment: SegmentDto | null;
  onOpen: () => void;
  onDelete: () => void;
}

function SegmentCard({ draft, segment, onOpen, onDelete }: SegmentCardProps) {
  const { t } = useI18n();
  const [loaded, setLoaded] = useState(false);
  const pending = draft !== null;
  const type = draft ? draft.mode : (segment?.segment_type ?? "");
  const picture = draft ? draft.imageUrl : segment?.image_url;
  const name = draft?.name ?? segment?.name ?? "";
  const count = draft ? draft.count : (segment?.leds_count ?? 0);
  let size: string | null = null;
  if (draft) {
    if ((draft.mode === "area" || draft.mode === "preset") && draft.cols && draft.rows) size = `${draft.cols}×${draft.rows}`;
  } else if (segment?.matrix) {
    size = `${segment.matrix.width}×${segment.matrix.height}`;
  }
  useEffect(() => setLoaded(false), [picture]);
  return (
    <div
      className={`led-card led-segment-card${pending ? " is-pending" : ""}`}
      role="button"
      tabIndex={0}
      data-segment={draft?.id ?? segment?.id}
      onClick={onOpen}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          onOpen();
        }
      }}
    >
      <button
        type="button"
        className="led-card-delete"
        aria-label={t("common.delete")}
        onClick={(event) => {
          event.stopPropagation();
          onDelete();
        }}
      >
        <X size={12} />
      </button>
      <div className="led-card-picture">
        {!loaded ? <NamedIcon name={segmentTypeIcon(type)} size={32} strokeWidth={pending ? 2 : 1.5} aria-hidden="true" /> : null}
        {picture ? <img src={picture} alt="" className={loaded ? "is-loaded" : ""} onLoad={() => setLoaded(true)} /> : null}
      </div>
      <div className="led-card-name">{name || t(segmentTypeLabelKey(type))}</div>
      <div className="led-card-meta">
        <span className={pending ? "is-strong" : ""}>{t("ledEdit.ledsCount", { count })}</span>
        {size ? <span> · {size}</span> : null}
      </div>
    </div>
  );
}
