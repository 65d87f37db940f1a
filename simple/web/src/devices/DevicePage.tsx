// The device page: the hero column (picture, name, power, LED counts, flips) and the controls
// column (brightness, the mode list and the mode settings panel), with the rename and LED count
// dialogs. Every lighting value shown is the core's; the page keeps only the favourites.
import { useLiveValueSender } from "@velkora/web-core/live";
import { ArrowLeft, FlipHorizontal2, FlipVertical2, Layers, Pencil, Power, Star } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/api";
import { logger } from "../api/logger";
import type { DeviceDto, EffectDto, Scope } from "../api/types";
import { Button } from "../components/Button";
import { Slider } from "../components/Controls";
import { NamedIcon } from "@velkora/web-core/controls/NamedIcon";
import { Tooltip } from "../components/Tooltip";
import { toaster } from "../frame/toaster";
import { useI18n } from "../i18n";
import { LedCountDialog } from "../ledCount/LedCountDialog";
import { ModePanel } from "../modePanel/ModePanel";
import { DeviceGrid, DevicePicture } from "./DeviceGrid";
import { runEffectSwitch } from "./effectSwitch";
import { useFavorites } from "./favorites";
import { RenameDialog } from "./RenameDialog";
import {
  cleanScope,
  deviceDisplayName,
  flipAxes,
  isInheriting,
  localized,
  needsLedCounts,
  orderedModes,
  scopeState,
  serialLine,
} from "./rules";

export interface DeviceViewProps {
  devices: DeviceDto[];
  effects: EffectDto[];
  linkedControl: boolean;
  selected: Scope | null;
  onSelectDevice: (port: string) => void;
  onSelectScope: (scope: Scope) => void;
  onClearDevice: () => void;
  refreshAll: () => Promise<void>;
  refreshOne: (port: string) => Promise<void>;
}

/** The device grid, or the device page of the selected scope when its device is in the list. */
export function DeviceView(props: DeviceViewProps) {
  const device = props.selected ? props.devices.find((entry) => entry.port === props.selected?.port) : undefined;
  if (!device || !props.selected) {
    return <DeviceGrid devices={props.devices} effects={props.effects} onSelectDevice={props.onSelectDevice} />;
  }
  return <DevicePage {...props} device={device} selected={props.selected} />;
}

type LedDialog = { open: false } | { open: true; auto: boolean };

