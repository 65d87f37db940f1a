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
  const rereadScreen = useCallback(async (params: Scope) => {
    const run = screenRun.current;
    try {
      const state = await api.getScopeScreenState(params);
      if (screenRun.current === run) setScreen(state);
    } catch (error) {
      logger.error("scope.screenIndex.load_failed", { ...params }, error);
    }
  }, []);

  const rereadAudio = useCallback(async (params: Scope) => {
    const run = audioRun.current;
    try {
      const state = await api.getScopeAudioDeviceIndex(params);
      if (audioRun.current === run) setAudio(state);
    } catch (error) {
      logger.error("scope.audioDeviceIndex.load_failed", { ...params }, error);
    }
  }, []);

  const setScreenIndex = useCallback(
    async (screenIndex: number) => {
      const params = scope.current;
      try {
        await api.setScopeScreenIndex({ ...params, screenIndex });
      } catch (error) {
        logger.error("scope.screenIndex.set_failed", { ...params, screenIndex }, error);
        return;
      }
      await rereadScreen(params);
    },
    [rereadScreen],
  );

  const setScreenRegion = useCallback(
    async (region: ScreenRegion) => {
      const params = scope.current;
      try {
        await api.setScopeScreenRegion({ ...params, region });
      } catch (error) {
        logger.error("scope.screenRegion.set_failed", { ...params, region }, error);
        return;
      }
      await rereadScreen(params);
    },
    [rereadScreen],
  );

  const setAudioDeviceIndex = useCallback(
    async (audioDeviceIndex: number) => {
      const params = scope.current;
      try {
        await api.setScopeAudioDeviceIndex({ ...params, audioDeviceIndex });
      } catch (error) {
        logger.error("scope.audioDeviceIndex.set_failed", { ...params, audioDeviceIndex }, error);
        return;
      }
      await rereadAudio(params);
    },
    [rereadAudio],
  );

  return { screen, displays, audio, audioDevices, setScreenIndex, setScreenRegion, setAudioDeviceIndex };
}
