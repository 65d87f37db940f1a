// The LED count dialog: how many LEDs each editable output drives, lit on the device while the
// count changes, saved as one linear segment per changed output.
import { Dialog, Portal, Spinner } from "@chakra-ui/react";
import { Layers } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/api";
import { logger } from "../api/logger";
import type { DeviceDto, OutputDto, Scope } from "../api/types";
import { Button } from "../components/Button";
import { Slider } from "../components/Controls";
import { toaster } from "../frame/toaster";
import { useI18n } from "../i18n";
import { descriptionSummary, deviceDisplayName } from "../devices/rules";
import { planSave, saveLedCounts, targetOutputs, type WantedCounts } from "./counts";
import { LedPreview } from "./preview";

export interface LedCountDialogProps {
  open: boolean;
  port: string;
  deviceName?: string;
  outputId?: string;
  onOpenChange: (open: boolean) => void;
  onSaved: (scope: Required<Pick<Scope, "port" | "outputId">> & { segmentId?: string }) => Promise<void> | void;
  onCancelled: () => void;
}

type CloseReason = "idle" | "save" | "cancel";

export function LedCountDialog({ open, port, deviceName, outputId, onOpenChange, onSaved, onCancelled }: LedCountDialogProps) {
  const { t } = useI18n();
  const [device, setDevice] = useState<DeviceDto | null>(null);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [wanted, setWanted] = useState<WantedCounts>({});
  const reason = useRef<CloseReason>("idle");
  const saved = useRef(false);
  const openRef = useRef(open);
  openRef.current = open;

  const preview = useMemo(
    () =>
      new LedPreview({
        begin: (session) => api.beginLedEditPreview(session),
        keepalive: (session) => api.keepaliveLedEditPreview(session),
        update: (session) => api.updateLedEditPreview(session),
        end: (session) => api.endLedEditPreview(session),
        onFailure: (error) => logger.error("[LedEditDialog] simple preview RPC failed", { port }, error),
      }),
    [port],
  );

  // Open and load; closing clears everything.
  useEffect(() => {
    if (!open) {
      setDevice(null);
      setLoading(false);
      setSaving(false);
      setWanted({});
      saved.current = false;
      return;
    }
    reason.current = "idle";
    saved.current = false;
    setSaving(false);
    setLoading(true);
    let current = true;
    api.getDevice(port).then(
      (loaded) => {
        if (!current || !openRef.current) return;
        setDevice(loaded);
        setWanted(countsOf(loaded));
        setLoading(false);
      },
      (error: unknown) => {
        if (!current || !openRef.current) return;
        logger.error("ledEdit.load_failed", { port }, error);
        setDevice(null);
        setWanted({});
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [open, port]);

  const targets = useMemo(() => (device ? targetOutputs(device, outputId) : []), [device, outputId]);
  const targetKey = targets.map((output) => output.id).join("\u0000");

  // Preview sessions while the dialog is open, loaded and has outputs to edit.
  useEffect(() => {
    if (!open || loading || targets.length === 0) return;
    preview.start(port, targets.map((output) => output.id));
    return () => preview.stop();
    // The sessions follow the device and its targets, not every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, loading, device, targetKey, preview, port]);

  useEffect(() => {
    if (!open || loading) return;
    for (const output of targets) preview.show(output.id, wanted[output.id] ?? 0);
  }, [open, loading, targets, wanted, preview]);

  const plan = device ? planSave(targets, wanted) : [];
  const canSave = plan.length > 0 && !loading && !saving;

  const save = async () => {
    if (!device || saving || plan.length === 0) return;
    const problem = plan.find((step) => step.problem !== null)?.problem;
    if (problem) {
      const description =
        problem.kind === "above"
          ? t("ledEdit.limitExceeded", { name: problem.name, total: problem.total, max: problem.limit })
          : t("ledEdit.belowMinimum", { name: problem.name, total: problem.total, min: problem.limit });
      toaster.create({ type: "error", title: t("ledEdit.saveFailed"), description, duration: 5000 });
      return;
    }
    setSaving(true);
    try {
      const result = await saveLedCounts(port, plan, outputId, targets, {
        setOutputSegments: (request) => api.setOutputSegments(request),
        getDevice: (p) => api.getDevice(p),
      });
      setDevice(result.device);
      setWanted(countsOf(result.device));
      if (result.report) await onSaved(result.report);
      saved.current = true;
      reason.current = "save";
      setSaving(false);
      toaster.create({ type: "success", title: t("ledEdit.saveSuccess"), description: t("ledEdit.saveSuccessDesc"), duration: 3000 });
      onOpenChange(false);
    } catch (error) {
      const description = error instanceof Error ? error.message : String(error);
      toaster.create({ type: "error", title: t("ledEdit.saveFailed"), description, duration: 5000 });
      setSaving(false);
    }
  };

  const title =
    deviceName ||
    (device ? (device.nickname ? deviceDisplayName(device) : descriptionSummary(device.description) || deviceDisplayName(device)) : "");

  return (
    <Dialog.Root
      open={open}
      placement="center"
      onOpenChange={(details) => {
        if (details.open) return;
        if (reason.current === "idle") reason.current = saved.current ? "save" : "cancel";
        onOpenChange(false);
      }}
      onExitComplete={() => {
        const was = reason.current;
        reason.current = "idle";
        if (!document.querySelector("[role=dialog][data-state=open]")) document.body.style.pointerEvents = "";
        if (was === "cancel") onCancelled();
      }}
    >
      <Portal>
        <Dialog.Backdrop />
        <Dialog.Positioner>
          <Dialog.Content minWidth="420px" maxWidth="520px" bg="var(--bg-popover)" color="var(--text-primary)" data-dialog="led-count">
            <Dialog.Header display="flex" alignItems="center" gap="10px">
              <Layers size={20} />
              <div style={{ display: "flex", flexDirection: "column" }}>
                <Dialog.Title>{t("ledEdit.title")}</Dialog.Title>
                <span className="dialog-subtitle">{title}</span>
              </div>
            </Dialog.Header>
            <Dialog.Body>
              {loading ? (
                <div className="led-loading">
                  <Spinner size="sm" /> {t("ledEdit.fetching")}
                </div>
              ) : targets.length > 0 ? (
                targets.map((output, index) => (
                  <OutputCount
                    key={output.id}
                    output={output}
                    count={wanted[output.id] ?? 0}
                    separated={index > 0}
                    onChange={(count) => setWanted((current) => ({ ...current, [output.id]: count }))}
                  />
                ))
              ) : (
                <div className="led-empty">
                  <Layers size={32} strokeWidth={1.25} />
                  <strong>{t("ledEdit.noConfigurable")}</strong>
                  <span>{t("ledEdit.noConfigurableDesc")}</span>
                </div>
              )}
            </Dialog.Body>
            <Dialog.Footer>
              <Button
                onClick={() => {
                  reason.current = "cancel";
                  onOpenChange(false);
                }}
              >
                {t("common.cancel")}
              </Button>
              <Button variant="primary" data-action="save-leds" disabled={!canSave} loading={saving} onClick={() => void save()}>
                {saving ? t("common.saving") : t("common.save")}
              </Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}

function countsOf(device: DeviceDto): WantedCounts {
  const out: WantedCounts = {};
  for (const output of device.outputs) if (output.capabilities?.editable) out[output.id] = output.leds_count;
  return out;
}

function OutputCount({
  output,
  count,
  separated,
  onChange,
}: {
  output: OutputDto;
  count: number;
  separated: boolean;
  onChange: (count: number) => void;
}) {
  const { t } = useI18n();
  const min = output.capabilities.min_total_leds;
  const max = Math.max(1, output.capabilities.max_total_leds);
  return (
    <div className={`led-output${separated ? " separated" : ""}`} data-output-id={output.id}>
      <div className="control-head">
        <span className="control-label">{output.name}</span>
        <span className="effect-badge">{t("ledEdit.ledsLimit", { count, max: output.capabilities.max_total_leds })}</span>
      </div>
      <div className="led-output-row">
        <div style={{ flex: 1 }}>
          <Slider value={[count]} min={min} max={max} step={1} onChange={([value]) => value !== undefined && onChange(value)} />
        </div>
        <CountField count={count} min={min} max={max} onChange={onChange} />
      </div>
    </div>
  );
}

/**
 * The typed count: kept as typed while the user types, so that typing 30 over a minimum of 10
 * gives 30 (not 10 after the first 3, then 100); a typed number within the bounds is taken at
 * once, and Enter or leaving the field takes the text clamped into the bounds. Text that is no
 * number is dropped then.
 */
export function CountField({ count, min, max, onChange }: { count: number; min: number; max: number; onChange: (count: number) => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft === null) return;
    setDraft(null);
    const value = parseCount(draft);
    if (value !== null) onChange(clampCount(value, min, max));
  };
  return (
    <input
      type="number"
      className="led-count-input"
      min={min}
      max={max}
      value={draft ?? String(count)}
      onChange={(event) => {
        const text = event.target.value;
        setDraft(text);
        const value = parseCount(text);
        if (value !== null && value >= min && value <= max) onChange(value);
      }}
      onBlur={commit}
      onKeyDown={(event) => {
        if (event.key === "Enter") commit();
      }}
    />
  );
}

/** The whole number a count field's text names, or null for text that is no number. */
export function parseCount(text: string): number | null {
  const value = Number(text);
  return text.trim() === "" || !Number.isFinite(value) ? null : Math.round(value);
}

export const clampCount = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));
