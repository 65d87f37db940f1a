// The capture-source state of the panel's target scope: loaded when the running effect needs a
// screen or audio capture, cleared when it stops needing one, and read again after each change.
// The display list is loaded beside the screen state but apart from it: when the core cannot list
// the displays, the screen state (and with it the capture region) still shows, with the reason.
import { loadDisplayList } from "@velkora/web-core/api/displayList";
import { useCallback, useEffect, useRef, useState } from "react";
import {
  api,
  logger,
  scopeParams,
  type AudioDeviceInfo,
  type AudioDeviceStateDto,
  type DisplayInfo,
  type Scope,
  type ScreenRegion,
  type ScreenStateDto,
} from "../../../api";

export interface SourceStates {
  screen: ScreenStateDto | null;
  displays: DisplayInfo[];
  /** Why the displays cannot be listed (the core's error text); null when they were. */
  displaysError: string | null;
  audio: AudioDeviceStateDto | null;
  audioDevices: AudioDeviceInfo[];
  setScreenIndex(index: number): Promise<void>;
  setScreenRegion(region: ScreenRegion): Promise<void>;
  setAudioDeviceIndex(index: number): Promise<void>;
}

/** Reads a state again and takes it unless newer inputs came meanwhile; a failure is a failed read. */
async function readBack<T>(
  run: { current: number },
  read: () => Promise<T>,
  take: (state: T) => void,
  failure: string,
  params: Scope,
): Promise<void> {
  const started = run.current;
  try {
    const state = await read();
    if (run.current === started) take(state);
  } catch (error) {
    logger.error(failure, { ...params }, error);
  }
}

/** Sends a change, then reads the state back; a refused change is logged and not read back. */
async function changeThenReread(
  params: Scope,
  send: (params: Scope) => Promise<void>,
  failure: string,
  fields: Record<string, unknown>,
  reread: (params: Scope) => Promise<void>,
): Promise<void> {
  try {
    await send(params);
  } catch (error) {
    logger.error(failure, { ...params, ...fields }, error);
    return;
  }
  await reread(params);
}

export function useSourceStates(target: Scope, needsScreen: boolean, needsAudio: boolean): SourceStates {
  const [screen, setScreen] = useState<ScreenStateDto | null>(null);
  const [displays, setDisplays] = useState<DisplayInfo[]>([]);
  const [displaysError, setDisplaysError] = useState<string | null>(null);
  const [audio, setAudio] = useState<AudioDeviceStateDto | null>(null);
  const [audioDevices, setAudioDevices] = useState<AudioDeviceInfo[]>([]);
  const { port, outputId, segmentId } = target;
  const scopeKey = `${port}|${outputId ?? ""}|${segmentId ?? ""}`;
  // The inputs of the newest load; an answer for older inputs, or after the panel went, is dropped.
  const screenRun = useRef(0);
  const audioRun = useRef(0);
  const scope = useRef<Scope>(target);
  scope.current = scopeParams({ port, ...(outputId === undefined ? {} : { outputId }), ...(segmentId === undefined ? {} : { segmentId }) });

  useEffect(() => {
    const run = ++screenRun.current;
    if (!needsScreen) {
      setScreen(null);
      return;
    }
    const params = scope.current;
    const failed = (error: unknown) => {
      if (screenRun.current === run) logger.error("scope.screenIndex.load_failed", { ...params }, error);
    };
    Promise.all([api.getScopeScreenState(params), loadDisplayList(api.getDisplays, failed)]).then(([state, list]) => {
      if (screenRun.current !== run) return;
      setScreen(state);
      setDisplays(list.displays);
      setDisplaysError(list.error);
    }, failed);
    return () => {
      if (screenRun.current === run) screenRun.current += 1;
    };
  }, [needsScreen, scopeKey]);

  useEffect(() => {
    const run = ++audioRun.current;
    if (!needsAudio) {
      setAudio(null);
      return;
    }
    const params = scope.current;
    Promise.all([api.getScopeAudioDeviceIndex(params), api.getAudioDevices()]).then(
      ([state, list]) => {
        if (audioRun.current !== run) return;
        setAudio(state);
        setAudioDevices(list);
      },
      (error: unknown) => {
        if (audioRun.current === run) logger.error("scope.audioDeviceIndex.load_failed", { ...params }, error);
      },
    );
    return () => {
      if (audioRun.current === run) audioRun.current += 1;
    };
  }, [needsAudio, scopeKey]);

  // The state is read again after a change; a failed read is logged as one, not as a failed change.
  const rereadScreen = useCallback(
    (params: Scope) => readBack(screenRun, () => api.getScopeScreenState(params), setScreen, "scope.screenIndex.load_failed", params),
    [],
  );
  const rereadAudio = useCallback(
    (params: Scope) =>
      readBack(audioRun, () => api.getScopeAudioDeviceIndex(params), setAudio, "scope.audioDeviceIndex.load_failed", params),
    [],
  );

  const setScreenIndex = useCallback(
    (screenIndex: number) =>
      changeThenReread(scope.current, (params) => api.setScopeScreenIndex({ ...params, screenIndex }), "scope.screenIndex.set_failed", { screenIndex }, rereadScreen),
    [rereadScreen],
  );
  const setScreenRegion = useCallback(
    (region: ScreenRegion) =>
      changeThenReread(scope.current, (params) => api.setScopeScreenRegion({ ...params, region }), "scope.screenRegion.set_failed", { region }, rereadScreen),
    [rereadScreen],
  );
  const setAudioDeviceIndex = useCallback(
    (audioDeviceIndex: number) =>
      changeThenReread(
        scope.current,
        (params) => api.setScopeAudioDeviceIndex({ ...params, audioDeviceIndex }),
        "scope.audioDeviceIndex.set_failed",
        { audioDeviceIndex },
        rereadAudio,
      ),
    [rereadAudio],
  );

  return { screen, displays, displaysError, audio, audioDevices, setScreenIndex, setScreenRegion, setAudioDeviceIndex };
}
