import { Dialog, Portal } from "@chakra-ui/react";
import { BookmarkPlus, CircleEllipsis, FolderOpen, Plus, Search, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { api, getCoreRpcClient, isInShell, logger, useI18n, type LayoutPreset, type OutputDto } from "../../api";
import { Button, LabeledSelect, LabeledSlider, NamedIcon, RippleCard } from "../../controls";
import { showNotice } from "../notices";
import { LedMatrixEditor } from "./LedMatrixEditor";
import { cellsFromIndices, normalizeCells } from "./matrixModel";
import { matrixStore, useMatrixState } from "./matrixStore";
import { buildPayload, PreviewClient } from "./previewClient";
import { SaveLayoutPresetDialog } from "./SaveLayoutPresetDialog";
import { addTypeLabelKey, LAYOUT_KINDS, segmentTypeIcon, type LayoutKind, type SegmentDraft } from "./segmentModel";
import "./ledEdit.css";

export interface LedAddDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  port: string;
  output: OutputDto | null | undefined;
  usedLeds?: number;
  previewOffsetLeds?: number;
  initialData?: SegmentDraft | null;
  onAddLeds: (draft: SegmentDraft) => void;
}

const DEFAULT_LINE = 8;
const DEFAULT_MAX = 999;

const TYPE_DESCRIPTIONS = {
  point: "ledAdd.type.pointDesc",
  line: "ledAdd.type.lineDesc",
  area: "ledAdd.type.areaDesc",
  preset: "ledAdd.type.presetDesc",
} as const;

/** The LEDs the segment may have: the output's maximum less what the other segments take. */
export function ledBudget(output: OutputDto | null | undefined, usedLeds: number): number {
  const max = output?.capabilities.max_total_leds ?? DEFAULT_MAX;
  return Math.max(0, max - usedLeds);
}

/** The preset that an edited preset segment stands for, when it has a usable matrix. */
export function ownPreset(draft: SegmentDraft | null | undefined, presetLabel: string): LayoutPreset | null {
  if (!draft || draft.mode !== "preset") return null;
  const cols = draft.cols ?? 0;
  const rows = draft.rows ?? 0;
  const indices = draft.indices ?? [];
  if (!(cols > 0) || !(rows > 0) || indices.length === 0) return null;
  return {
    filePath: `saved-preset:${draft.id ?? "draft"}`,
    productName: draft.name ?? "",
    displayName: draft.name || presetLabel,
    brand: "",
    deviceType: "",
    width: cols,
    height: rows,
    ledCoordinates: indices.map((index) => [index % cols, Math.floor(index / cols)] as [number, number]),
    imageUrl: draft.imageUrl ?? "",
  };
}

/** The presets left by the type filter and the search text. */
export function filterPresets(presets: readonly LayoutPreset[], type: string, search: string): LayoutPreset[] {
  const wantedType = type.toLowerCase();
  const text = search.trim().toLowerCase();
  return presets.filter((preset) => {
    if (wantedType !== "" && preset.deviceType.toLowerCase() !== wantedType) return false;
    if (text === "") return true;
    return [preset.displayName, preset.brand, preset.productName].some((value) => value.toLowerCase().includes(text));
  });
}

/** Presets by brand, in the order of each brand's first preset; an empty brand is `other`. */
export function groupPresets(presets: readonly LayoutPreset[], other: string): { brand: string; presets: LayoutPreset[] }[] {
  const groups = new Map<string, LayoutPreset[]>();
  for (const preset of presets) {
    const brand = preset.brand === "" ? other : preset.brand;
    const list = groups.get(brand) ?? [];
    list.push(preset);
    groups.set(brand, list);
  }
  return [...groups].map(([brand, list]) => ({ brand, presets: list }));
}

function PresetPicture({ url }: { url: string | undefined }) {
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const showImage = url !== undefined && url !== "" && !failed;
  return (
    <div className="led-card-picture">
      {!loaded ? <CircleEllipsis size={32} strokeWidth={1.5} aria-hidden="true" /> : null}
      {showImage ? (
        <img
          src={url}
          alt=""
          loading="lazy"
          className={loaded ? "is-loaded" : ""}
          onLoad={() => setLoaded(true)}
          onError={() => setFailed(true)}
        />
      ) : null}
    </div>
  );
}

