import { ChevronLeft, ChevronRight, FlipHorizontal2, FlipVertical2, ListTree, Lock, PencilLine, Power, Star } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  api,
  logger,
  resolveLocalizedText,
  scopeParams,
  useI18n,
  type DeviceDto,
  type EffectDto,
  type OutputLocksDto,
  type Scope,
} from "../../api";
import {
  AnimatePresence,
  effectGridMotion,
  HintTooltip,
  LabeledSlider,
  m,
  NamedIcon,
  panelContentMotion,
  RippleCard,
  sidePanelMotion,
  Switch,
  tabUnderlineTransition,
  useReducedMotionPreference,
} from "../../controls";
import { deviceDisplayName, deviceLockSummary, outputLockSummary } from "../../devices";
import { LedEditDialog } from "../ledEdit";
import { useLiveValueSender } from "@velkora/web-core/live";
import { RenameDialog } from "../deviceTree";
import { LedPreview } from "../ledPreview";
import { showError } from "../notices";
import {
  categoriesOf,
  categoryForEffect,
  effectCategory,
  effectsOfCategory,
  FAVORITES,
  flipAxes,
  OTHER,
  paramValuesFrom,
  sameParamValue,
  scopeDisplayInfo,
  scopeKeyOf,
  targetScope,
} from "./panelRules";
import { ParamSectionsView } from "./params/ParamControl";
import {
  paramValueKey,
  readCollapseMap,
  storeCollapseMap,
  withoutEffectGroups,
  type CollapseMap,
  type ParamValue,
} from "./params/paramRules";
import { AudioSourcePicker, ScreenRegionPicker, ScreenSourcePicker } from "./sources/SourcePickers";
import { AUDIO_CAPTURE, needsCapture, SCREEN_CAPTURE } from "./sources/sourceRules";
import { useSourceStates } from "./sources/useSourceStates";
import { useFavoriteEffects } from "./useFavoriteEffects";
import "./effectPanel.css";

export interface EffectPanelProps {
  device: DeviceDto;
  scope: Scope;
  linkedControl: boolean;
  effects: EffectDto[];
  onRefresh(): Promise<void>;
  onSelectScope(scope: Scope): void;
  locks: OutputLocksDto[];
}

export const SWITCH_MIN_MS = 150;

/** The device page: the selected scope's header with the live preview, the effect catalogue and the settings of the running effect. */
export function EffectPanel(props: EffectPanelProps) {
  const key = scopeKeyOf(props.scope);
  return (
    <div className="device-page effect-panel" data-port={props.device.port} data-testid="effect-panel">
      {/* The content of one scope leaves before that of the next comes. */}
      <AnimatePresence mode="wait" initial={false}>
        <EffectPanelContent key={key} {...props} />
      </AnimatePresence>
    </div>
  );
}

interface ParamSend {
  key: string;
  value: ParamValue;
}

