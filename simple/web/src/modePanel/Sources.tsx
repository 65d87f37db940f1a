// The screen and audio sources of an effect at the control scope: the display and the capture
// region it samples, and the audio device it listens to. The display list is loaded beside the
// screen state but apart from it: when the core cannot list the displays, the screen state (and
// with it the capture region) still shows, with the reason.
import { loadDisplayList } from "@velkora/web-core/api/displayList";
import { DisplaysUnavailable } from "@velkora/web-core/controls/DisplaysUnavailable";
import { Crosshair, Mic, Speaker } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/api";
import { logger } from "../api/logger";
import type { AudioDeviceInfo, AudioDeviceStateDto, DisplayInfo, Scope, ScreenRegion, ScreenStateDto } from "../api/types";
import { Button } from "../components/Button";
import { Select } from "../components/Controls";
import { useI18n } from "../i18n";

export const DEFAULT_OUTPUT_INDEX = 4294967295;

export interface ScreenSourceState {
  state: ScreenStateDto;
  displays: DisplayInfo[];
  /** Why the displays cannot be listed (the core's error text); null when they were. */
  displaysError: string | null;
}

export interface AudioSourceState {
  state: AudioDeviceStateDto;
  devices: AudioDeviceInfo[];
}

export function useSourceStates(scope: Scope, ready: boolean, needsScreen: boolean, needsAudio: boolean) {
  const [screen, setScreen] = useState<ScreenSourceState | null>(null);
  const [audio, setAudio] = useState<AudioSourceState | null>(null);
  const generation = useRef(0);
  const scopeText = JSON.stringify(scope);

  useEffect(() => {
    generation.current += 1;
    setScreen(null);
    setAudio(null);
  }, [scopeText]);

  useEffect(() => {
    if (!ready || !needsScreen) return;
    let current = true;
    const failed = (error: unknown) => {
      if (current) logger.error("scope.screenIndex.load_failed", { port: scope.port }, error);
    };
    Promise.all([api.getScopeScreenState(scope), loadDisplayList(api.getDisplays, failed)]).then(([state, list]) => {
      if (current) setScreen({ state, displays: list.displays, displaysError: list.error });
    }, failed);
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, needsScreen, scopeText]);

  useEffect(() => {
    if (!ready || !needsAudio) return;
    let current = true;
    Promise.all([api.getScopeAudioDeviceIndex(scope), api.getAudioDevices()]).then(
      ([state, devices]) => {
        if (current) setAudio({ state, devices: Array.isArray(devices) ? devices : [] });
      },
      (error: unknown) => {
        if (current) logger.error("scope.audioDeviceIndex.load_failed", { port: scope.port }, error);
      },
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, needsAudio, scopeText]);

  const reloadScreen = useCallback(async () => {
    const mine = generation.current;
    const state = await api.getScopeScreenState(scope);
    if (mine === generation.current) setScreen((current) => (current ? { ...current, state } : current));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scopeText]);
  const reloadAudio = useCallback(async () => {
    const mine = generation.current;
    const state = await api.getScopeAudioDeviceIndex(scope);
    if (mine === generation.current) setAudio((current) => (current ? { ...current, state } : current));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scopeText]);

  return { screen, audio, reloadScreen, reloadAudio };
}

const REGION_KINDS = ["full", "top", "bottom", "left", "right", "custom"] as const;

interface Fields {
  x: number;
  y: number;
  w: number;
  h: number;
}

const customFields = (region: ScreenRegion | undefined): Fields | null =>
  region && region.kind === "custom" ? { x: region.x, y: region.y, w: region.width, h: region.height } : null;

/** A typed field value: a whole number, 0 for anything else or below 0. */
export function fieldNumber(text: string): number {
  const value = Math.floor(Number(text));
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function ScreenSource({ scope, state, reload }: { scope: Scope; state: ScreenSourceState; reload: () => Promise<void> }) {
  const { t } = useI18n();
  const { displays } = state;
  const screen = state.state;
  const effective = displays.find((display) => display.index === screen.effective_index);
  const shownIndex = effective ? effective.index : displays[0]?.index;
  const [fields, setFields] = useState<Fields>(() => customFields(screen.selected_region) ?? { x: 0, y: 0, w: 100, h: 100 });
  const regionText = JSON.stringify([screen.selected_region, screen.effective_region]);
  useEffect(() => {
    const next = customFields(screen.effective_region) ?? customFields(screen.selected_region);
    if (next) setFields(next);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [regionText]);

  const chooseScreen = (index: number) =>
    api
      .setScopeScreenIndex({ ...scope, screenIndex: index })
      .then(reload)
      .catch((error: unknown) => logger.error("scope.screenIndex.set_failed", { ...scope, index }, error));
  const sendRegion = (region: ScreenRegion) =>
    api
      .setScopeScreenRegion({ ...scope, region })
      .then(reload)
      .catch((error: unknown) => logger.error("scope.screenRegion.set_failed", { ...scope }, error));
  const customOf = (f: Fields): ScreenRegion => ({ kind: "custom", x: f.x, y: f.y, width: Math.max(1, f.w), height: Math.max(1, f.h) });
  const effectiveRegion = screen.effective_region;
  const size = effective ? `${effective.width}x${effective.height}` : t("common.unknown");

  const selectArea = async () => {
    try {
      const result = await api.selectScreenRegion({
        displayIndex: screen.effective_index,
        displayWidth: effective?.width ?? null,
        displayHeight: effective?.height ?? null,
      });
      if (!result || !(result.width > 0) || !(result.height > 0)) return;
      const next = { x: result.x, y: result.y, w: result.width, h: result.height };
      setFields(next);
      await sendRegion(customOf(next));
    } catch {
      // a picker that fails changes nothing
    }
  };

  return (
    <div className="source-block" data-source="screen">
      {state.displaysError !== null ? (
        <div className="control-select" data-control="screen-source">
          <span className="control-head">
            <span className="control-label">{t("device.screenSource")}</span>
          </span>
          <DisplaysUnavailable line={t("device.displaysUnavailable")} reason={state.displaysError} />
        </div>
      ) : (
        <Select
          name="screen-source"
          label={t("device.screenSource")}
          aside={size}
          value={shownIndex === undefined ? "" : String(shownIndex)}
          disabled={displays.length === 0}
          options={displays.map((display) => ({
            value: String(display.index),
            label: display.name,
            description: `${display.width}x${display.height}`,
          }))}
          onChange={(value) => void chooseScreen(Number(value))}
        />
      )}
      <Select
        name="screen-region"
        label={t("device.screenRegion")}
        aside={
          effectiveRegion?.kind === "custom"
            ? `${effectiveRegion.x},${effectiveRegion.y} ${effectiveRegion.width}x${effectiveRegion.height}`
            : undefined
        }
        value={effectiveRegion?.kind ?? "full"}
        options={REGION_KINDS.map((kind) => ({ value: kind, label: t(`device.screenRegion.${kind}`) }))}
        onChange={(kind) => void sendRegion(kind === "custom" ? customOf(fields) : ({ kind } as ScreenRegion))}
      />
      {effectiveRegion?.kind === "custom" ? (
        <div className="region-editor">
          <div className="region-select-row">
            <Button icon={<Crosshair size={14} />} onClick={() => void selectArea()}>
              {t("device.screenRegion.selectArea")}
            </Button>
            <span className="control-description">{size}</span>
          </div>
          <div className="region-fields">
            {(["x", "y", "w", "h"] as const).map((field) => (
              <label key={field} className="field">
                <span className="control-label">{field.toUpperCase()}</span>
                <input
                  type="number"
                  min={field === "x" || field === "y" ? 0 : 1}
                  value={fields[field]}
                  onChange={(event) => setFields((current) => ({ ...current, [field]: fieldNumber(event.target.value) }))}
                  onBlur={() => void sendRegion(customOf(fields))}
                />
              </label>
            ))}
          </div>
        </div>
      ) : null}
    </div>
  );
}

/** The audio devices in the order offered: the default output, the other outputs, then the inputs, each by name. */
export function orderedAudioDevices(devices: readonly AudioDeviceInfo[], locale: string): AudioDeviceInfo[] {
  const rank = (device: AudioDeviceInfo) =>
    device.kind === "Output" && device.index === DEFAULT_OUTPUT_INDEX ? 0 : device.kind === "Output" ? 1 : 2;
  return [...devices].sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name, locale));
}

export function AudioSource({ scope, state, reload }: { scope: Scope; state: AudioSourceState; reload: () => Promise<void> }) {
  const { t, locale } = useI18n();
  const devices = orderedAudioDevices(state.devices, locale);
  const effective = devices.find((device) => device.index === state.state.effective_index);
  const shown = effective ?? devices[0];
  const choose = (index: number) =>
    api
      .setScopeAudioDeviceIndex({ ...scope, audioDeviceIndex: index })
      .then(reload)
      .catch((error: unknown) => logger.error("scope.audioDeviceIndex.set_failed", { ...scope, index }, error));
  const kindText = effective
    ? t(effective.kind === "Output" ? "device.audioKind.output" : "device.audioKind.input")
    : t("common.unknown");
  return (
    <div className="source-block" data-source="audio">
      <Select
        name="audio-source"
        label={
          <span style={{ display: "inline-flex", alignItems: "center", gap: 6 }}>
            {shown?.kind === "Input" ? <Mic size={14} /> : <Speaker size={14} />}
            {t("device.audioSource")}
          </span>
        }
        aside={kindText}
        value={shown ? String(shown.index) : ""}
        disabled={devices.length === 0}
        options={devices.map((device) =>
          device.kind === "Output" && device.index === DEFAULT_OUTPUT_INDEX
            ? { value: String(device.index), label: t("device.audioDefaultOutput"), description: t("device.audioDefaultOutputDesc") }
            : { value: String(device.index), label: device.name, description: device.description || t("common.unknown") },
        )}
        onChange={(value) => void choose(Number(value))}
      />
    </div>
  );
}