/** Describes one segment of an output and hands it back; lights its place on the device meanwhile. */
export function LedAddDialog(props: LedAddDialogProps) {
  if (!props.open) return null;
  return <LedAddDialogBody {...props} />;
}

function LedAddDialogBody({
  onOpenChange,
  port,
  output,
  usedLeds = 0,
  previewOffsetLeds = 0,
  initialData = null,
  onAddLeds,
}: LedAddDialogProps) {
  const { t } = useI18n();
  const budget = ledBudget(output, usedLeds);
  const [kind, setKind] = useState<LayoutKind | null>(null);
  const [lineCount, setLineCount] = useState(DEFAULT_LINE);
  const [nameText, setNameText] = useState("");
  const [picked, setPicked] = useState<LayoutPreset | null>(null);
  const [presets, setPresets] = useState<LayoutPreset[]>([]);
  const [loadingPresets, setLoadingPresets] = useState(false);
  const [search, setSearch] = useState("");
  const [typeFilter, setTypeFilter] = useState("");
  const [saveOpen, setSaveOpen] = useState(false);
  const matrix = useMatrixState();
  const presetSeq = useRef(0);

  // Opening, and a new draft while open.
  useEffect(() => {
    setPicked(null);
    setSearch("");
    setTypeFilter("");
    if (!initialData) {
      setKind(null);
      setLineCount(DEFAULT_LINE);
      setNameText("");
      matrixStore.hydrate([]);
      return;
    }
    setNameText(initialData.name ?? "");
    setKind(LAYOUT_KINDS.includes(initialData.mode as LayoutKind) ? (initialData.mode as LayoutKind) : null);
    if (initialData.mode === "line") {
      setLineCount(initialData.count);
      matrixStore.hydrate([]);
    } else if (initialData.mode === "area") {
      setLineCount(DEFAULT_LINE);
      matrixStore.hydrate(cellsFromIndices(initialData.indices ?? [], initialData.cols ?? 1), budget);
    } else {
      setLineCount(DEFAULT_LINE);
      matrixStore.hydrate([]);
    }
    // The budget is read once per draft: it changes only with the opener's data.
  }, [initialData]);

  const loadPresets = async () => {
    const seq = ++presetSeq.current;
    setLoadingPresets(true);
    let list: LayoutPreset[] = [];
    try {
      list = await api.scanLayoutPresets();
    } catch (error) {
      logger.error("[LedAddDialog] failed to load presets", undefined, error);
    }
    if (seq !== presetSeq.current) return;
    setPresets(list);
    setLoadingPresets(false);
  };

  useEffect(() => {
    if (kind === "preset") void loadPresets();
    return () => {
      presetSeq.current += 1;
    };
  }, [kind]);

  const own = useMemo(() => ownPreset(initialData, t("ledAdd.type.preset")), [initialData, t]);
  const effectivePreset = picked ?? own;

  const chooseKind = (next: LayoutKind) => {
    if (next === kind) return;
    setKind(next);
    if (next === "line") {
      setLineCount(initialData?.mode === "line" ? initialData.count : DEFAULT_LINE);
      matrixStore.hydrate([]);
      setPicked(null);
    } else if (next === "area") {
      const cells = initialData?.mode === "area" ? cellsFromIndices(initialData.indices ?? [], initialData.cols ?? 1) : [];
      matrixStore.hydrate(cells, budget);
      setPicked(null);
    } else if (next === "preset") {
      setPicked(null);
      setSearch("");
      setTypeFilter("");
    } else {
      setLineCount(DEFAULT_LINE);
      matrixStore.hydrate([]);
      setPicked(null);
    }
  };

  // The preview of the segment's place on the output.
  const outputId = output?.id;
  const preview = useRef<PreviewClient | null>(null);
  useEffect(() => {
    if (!port || outputId === undefined) return;
    const client = new PreviewClient(api, {
      onError: (error) => logger.error("[LedAddDialog] preview RPC failed", undefined, error),
      connection: getCoreRpcClient(),
    });
    preview.current = client;
    client.start(port, outputId);
    return () => {
      client.endAll();
      if (preview.current === client) preview.current = null;
    };
  }, [port, outputId]);

  const previewCount =
    kind === "point"
      ? 1
      : kind === "line"
        ? Math.max(0, lineCount)
        : kind === "area"
          ? matrix.cells.length
          : kind === "preset"
            ? (effectivePreset?.ledCoordinates.length ?? 0)
            : 0;
  useEffect(() => {
    if (outputId === undefined) return;
    preview.current?.send(outputId, buildPayload(previewOffsetLeds, previewCount));
  }, [outputId, previewOffsetLeds, previewCount, port]);

  const fail = (key: "ledAdd.limitReached" | "ledAdd.limitExceeded" | "ledAdd.minRequired" | "ledAdd.atLeastOne") =>
    showNotice({
      type: "error",
      title: t("ledAdd.addFailed"),
      description: key === "ledAdd.limitExceeded" ? t(key, { count: budget }) : t(key),
      duration: 4000,
    });

  const finish = (draft: SegmentDraft) => {
    onAddLeds(draft);
    onOpenChange(false);
  };

  const base = (): Pick<SegmentDraft, "id" | "name"> => {
    const out: Pick<SegmentDraft, "id" | "name"> = {};
    if (initialData?.id !== undefined) out.id = initialData.id;
    if (nameText.trim() !== "") out.name = nameText.trim();
    return out;
  };

  const confirm = () => {
    switch (kind) {
      case "point":
        if (budget < 1) return fail("ledAdd.limitReached");
        return finish({ ...base(), count: 1, mode: "point" });
      case "line":
        if (lineCount > budget) return fail("ledAdd.limitExceeded");
        if (lineCount < 1) return fail("ledAdd.minRequired");
        return finish({ ...base(), count: lineCount, mode: "line" });
      case "area": {
        if (matrix.cells.length > budget) return fail("ledAdd.limitExceeded");
        if (matrix.cells.length === 0) return fail("ledAdd.atLeastOne");
        const normal = normalizeCells(matrix.cells);
        return finish({
          ...base(),
          count: matrix.cells.length,
          mode: "area",
          indices: normal.indices,
          rows: normal.rows,
          cols: normal.cols,
        });
      }
      case "preset": {
        if (!effectivePreset) return;
        if (effectivePreset.ledCoordinates.length > budget) return fail("ledAdd.limitExceeded");
        const draft: SegmentDraft = {
          ...base(),
          count: effectivePreset.ledCoordinates.length,
          mode: "preset",
          indices: effectivePreset.ledCoordinates.map(([x, y]) => y * effectivePreset.width + x),
          rows: effectivePreset.height,
          cols: effectivePreset.width,
        };
        if (draft.name === undefined) draft.name = effectivePreset.displayName;
        if (effectivePreset.imageUrl) draft.imageUrl = effectivePreset.imageUrl;
        return finish(draft);
      }
      default:
        return;
    }
  };

  const confirmDisabled =
    kind === null ||
    (kind === "preset" && (!effectivePreset || effectivePreset.ledCoordinates.length > budget)) ||
    ((kind === "point" || kind === "line") && budget < 1) ||
    (kind === "area" && (budget < 1 || matrix.cells.length === 0));

  const typeOptions = useMemo(() => {
    const types = [...new Set(presets.map((preset) => preset.deviceType).filter((type) => type !== ""))].sort();
    return [{ value: "", label: t("ledAdd.filterAll") }, ...types.map((type) => ({ value: type, label: type }))];
  }, [presets, t]);
  const shown = filterPresets(presets, typeFilter, search);
  const groups = groupPresets(shown, t("common.other"));
  const sliderMax = Math.max(1, budget);
  const typedLine = (text: string) => {
    const value = text.trim() === "" ? 0 : Number(text);
    if (Number.isNaN(value)) return;
    setLineCount(Math.min(sliderMax, Math.max(1, Math.floor(value))));
  };
  const normalized = matrix.cells.length > 0 ? normalizeCells(matrix.cells) : null;

  return (
    <Dialog.Root
      open
      onOpenChange={(details) => onOpenChange(details.open)}
      placement="center"
      scrollBehavior="inside"
    >
      <Portal>
        <Dialog.Backdrop className="velkora-backdrop" />
        <Dialog.Positioner>
          <Dialog.Content className="velkora-dialog led-add-dialog" data-testid="led-add-dialog">
            <Dialog.Header className="velkora-dialog-header">
              <Plus size={18} aria-hidden="true" />
              <div className="velkora-dialog-heading">
                <Dialog.Title className="velkora-dialog-title">
                  {t(initialData ? "ledAdd.titleEdit" : "ledAdd.titleAdd")}
                </Dialog.Title>
                <div className="velkora-dialog-subtitle">
                  {output ? t("ledAdd.outputInfo", { name: output.name, count: output.leds_count }) : t("ledAdd.selectMethod")}
                </div>
              </div>
              <Dialog.CloseTrigger asChild>
                <button type="button" className="btn-icon led-dialog-close" aria-label={t("common.close")}>
                  <X size={16} />
                </button>
              </Dialog.CloseTrigger>
            </Dialog.Header>
            <Dialog.Body className="velkora-dialog-body led-dialog-scroll">
              <div className="led-section-title">{t("ledAdd.selectType")}</div>
              <div className="led-type-cards" role="radiogroup">
                {LAYOUT_KINDS.map((entry) => (
                  <RippleCard
                    key={entry}
                    hoverable
                    role="radio"
                    aria-checked={kind === entry}
                    tabIndex={0}
                    data-kind={entry}
                    className={`led-type-card${kind === entry ? " is-chosen" : ""}`}
                    onClick={() => chooseKind(entry)}
                    onKeyDown={(event) => {
                      if (event.key === "Enter" || event.key === " ") {
                        event.preventDefault();
                        chooseKind(entry);
                      }
                    }}
                  >
                    <NamedIcon name={segmentTypeIcon(entry)} size={22} aria-hidden="true" />
                    <span className="led-type-card-label">{t(addTypeLabelKey(entry))}</span>
                    <span className="led-type-card-description">{t(TYPE_DESCRIPTIONS[entry])}</span>
                  </RippleCard>
                ))}
              </div>
              {kind !== null ? (
                <label className="velkora-field">
                  <span className="velkora-field-label">{t("ledAdd.segmentName")}</span>
                  <input
                    className="velkora-input"
                    name="segmentName"
                    value={nameText}
                    placeholder={t("ledAdd.segmentNamePlaceholder")}
                    onChange={(event) => setNameText(event.target.value)}
                  />
                </label>
              ) : null}
              {kind === "line" ? (
                <div className="led-line-panel">
                  <div className="led-panel-header">
                    <span className="velkora-field-label">{t("ledAdd.ledCount")}</span>
                    <span className="velkora-field-hint">{t("ledAdd.maxSupported", { count: budget })}</span>
                  </div>
                  <div className="led-count-row">
                    <LabeledSlider
                      value={Math.min(Math.max(lineCount, 1), sliderMax)}
                      min={1}
                      max={sliderMax}
                      valueText={null}
                      onChange={(value) => setLineCount(value)}
                    />
                    <input
                      className="velkora-input led-count-input"
                      name="ledCount"
                      type="number"
                      min={1}
                      max={sliderMax}
                      value={lineCount}
                      onChange={(event) => typedLine(event.target.value)}
                    />
                  </div>
                </div>
              ) : null}
              {kind === "area" ? (
                <div className="led-area-panel">
                  <div className="led-panel-header">
                    <span className="led-section-title">{t("ledAdd.matrixEditor")}</span>
                    <div className="led-panel-header-end">
                      {isInShell() ? (
                        <Button
                          variant="secondary"
                          className="btn-small"
                          icon={<BookmarkPlus size={14} />}
                          disabled={matrix.cells.length === 0}
                          onClick={() => setSaveOpen(true)}
                        >
                          {t("ledPresetSave.openButton")}
                        </Button>
                      ) : null}
                      <span className="led-selected" data-testid="matrix-selected">
                        {t("ledAdd.selected")}{" "}
                        <strong className={matrix.cells.length >= budget ? "is-full" : "is-open"}>{matrix.cells.length}</strong> /{" "}
                        {budget}
                      </span>
                    </div>
                  </div>
                  <LedMatrixEditor maxLeds={budget} />
                  <SaveLayoutPresetDialog
                    open={saveOpen}
                    onOpenChange={setSaveOpen}
                    draft={normalized ? { indices: normalized.indices, width: normalized.cols, height: normalized.rows } : null}
                    onSaved={() => loadPresets()}
                  />
                </div>
              ) : null}
              {kind === "preset" ? (
                <div className="led-preset-panel">
                  <div className="led-preset-tools">
                    <label className="led-search">
                      <Search size={14} aria-hidden="true" />
                      <input
                        name="presetSearch"
                        value={search}
                        placeholder={t("ledAdd.searchPresets")}
                        onChange={(event) => setSearch(event.target.value)}
                      />
                    </label>
                    <div className="led-preset-filter">
                      <LabeledSelect
                        value={typeFilter}
                        options={typeOptions}
                        placeholder={t("ledAdd.filterByType")}
                        onChange={(value) => setTypeFilter(String(value))}
                      />
                    </div>
                    <button
                      type="button"
                      className="btn-icon led-square-button"
                      aria-label={t("plugins.actions.openDir")}
                      onClick={() => void api.openLayoutsDir().catch(() => undefined)}
                    >
                      <FolderOpen size={16} />
                    </button>
                  </div>
                  <div className="led-preset-list">
                    {loadingPresets ? (
                      <div className="led-empty-text">{t("ledAdd.loadingPresets")}</div>
                    ) : presets.length === 0 ? (
                      <div className="led-empty-state">
                        <CircleEllipsis size={32} aria-hidden="true" />
                        <div className="led-empty-title">{t("ledAdd.noPresets")}</div>
                        <div className="velkora-field-hint">{t("ledAdd.noPresetsDesc")}</div>
                      </div>
                    ) : groups.length === 0 ? (
                      <div className="led-empty-text">{t("ledAdd.noSearchResults")}</div>
                    ) : (
                      groups.map((group) => (
                        <div key={group.brand} className="led-preset-group">
                          <div className="led-preset-brand">{group.brand}</div>
                          <div className="led-card-grid">
                            {group.presets.map((preset) => {
                              const count = preset.ledCoordinates.length;
                              const tooMany = count > budget;
                              const chosen = picked?.filePath === preset.filePath;
                              return (
                                <div
                                  key={preset.filePath}
                                  role="button"
                                  tabIndex={tooMany ? -1 : 0}
                                  aria-disabled={tooMany}
                                  aria-pressed={chosen}
                                  data-preset={preset.filePath}
                                  className={`led-card led-preset-card${chosen ? " is-picked" : ""}${tooMany ? " is-too-big" : ""}`}
                                  onClick={() => {
                                    if (!tooMany) setPicked(preset);
                                  }}
                                >
                                  <PresetPicture url={preset.imageUrl} />
                                  <div className="led-card-name">{preset.displayName}</div>
                                  <div className="led-card-meta">
                                    {t("ledEdit.ledsCount", { count })}
                                    {preset.height > 1 ? ` · ${preset.width}×${preset.height}` : ""}
                                  </div>
                                </div>
                              );
                            })}
                          </div>
                        </div>
                      ))
                    )}
                  </div>
                </div>
              ) : null}
            </Dialog.Body>
            <Dialog.Footer className="velkora-dialog-footer">
              <Button variant="secondary" onClick={() => onOpenChange(false)}>
                {t("common.cancel")}
              </Button>
              <Button disabled={confirmDisabled} onClick={confirm} data-testid="led-add-confirm">
                {t(initialData ? "ledAdd.saveChanges" : "ledAdd.confirmAdd")}
              </Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
