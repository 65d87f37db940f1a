// The mode settings panel under the mode list: one effect's header and, while it is the active
// effect, its screen and audio sources and one control per visible parameter. Every change goes
// to the core at the control scope: while the user drags through a latest-value sender, when the
// user lets go as a commit followed by a refresh.
import { useLiveValueSender } from "@velkora/web-core/live";
import { RotateCcw } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../api/api";
import { logger } from "../api/logger";
import type { EffectDto, EffectStateDto, Scope } from "../api/types";
import { Button } from "../components/Button";
import { NamedIcon } from "@velkora/web-core/controls/NamedIcon";
import { localized } from "../devices/rules";
import { toaster } from "../frame/toaster";
import { useI18n } from "../i18n";
import { ParamControl } from "./ParamControls";
import {
  cacheKey,
  fillFromParams,
  mergeCache,
  paramSections,
  paramValue,
  revertCommit,
  sameParamValue,
  withDefaults,
  type ParamCache,
  type ParamValue,
} from "./params";
import { AudioSource, ScreenSource, useSourceStates } from "./Sources";

export const PANEL_READY_MS = 380;

export interface ModePanelProps {
  controlScope: Scope;
  mode: EffectStateDto | undefined;
  inheriting: boolean;
  selectedOff: boolean;
  activeEffectId: string | null;
  pendingEffectId: string | null;
  panelEffectId: string | null;
  effects: readonly EffectDto[];
  refreshAfterChange: () => Promise<void>;
}

interface Scheduled {
  key: string;
  value: unknown;
}