function DevicePage({
  device,
  effects,
  linkedControl,
  selected,
  onSelectScope,
  onClearDevice,
  refreshAll,
  refreshOne,
}: DeviceViewProps & { device: DeviceDto; selected: Scope }) {
  const { t, locale } = useI18n();
  const port = device.port;
  const selectedScope = useMemo(() => cleanScope(selected), [selected]);
  const controlScope = useMemo<Scope>(() => (linkedControl ? { port } : selectedScope), [linkedControl, port, selectedScope]);
  const selectedState = scopeState(device, selectedScope);
  const controlState = scopeState(device, controlScope);
  const inheriting = isInheriting(controlState, linkedControl);
  const selectedOff = selectedState.node.power?.effective_is_off === true;
  const effectiveEffectId = controlState.node.mode?.effective_effect_id ?? null;
  const controlKey = `${controlScope.port}\u0000${controlScope.outputId ?? ""}\u0000${controlScope.segmentId ?? ""}`;

  const refreshAfterChange = useCallback(
    () => (linkedControl ? refreshAll() : refreshOne(port)),
    [linkedControl, refreshAll, refreshOne, port],
  );

  // ---- LED counts and renaming ----
  const [ledDialog, setLedDialogState] = useState<LedDialog>({ open: false });
  // How the dialog was opened, kept past its closing for the cancel that follows.
  const ledAuto = useRef(false);
  const setLedDialog = useCallback((next: LedDialog | ((current: LedDialog) => LedDialog)) => {
    setLedDialogState((current) => {
      const value = typeof next === "function" ? next(current) : next;
      if (value.open) ledAuto.current = value.auto;
      return value;
    });
  }, []);
  const [renameOpen, setRenameOpen] = useState(false);
  const wantsCounts = needsLedCounts(device);
  useEffect(() => {
    if (wantsCounts) setLedDialog((current) => (current.open ? current : { open: true, auto: true }));
  }, [wantsCounts, port]);

  // ---- Effects ----
  const [favorites, toggleFavorite] = useFavorites();
  const [pending, setPending] = useState<string | null>(null);
  const pendingRef = useRef<string | null>(null);
  const [opened, setOpened] = useState<string | null>(effectiveEffectId);
  const openedPort = useRef(port);
  useEffect(() => {
    if (openedPort.current !== port) {
      openedPort.current = port;
      setOpened(effectiveEffectId);
    }
  }, [port, effectiveEffectId]);
  const panelChoice = opened ?? effectiveEffectId;
  const [panelEffectId, setPanelEffectId] = useState<string | null>(panelChoice);
  useEffect(() => {
    if (pending === null) setPanelEffectId(panelChoice);
  }, [pending, panelChoice]);

  const clickMode = (effectId: string) => {
    // A dimmed card (another effect is being switched to) takes no clicks.
    if (pendingRef.current !== null && pendingRef.current !== effectId) return;
    setOpened(effectId);
    if (effectId === effectiveEffectId) return;
    if (pendingRef.current !== null) return;
    pendingRef.current = effectId;
    setPending(effectId);
    void runEffectSwitch(controlScope, effectId, {
      setEffect: (request) => api.setScopeEffect(request),
      refresh: refreshAfterChange,
      onFailure: (error) => logger.error("scope.effect.set_failed", { ...controlScope, effectId }, error),
    }).finally(() => {
      pendingRef.current = null;
      setPending(null);
    });
  };

  // ---- Brightness ----
  const brightnessState = controlState.node.brightness;
  const coreBrightness = brightnessState?.effective_value ?? 100;
  const [dragBrightness, setDragBrightness] = useState<number | null>(null);
  useEffect(() => setDragBrightness(null), [coreBrightness]);
  const brightnessSender = useLiveValueSender<number>(
    (brightness) => api.setScopeBrightness({ ...controlScope, brightness }),
    0,
    { onError: (error) => logger.error("scope.brightness.live_failed", { ...controlScope }, error) },
  );
  useEffect(() => () => brightnessSender.cancel(), [brightnessSender, controlKey, effectiveEffectId]);
  const brightness = dragBrightness ?? coreBrightness;
  // The final value goes through the sender too, so that it counts as the last one sent: a later
  // drag back to a value sent before the release is sent again.
  const commitBrightness = (value: number) => {
    const rounded = Math.round(value);
    brightnessSender
      .commit(rounded)
      .then(refreshAfterChange)
      .catch((error: unknown) => logger.error("scope.brightness.set_failed", { ...controlScope }, error))
      .finally(() => setDragBrightness(null));
  };

  // ---- Power and flips ----
  const togglePower = () => {
    api
      .setScopePower({ ...selectedScope, off: !selectedOff })
      .then(() => refreshOne(port))
      .catch((error: unknown) => logger.error("scope.power.toggle_failed", { ...selectedScope }, error));
  };
  const axes = flipAxes(device, selectedScope);
  const flip = (axis: "horizontal" | "vertical") => {
    api
      .flipScopeLayout({ ...selectedScope, axis })
      .then(() => refreshOne(port))
      .catch((error: unknown) => {
        logger.error("scope.layout.flip_failed", { ...selectedScope, axis }, error);
        toaster.create({ type: "error", title: t("sidebar.layoutFlipFailed"), description: t("sidebar.layoutFlipFailedDesc"), duration: 5000 });
      });
  };

  const name = deviceDisplayName(device);
  const serial = serialLine(device, locale);
  const editable = device.outputs.some((output) => output.capabilities?.editable);
  const modes = orderedModes(effects, favorites);

  return (
    <div className="device-page">
      <section className="device-hero">
        <Button className="device-back" onClick={onClearDevice} icon={<ArrowLeft size={14} />}>
          {t("nav.home")}
        </Button>
        <DevicePicture device={device} size={168} />
        <div className="device-hero-name">
          <h1 data-device-name="">{name}</h1>
          <Tooltip content={t("sidebar.renameDevice")}>
            <button type="button" className="icon-button" aria-label={t("sidebar.renameDevice")} onClick={() => setRenameOpen(true)}>
              <Pencil size={14} />
            </button>
          </Tooltip>
        </div>
        {serial ? <div className="device-serial">{serial}</div> : null}
        <div className="device-actions">
          <Button
            className={selectedOff ? "btn-danger" : undefined}
            data-action="power"
            data-off={selectedOff ? "true" : "false"}
            icon={<Power size={14} />}
            onClick={togglePower}
          >
            {selectedOff ? t("sidebar.turnOn") : t("sidebar.turnOff")}
          </Button>
          {editable ? (
            <Button data-action="edit-leds" icon={<Layers size={14} />} onClick={() => setLedDialog({ open: true, auto: false })}>
              {t("sidebar.editLeds")}
            </Button>
          ) : null}
        </div>
        {axes.horizontal || axes.vertical ? (
          <div className="device-actions">
            {axes.vertical ? (
              <Button data-action="flip-vertical" icon={<FlipVertical2 size={14} />} onClick={() => flip("vertical")}>
                {t("sidebar.flipVertical")}
              </Button>
            ) : null}
            {axes.horizontal ? (
              <Button data-action="flip-horizontal" icon={<FlipHorizontal2 size={14} />} onClick={() => flip("horizontal")}>
                {t("sidebar.flipHorizontal")}
              </Button>
            ) : null}
          </div>
        ) : null}
      </section>

      <section className="device-controls">
        <div className="device-card brightness-card">
          <Slider
            name="brightness"
            label={t("device.brightness")}
            valueText={t("device.brightnessValue", { value: Math.round(brightness) })}
            value={[brightness]}
            min={0}
            max={100}
            step={1}
            disabled={brightnessState?.is_following === true}
            onChange={([value]) => {
              if (value === undefined) return;
              setDragBrightness(value);
              brightnessSender.schedule(Math.round(value));
            }}
            onCommit={([value]) => value !== undefined && commitBrightness(value)}
          />
        </div>
        {inheriting ? <span className="inheriting-badge">{t("device.inheritingMode")}</span> : null}
        <h2 className="modes-heading">{t("device.modes")}</h2>
        <div className="mode-list" role="list">
          {modes.map((effect) => {
            const active = !inheriting && !selectedOff && effect.id === effectiveEffectId;
            const isPending = pending === effect.id;
            const dimmed = pending !== null && !isPending;
            const favorite = favorites.includes(effect.id);
            const effectName = localized(effect.name, locale);
            return (
              <div
                key={effect.id}
                role="listitem"
                className={`mode-card${active ? " active" : ""}${isPending ? " pending" : ""}${dimmed ? " dimmed" : ""}${favorite ? " favorite" : ""}`}
                data-effect-id={effect.id}
                onClick={() => clickMode(effect.id)}
              >
                <button
                  type="button"
                  className="mode-star"
                  aria-label={t(favorite ? "device.effectFavoriteRemove" : "device.effectFavoriteAdd", { name: effectName })}
                  onClick={(event) => {
                    event.stopPropagation();
                    toggleFavorite(effect.id);
                  }}
                >
                  <Star size={14} fill={favorite ? "currentColor" : "none"} />
                </button>
                <span className={`mode-icon${active || isPending ? " active" : ""}`}>
                  <NamedIcon name={effect.icon} size={22} warnWhenEmpty={false} />
                </span>
                <span className="mode-name">{effectName}</span>
              </div>
            );
          })}
        </div>
        <ModePanel
          key={controlKey}
          controlScope={controlScope}
          mode={controlState.node.mode}
          inheriting={inheriting}
          selectedOff={selectedOff}
          activeEffectId={effectiveEffectId}
          pendingEffectId={pending}
          panelEffectId={panelEffectId}
          effects={effects}
          refreshAfterChange={refreshAfterChange}
        />
      </section>

      <RenameDialog open={renameOpen} device={device} onClose={() => setRenameOpen(false)} />
      <LedCountDialog
        open={ledDialog.open}
        port={port}
        deviceName={name}
        outputId={selectedScope.outputId}
        onSaved={async (saved) => {
          await refreshOne(saved.port);
          onSelectScope(saved);
        }}
        onOpenChange={(open) => {
          if (!open) setLedDialog((current) => (current.open ? { open: false } : current));
        }}
        onCancelled={() => {
          setLedDialog({ open: false });
          if (ledAuto.current) onClearDevice();
        }}
      />
    </div>
  );
}