function EffectPanelContent({ device, scope, linkedControl, effects, onRefresh, onSelectScope, locks }: EffectPanelProps) {
  const { t, locale } = useI18n();
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const info = scopeDisplayInfo(device, scope);
  const target = targetScope(device, scope, linkedControl);
  const targetKey = scopeKeyOf(target);
  const { port: targetPort, outputId: targetOutput, segmentId: targetSegment } = target;
  const targetParams = useMemo(() => {
    const scoped: Scope = { port: targetPort };
    if (targetOutput !== undefined) scoped.outputId = targetOutput;
    if (targetSegment !== undefined) scoped.segmentId = targetSegment;
    return scopeParams(scoped);
  }, [targetPort, targetOutput, targetSegment]);
  const targetInfo = scopeDisplayInfo(device, target);
  const targetMode = targetInfo.mode;
  const effectiveId = targetMode.effective_effect_id ?? null;
  const off = info.power.effective_is_off;
  const followingParent = !linkedControl && targetInfo.kind !== "device" && !targetMode.selected_effect_id && !!effectiveId;
  const paused = targetMode.effective_is_paused;
  const shownEffect = effects.find((effect) => effect.id === effectiveId);
  const selectedParams = scopeParams(scope);

  const reduced = useReducedMotionPreference();

  // ---- Parameter values under edit ----
  const [values, setValues] = useState<Map<string, ParamValue>>(() => paramValuesFrom(effectiveId, targetMode.effective_params));
  useEffect(() => {
    const next = paramValuesFrom(effectiveId, targetMode.effective_params);
    if (shownEffect)
      for (const param of shownEffect.params) {
        const key = paramValueKey(shownEffect.id, param.key);
        if (!next.has(key)) next.set(key, param.default as ParamValue);
      }
    setValues(next);
  }, [targetKey, effectiveId, targetMode.effective_params, shownEffect]);

  // ---- Senders of live values ----
  const brightnessSender = useLiveValueSender<number>(
    (brightness) => api.setScopeBrightness({ ...targetParams, brightness }),
    0,
    {
      areEqual: (a, b) => a === b,
      onError: (error) => logger.error("scope.brightness.live_failed", { ...targetParams }, error),
    },
  );
  const paramSender = useLiveValueSender<ParamSend>(
    ({ key, value }) => api.updateScopeEffectParams({ ...targetParams, params: { [key]: value } }),
    0,
    {
      areEqual: sameParamValue,
      onError: (error) => logger.error("scope.effectParams.live_failed", { ...targetParams }, error),
    },
  );
  useEffect(
    () => () => {
      brightnessSender.cancel();
      paramSender.cancel();
    },
    [targetKey, effectiveId, brightnessSender, paramSender],
  );

  // ---- Effect switch ----
  const [switchingId, setSwitchingId] = useState<string | null>(null);
  const switching = useRef(false);
  const switchEffect = async (effectId: string) => {
    if (switching.current) return;
    switching.current = true;
    const started = performance.now();
    setSwitchingId(effectId);
    try {
      await api.setScopeEffect({ ...targetParams, effectId });
      await onRefresh();
      const rest = SWITCH_MIN_MS - (performance.now() - started);
      if (rest > 0) await new Promise((resolve) => setTimeout(resolve, rest));
    } catch (error) {
      logger.error("scope.effect.set_failed", { ...targetParams, effectId }, error);
    } finally {
      switching.current = false;
      if (alive.current) setSwitchingId(null);
    }
  };

  // ---- Brightness ----
  const givenBrightness = targetInfo.brightness?.effective_value ?? 100;
  const [brightness, setBrightness] = useState(givenBrightness);
  // Counts the read-backs after a refused commit: the slider then shows the core's value again,
  // also when that value did not change.
  const [brightnessReadBack, setBrightnessReadBack] = useState(0);
  useEffect(() => setBrightness(givenBrightness), [givenBrightness, brightnessReadBack]);
  const commitBrightness = async (value: number) => {
    brightnessSender.cancel();
    try {
      await api.setScopeBrightness({ ...targetParams, brightness: value });
      await onRefresh();
    } catch (error) {
      logger.error("scope.brightness.set_failed", { ...targetParams, brightness: value }, error);
      await onRefresh();
      if (alive.current) setBrightnessReadBack((count) => count + 1);
    }
  };

  // ---- Pause ----
  const [pauseBusy, setPauseBusy] = useState(false);
  const pauseRunning = useRef(false);
  const setPaused = async (next: boolean) => {
    if (pauseRunning.current) return;
    pauseRunning.current = true;
    setPauseBusy(true);
    try {
      await api.setScopeModePaused({ ...targetParams, paused: next });
      await onRefresh();
    } catch (error) {
      logger.error("scope.modePause.set_failed", { ...targetParams, paused: next }, error);
    } finally {
      pauseRunning.current = false;
      if (alive.current) setPauseBusy(false);
    }
  };

  // ---- Parameters ----
  const [collapsed, setCollapsed] = useState<CollapseMap>(() => readCollapseMap());
  const toggleGroup = (key: string) => {
    setCollapsed((current) => {
      const next = { ...current, [key]: !(current[key] === true) };
      storeCollapseMap(next);
      return next;
    });
  };
  const commitParam = async (effect: EffectDto, key: string, value: ParamValue) => {
    setValues((current) => new Map(current).set(paramValueKey(effect.id, key), value));
    paramSender.cancel();
    try {
      await api.updateScopeEffectParams({ ...targetParams, params: { [key]: value } });
      await onRefresh();
    } catch (error) {
      logger.error("scope.effectParams.update_failed", { ...targetParams, effectId: effect.id, key }, error);
    }
  };
  const [resetBusy, setResetBusy] = useState(false);
  const resetRunning = useRef(false);
  const resetParams = async () => {
    if (!shownEffect || shownEffect.params.length === 0 || resetRunning.current) return;
    paramSender.cancel();
    resetRunning.current = true;
    setResetBusy(true);
    try {
      await api.resetScopeEffectParams(targetParams);
      setCollapsed((current) => {
        const next = withoutEffectGroups(current, shownEffect.id);
        storeCollapseMap(next);
        return next;
      });
      await onRefresh();
    } catch (error) {
      logger.error("scope.effectParams.reset_failed", { ...targetParams, effectId: shownEffect.id }, error);
      showError(t("device.resetModeParamsFailed"), t("device.resetModeParamsFailedDesc"));
    } finally {
      resetRunning.current = false;
      if (alive.current) setResetBusy(false);
    }
  };

  // ---- Power and flips ----
  const togglePower = async () => {
    try {
      await api.setScopePower({ ...selectedParams, off: !off });
      await onRefresh();
    } catch (error) {
      logger.error("scope.power.toggle_failed", { ...selectedParams, off: !off }, error);
    }
  };
  const flip = async (axis: "horizontal" | "vertical") => {
    try {
      await api.flipScopeLayout({ ...selectedParams, axis });
      await onRefresh();
    } catch (error) {
      logger.error("scope.layout.flip_failed", { ...selectedParams, axis }, error);
      showError(t("sidebar.layoutFlipFailed"), t("sidebar.layoutFlipFailedDesc"));
    }
  };
  const axes = flipAxes(device, scope);

  // ---- Locks ----
  const selectedOutput = scope.outputId === undefined ? undefined : device.outputs.find((output) => output.id === scope.outputId);
  const lockSummary = selectedOutput ? outputLockSummary(device.port, selectedOutput, locks) : deviceLockSummary(device, locks);
  const [ownerNames, setOwnerNames] = useState<Record<string, string>>({});
  const ownersKey = lockSummary.owners.join("\n");
  useEffect(() => {
    if (lockSummary.owners.length === 0 || lockSummary.owners.every((owner) => ownerNames[owner] !== undefined)) return;
    api.getPlugins().then(
      (list) => {
        if (!alive.current) return;
        const names: Record<string, string> = {};
        for (const plugin of [...list.extensions, ...list.controllers]) names[plugin.id] = resolveLocalizedText(plugin.name, locale);
        setOwnerNames(names);
      },
      () => undefined,
    );
    // The owners are compared by their joined ids, not by the list's identity.
  }, [ownersKey, locale]);
  const owners = lockSummary.owners.map((owner) => ownerNames[owner] || owner).join(", ");

  // ---- Sources ----
  const screenNeeded = needsCapture(effects, effectiveId, SCREEN_CAPTURE);
  const audioNeeded = needsCapture(effects, effectiveId, AUDIO_CAPTURE);
  const sources = useSourceStates(target, screenNeeded, audioNeeded);
  const showSources =
    (screenNeeded || audioNeeded) && (!screenNeeded || sources.screen !== null) && (!audioNeeded || sources.audio !== null);

  // ---- Catalogue ----
  const favorites = useFavoriteEffects();
  const categories = useMemo(
    () => categoriesOf(effects, favorites.favoriteEffectIdSet, locale),
    [effects, favorites.favoriteEffectIdSet, locale],
  );
  const [category, setCategory] = useState(() => categoryForEffect(effects, effectiveId, locale));
  useEffect(() => setCategory(categoryForEffect(effects, effectiveId, locale)), [effects, effectiveId, locale]);
  const shownCategory = categories.includes(category) || categories.length === 0 ? category : (categories[0] as string);
  useEffect(() => {
    if (shownCategory !== category) setCategory(shownCategory);
  }, [shownCategory, category]);
  const cards = effectsOfCategory(effects, shownCategory, favorites.favoriteEffectIdSet, locale);
  const toggleFavorite = (effect: EffectDto) => {
    const was = favorites.isFavoriteEffect(effect.id);
    favorites.toggleFavoriteEffect(effect.id);
    if (was && shownCategory === FAVORITES && effect.id === shownEffect?.id) setCategory(effectCategory(effect, locale));
  };

  const [editOpen, setEditOpen] = useState(false);
  const [renameOpen, setRenameOpen] = useState(false);
  const editable = device.outputs.some((output) => output.capabilities?.editable === true);
  const sidePanel = !followingParent && !off && shownEffect !== undefined;
  const serialShown = device.serial_id !== "" && device.serial_id !== device.port;

  const iconButton = (label: string, icon: ReactNode, onClick: () => void, options: { disabled?: boolean; className?: string } = {}) => (
    <HintTooltip content={label} openDelay={300} positioning={{ placement: "bottom" }}>
      <button
        type="button"
        className={`btn-icon${options.className ? ` ${options.className}` : ""}${options.disabled ? " is-unavailable" : ""}`}
        aria-label={label}
        disabled={options.disabled === true}
        onClick={onClick}
      >
        {icon}
      </button>
    </HintTooltip>
  );

  return (
    <m.div className={`effect-panel-content${sidePanel ? " has-side-panel" : ""}`} {...panelContentMotion(reduced)}>
      <header className="page-header effect-panel-header">
        <div className="effect-panel-heading">
          <h1 className="page-title">{info.title}</h1>
          {info.subtitle !== "" ? <p className="page-subtitle">{info.subtitle}</p> : null}
          <p className="effect-panel-meta">{t("device.deviceId", { id: device.id })}</p>
          {serialShown ? <p className="effect-panel-meta">{t("device.serialNumber", { sn: device.serial_id })}</p> : null}
          {lockSummary.isFullyLocked || lockSummary.isPartiallyLocked ? (
            <p className="effect-panel-lock">
              <Lock size={12} />
              {lockSummary.isFullyLocked
                ? t("device.fullyLockedInfo", { owners })
                : t("device.partiallyLockedWarning", { count: lockSummary.lockedCount, total: lockSummary.totalCount, owners })}
            </p>
          ) : null}
          <div className="effect-panel-actions">
            {iconButton(off ? t("sidebar.turnOn") : t("sidebar.turnOff"), <Power size={15} />, () => void togglePower(), {
              className: off ? "power-off" : "power-on",
            })}
            {iconButton(t("sidebar.flipHorizontal"), <FlipHorizontal2 size={15} />, () => void flip("horizontal"), {
              disabled: !axes.horizontal,
            })}
            {iconButton(t("sidebar.flipVertical"), <FlipVertical2 size={15} />, () => void flip("vertical"), { disabled: !axes.vertical })}
            {editable ? iconButton(t("sidebar.editLeds"), <ListTree size={15} />, () => setEditOpen(true)) : null}
            {iconButton(t("sidebar.renameDevice"), <PencilLine size={15} />, () => setRenameOpen(true))}
          </div>
        </div>
        <div className="effect-panel-preview">
          <LedPreview key={device.port} device={device} scope={scope} onSelectScope={onSelectScope} />
        </div>
      </header>

      <div className="effect-panel-body">
        <div className="effect-catalogue">
          <CategoryStrip
            categories={categories}
            selected={shownCategory}
            onSelect={setCategory}
            labelOf={(entry) => (entry === FAVORITES ? t("device.effectFavorites") : entry === OTHER ? t("common.other") : entry)}
            effectsKey={effects}
          />
          <AnimatePresence mode="wait" initial={false}>
          <m.div className="effect-grid" key={shownCategory} {...effectGridMotion(reduced)}>
            {cards.map((effect) => {
              const name = resolveLocalizedText(effect.name, locale);
              const active = !followingParent && !off && effect.id === effectiveId;
              const favorite = favorites.isFavoriteEffect(effect.id);
              const isSwitching = switchingId === effect.id;
              const dimmed = switchingId !== null && !isSwitching;
              const starLabel = favorite ? t("device.effectFavoriteRemove", { name }) : t("device.effectFavoriteAdd", { name });
              return (
                <RippleCard
                  key={effect.id}
                  role="button"
                  tabIndex={0}
                  data-effect-id={effect.id}
                  className={`effect-card${active ? " active-mode-card" : ""}${isSwitching ? " is-switching" : ""}${dimmed ? " is-dimmed" : ""}`}
                  hoverable={!dimmed}
                  ripple={!dimmed}
                  onClick={() => void switchEffect(effect.id)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter" || event.key === " ") {
                      event.preventDefault();
                      void switchEffect(effect.id);
                    }
                  }}
                >
                  <span className="effect-card-icon">
                    <NamedIcon name={effect.icon ?? "Component"} size={18} />
                  </span>
                  <span className="effect-card-text">
                    <span className="effect-card-name">{name}</span>
                    <span className="effect-card-description">{resolveLocalizedText(effect.description, locale)}</span>
                  </span>
                  <HintTooltip content={starLabel} openDelay={300}>
                    <button
                      type="button"
                      className={`effect-card-star${favorite ? " is-favorite" : ""}`}
                      aria-label={starLabel}
                      onClick={(event) => {
                        event.stopPropagation();
                        toggleFavorite(effect);
                      }}
                      onMouseDown={(event) => event.stopPropagation()}
                      onKeyDown={(event) => event.stopPropagation()}
                    >
                      <Star size={14} fill={favorite ? "currentColor" : "none"} />
                    </button>
                  </HintTooltip>
                </RippleCard>
              );
            })}
          </m.div>
          </AnimatePresence>
        </div>

        <AnimatePresence>
        {sidePanel && shownEffect ? (
          <m.aside key="side-panel" className="effect-side-panel" data-testid="effect-side-panel" {...sidePanelMotion(reduced)}>
            <SideScroll>
              <div className="effect-side-card">
                <LabeledSlider
                  label={t("device.brightness")}
                  value={brightness}
                  min={0}
                  max={100}
                  step={1}
                  valueText={`${Math.round(brightness)}%`}
                  disabled={targetInfo.brightness?.is_following === true}
                  onChange={(value) => {
                    setBrightness(value);
                    brightnessSender.schedule(value);
                  }}
                  onCommit={(value) => {
                    setBrightness(value);
                    void commitBrightness(value);
                  }}
                />
                <div className="effect-side-pause">
                  <Switch
                    label={t("device.modePause")}
                    checked={paused}
                    disabled={pauseBusy || switchingId !== null}
                    onChange={(next) => void setPaused(next)}
                  />
                </div>
                <div className={`effect-sources${showSources ? " is-open" : ""}`}>
                  {showSources ? (
                    <div className="effect-sources-inner">
                      {screenNeeded && sources.screen ? (
                        <div className="effect-source-group">
                          <ScreenSourcePicker
                            state={sources.screen}
                            displays={sources.displays}
                            listError={sources.displaysError}
                            onChange={(index) => void sources.setScreenIndex(index)}
                          />
                          <ScreenRegionPicker state={sources.screen} displays={sources.displays} onChange={(region) => void sources.setScreenRegion(region)} />
                        </div>
                      ) : null}
                      {audioNeeded && sources.audio ? (
                        <div className="effect-source-group">
                          <AudioSourcePicker
                            state={sources.audio}
                            devices={sources.audioDevices}
                            onChange={(index) => void sources.setAudioDeviceIndex(index)}
                          />
                        </div>
                      ) : null}
                    </div>
                  ) : null}
                </div>
              </div>
              <AnimatePresence mode="popLayout" initial={false}>
              {shownEffect.params.length > 0 ? (
                <m.div
                  className="effect-side-card effect-params-card"
                  key={shownEffect.id}
                  initial={{ opacity: 0 }}
                  animate={{ opacity: 1 }}
                  exit={{ opacity: 0 }}
                  transition={{ duration: reduced ? 0.12 : 0.25 }}
                >
                  <div className="effect-params-toolbar">
                    <button
                      type="button"
                      className="btn btn-outline btn-small"
                      disabled={resetBusy || switchingId !== null}
                      onClick={() => void resetParams()}
                    >
                      {resetBusy ? <span className="animate-spin">↻</span> : null}
                      {t("device.resetModeParams")}
                    </button>
                  </div>
                  <ParamSectionsView
                    effect={shownEffect}
                    values={values}
                    collapsed={collapsed}
                    onToggleGroup={toggleGroup}
                    onChange={(key, value) => paramSender.schedule({ key, value })}
                    onCommit={(key, value) => void commitParam(shownEffect, key, value)}
                  />
                </m.div>
              ) : null}
              </AnimatePresence>
            </SideScroll>
          </m.aside>
        ) : null}
        </AnimatePresence>
      </div>

      {editOpen ? (
        <LedEditDialog open onOpenChange={setEditOpen} port={device.port} deviceName={deviceDisplayName(device)} />
      ) : null}
      {renameOpen ? (
        <RenameDialog
          open={renameOpen}
          onOpenChange={(open) => {
            setRenameOpen(open);
            if (!open) void onRefresh();
          }}
          kind="device"
          port={device.port}
          deviceName={deviceDisplayName(device)}
          deviceModel={device.model}
          nickname={device.nickname}
        />
      ) : null}
    </m.div>
  );
}