export function ModePanel(props: ModePanelProps) {
  const { controlScope, mode, inheriting, selectedOff, activeEffectId, pendingEffectId, panelEffectId, effects, refreshAfterChange } = props;
  const { t, locale } = useI18n();
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setReady(true), PANEL_READY_MS);
    return () => clearTimeout(timer);
  }, []);

  // ---- The value cache (the panel is made afresh for every control scope) ----
  const [cache, setCache] = useState<ParamCache>(() => fillFromParams(mode?.effective_effect_id, mode?.effective_params));
  const paramsText = JSON.stringify(mode?.effective_params ?? null);
  const firstFill = useRef(true);
  useEffect(() => {
    if (firstFill.current) {
      firstFill.current = false;
      return;
    }
    const fill = fillFromParams(mode?.effective_effect_id, mode?.effective_params);
    if (fill.size > 0) setCache((current) => mergeCache(current, fill));
    // The fill follows the core's values, compared by their text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mode?.effective_effect_id, paramsText]);
  const activeEffect = effects.find((effect) => effect.id === activeEffectId);
  const activeEntry = JSON.stringify(activeEffect ?? null);
  useEffect(() => {
    setCache((current) => withDefaults(current, activeEffect));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeEntry]);

  // ---- Sending ----
  const sender = useLiveValueSender<Scheduled>(
    ({ key, value }) => api.updateScopeEffectParams({ ...controlScope, params: { [key]: value } }),
    0,
    {
      areEqual: sameParamValue,
      onError: (error) => logger.error("scope.effectParams.live_failed", { ...controlScope }, error),
    },
  );
  useEffect(() => () => sender.cancel(), [sender, activeEffectId]);

  const live = (key: string, value: unknown) => sender.schedule({ key, value });
  const commit = (effectId: string, key: string, value: ParamValue) => {
    const entry = cacheKey(effectId, key);
    const had = cache.has(entry);
    const previous = cache.get(entry);
    setCache((current) => new Map(current).set(entry, value));
    sender.cancel();
    api
      .updateScopeEffectParams({ ...controlScope, params: { [key]: value } })
      .then(refreshAfterChange)
      .catch((error: unknown) => {
        logger.error("scope.effectParams.update_failed", { ...controlScope, key }, error);
        // The control goes back to what the core holds.
        setCache((current) => revertCommit(current, entry, value, { had, value: previous }));
      });
  };

  const [resetting, setResetting] = useState(false);
  const reset = () => {
    if (!activeEffect || activeEffect.params.length === 0 || resetting) return;
    sender.cancel();
    setResetting(true);
    api
      .resetScopeEffectParams(controlScope)
      .then(refreshAfterChange)
      .catch((error: unknown) => {
        logger.error("scope.effectParams.reset_failed", { ...controlScope }, error);
        toaster.create({
          type: "error",
          title: t("device.resetModeParamsFailed"),
          description: t("device.resetModeParamsFailedDesc"),
          duration: 5000,
        });
      })
      .finally(() => setResetting(false));
  };

  // ---- Sources ----
  const panelEffect = panelEffectId ? effects.find((effect) => effect.id === panelEffectId) : undefined;
  const active = !!panelEffect && !inheriting && !selectedOff && panelEffect.id === activeEffectId;
  const permissions = active ? (panelEffect?.permissions ?? []) : [];
  const needsScreen = permissions.includes("screen:capture");
  const needsAudio = permissions.includes("audio:capture");
  const sources = useSourceStates(controlScope, ready, needsScreen, needsAudio);

  // ---- Content, kept as it was while an effect switch is pending ----
  const content = useMemo<ReactNode>(() => {
    if (!panelEffect) return null;
    const sections = paramSections(panelEffect, cache);
    const disabledAll = pendingEffectId !== null;
    const sourcesShown = (!needsScreen || sources.screen !== null) && (!needsAudio || sources.audio !== null);
    return (
      <div className="mode-panel" key={panelEffect.id} data-panel-effect={panelEffect.id} data-active={active ? "true" : "false"}>
        <header className="mode-panel-header">
          <span className={`mode-icon${active ? " active" : ""}`}>
            <NamedIcon name={panelEffect.icon} size={22} warnWhenEmpty={false} />
          </span>
          <div className="mode-panel-title">
            <strong>{localized(panelEffect.name, locale)}</strong>
            {panelEffect.description ? <span>{localized(panelEffect.description, locale)}</span> : null}
          </div>
          {active && sections.length > 0 ? (
            <Button onClick={reset} loading={resetting} icon={<RotateCcw size={14} />} data-action="reset-params">
              {t("device.resetModeParams")}
            </Button>
          ) : null}
        </header>
        {active ? (
          <div className="mode-panel-body">
            {sourcesShown && needsScreen && sources.screen ? (
              <ScreenSource scope={controlScope} state={sources.screen} reload={sources.reloadScreen} />
            ) : null}
            {sourcesShown && needsAudio && sources.audio ? (
              <AudioSource scope={controlScope} state={sources.audio} reload={sources.reloadAudio} />
            ) : null}
            {sections.length === 0 ? <p className="control-description">{t("device.noParams")}</p> : null}
            {sections.map((section, index) => (
              <section className="param-section" key={index}>
                {section.title ? <h3>{localized(section.title, locale)}</h3> : null}
                {section.params.map(({ param, disabled }) => (
                  <ParamControl
                    key={param.key}
                    param={param}
                    value={paramValue(cache, panelEffect.id, param)}
                    disabled={disabled || disabledAll}
                    onChange={(value) => live(param.key, value)}
                    onCommit={(value) => commit(panelEffect.id, param.key, value)}
                  />
                ))}
              </section>
            ))}
          </div>
        ) : null}
      </div>
    );
    // The controls' callbacks read the current scope through the sender and `commit`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [panelEffect, cache, active, pendingEffectId, needsScreen, needsAudio, sources, resetting, locale, t, controlScope]);
  const shown = useRef<ReactNode>(null);
  if (pendingEffectId === null || shown.current === null) shown.current = content;
  const visible = ready && !!panelEffectId;
  const leaving = useLeavingPanel(visible && pendingEffectId === null ? (panelEffect?.id ?? null) : undefined, content);

  if (!visible) return null;
  // While a switch is pending the panel shows what it showed before, and takes no input: neither
  // the pointer nor the keyboard reaches it.
  return (
    <div className="mode-panel-stage">
      {leaving.map((panel) => (
        <div
          key={panel.id}
          className="mode-panel-leaving"
          inert
          aria-hidden="true"
          data-leaving-effect={panel.effectId}
          onAnimationEnd={(event) => {
            if (LEAVE_ANIMATIONS.has(event.animationName)) panel.done();
          }}
        >
          {panel.node}
        </div>
      ))}
      {pendingEffectId === null ? content : <div className="panel-frozen" inert>{shown.current}</div>}
    </div>
  );
}

/** The keyframes that end a leaving panel's motion: the drop, or the plain fade with reduced motion. */
const LEAVE_ANIMATIONS = new Set(["velkora-panel-drop", "velkora-panel-fade-out"]);
/** The longest leave (0.42 s) and a little more: a panel whose motion never ran goes then. */
export const PANEL_LEAVE_MS = 500;

interface LeavingPanel {
  id: number;
  effectId: string;
  node: ReactNode;
  done: () => void;
}

let leavingCounter = 0;

/**
 * The panels on their way out: when the panel shown for one effect gives way to another effect's
 * (or to none, the effect being gone from the catalogue), the old one drops and fades over the
 * new one while that one comes in. `effectId` is undefined while nothing may change (a switch is
 * pending, or the panel is not shown).
 */
function useLeavingPanel(effectId: string | null | undefined, content: ReactNode): LeavingPanel[] {
  const [leaving, setLeaving] = useState<LeavingPanel[]>([]);
  const last = useRef<{ effectId: string | null; node: ReactNode }>({ effectId: null, node: null });
  useLayoutEffect(() => {
    if (effectId === undefined) return;
    const before = last.current;
    last.current = { effectId, node: content };
    if (before.effectId === null || before.effectId === effectId) return;
    const id = ++leavingCounter;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const done = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      setLeaving((list) => list.filter((panel) => panel.id !== id));
    };
    timer = setTimeout(done, PANEL_LEAVE_MS);
    setLeaving((list) => [...list, { id, effectId: before.effectId as string, node: before.node, done }]);
  }, [effectId, content]);
  return leaving;
}
