// The capture-source state of the panel's target scope: loaded when the running effect needs a
// screen or audio capture, cleared when it stops needing one, and read again after each change.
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
    Promise.all([api.getScopeScreenState(params), api.getDisplays()]).then(
      ([state, list]) => {
        if (screenRun.current !== run) return;
        setScreen(state);
        setDisplays(list);
      },
      (error: unknown) => {
        if (screenRun.current === run) logger.error("scope.screenIndex.load_failed", { ...params }, error);
      },
    );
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

  return { screen, displays, audio, audioDevices, setScreenIndex, setScreenRegion, setAudioDeviceIndex };
}