/** The side panel's scroll area; its top and bottom fade out while its content overflows. */
function SideScroll({ children }: { children: ReactNode }) {
  const area = useRef<HTMLDivElement>(null);
  const [overflowing, setOverflowing] = useState(false);
  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const check = () => setOverflowing(element.scrollHeight > element.clientHeight + 1);
    check();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(check) : null;
    observer?.observe(element);
    for (const child of Array.from(element.children)) observer?.observe(child);
    return () => observer?.disconnect();
  });
  return (
    <div ref={area} className={`effect-side-scroll${overflowing ? " is-overflowing" : ""}`}>
      {children}
    </div>
  );
}

interface CategoryStripProps {
  categories: readonly string[];
  selected: string;
  onSelect(category: string): void;
  labelOf(category: string): string;
  effectsKey: unknown;
}

/** The category tabs: sideways scrolling with arrows at the edges that can scroll. */
function CategoryStrip({ categories, selected, onSelect, labelOf, effectsKey }: CategoryStripProps) {
  const { t } = useI18n();
  const reduced = useReducedMotionPreference();
  const strip = useRef<HTMLDivElement>(null);
  const [edges, setEdges] = useState({ left: false, right: false });
  const check = useCallback(() => {
    const element = strip.current;
    if (!element) return;
    const left = element.scrollLeft > 1;
    const right = Math.ceil(element.clientWidth + element.scrollLeft) < element.scrollWidth - 1;
    setEdges((current) => (current.left === left && current.right === right ? current : { left, right }));
  }, []);
  useEffect(() => {
    check();
    window.addEventListener("resize", check);
    return () => window.removeEventListener("resize", check);
  }, [check, effectsKey, categories]);
  const scrollBy = (direction: number) => {
    const element = strip.current;
    if (element) element.scrollBy({ left: direction * element.clientWidth * 0.4, behavior: "smooth" });
  };
  // A vertical wheel over an overflowing strip scrolls it sideways instead of the page.
  useEffect(() => {
    const element = strip.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      if (event.shiftKey || element.scrollWidth <= element.clientWidth) return;
      if (Math.abs(event.deltaY) < Math.abs(event.deltaX)) return;
      element.scrollLeft += event.deltaY;
      event.preventDefault();
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);
  return (
    <div className={`category-strip${edges.left ? " can-left" : ""}${edges.right ? " can-right" : ""}`}>
      {edges.left ? (
        <button type="button" className="category-arrow is-left" aria-label={t("device.scrollLeft")} onClick={() => scrollBy(-1)}>
          <ChevronLeft size={16} />
        </button>
      ) : null}
      <m.div className="category-tabs" ref={strip} role="tablist" onScroll={check} layoutScroll>
        {categories.map((category) => (
          <button
            key={category}
            type="button"
            role="tab"
            aria-selected={category === selected}
            data-category={category}
            className={`category-tab${category === selected ? " is-selected" : ""}`}
            onClick={() => onSelect(category)}
          >
            {labelOf(category)}
            {category === selected ? (
              <m.span layoutId="effect-category-underline" className="category-underline" transition={tabUnderlineTransition(reduced)} />
            ) : null}
          </button>
        ))}
      </m.div>
      {edges.right ? (
        <button type="button" className="category-arrow is-right" aria-label={t("device.scrollRight")} onClick={() => scrollBy(1)}>
          <ChevronRight size={16} />
        </button>
      ) : null}
    </div>
  );
}
