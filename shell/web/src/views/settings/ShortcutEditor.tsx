import { Input } from "@chakra-ui/react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { api, logger, useI18n, type ShortcutAction } from "../../api";
import { useLiveValueSender } from "@velkora/web-core/live";
import { usePlatform } from "@velkora/web-core/platform";
import {
  actionDescriptionKey,
  actionLabelKey,
  conflictingActions,
  displayAccelerator,
  fieldWidth,
  normalizeShortcutConfig,
  recordStep,
  sameShortcutConfig,
  toShortcutDto,
  withBinding,
  type NormalShortcutConfig,
} from "./shortcutRules";

type EditorError = { kind: "load" | "save"; message: string } | null;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

const neverEqual = () => false;

/**
 * The Global Shortcuts card's body: one row per lighting action whose field records a key
 * combination. Every accepted change is saved at once; conflicting bindings are shown but not sent.
 */
export function ShortcutEditor() {
  const { t } = useI18n();
  const platform = usePlatform();
  const [config, setConfig] = useState<NormalShortcutConfig | null>(null);
  const [recording, setRecording] = useState<ShortcutAction | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<EditorError>(null);
  const latest = useRef<NormalShortcutConfig | null>(null);
  const confirmed = useRef<NormalShortcutConfig | null>(null);
  const alive = useRef(true);

  const show = useCallback((next: NormalShortcutConfig) => {
    latest.current = next;
    setConfig(next);
  }, []);

  const save = useCallback(
    async (sent: NormalShortcutConfig) => {
      setError(null);
      try {
        const answer = normalizeShortcutConfig(await api.setShortcutsConfig(toShortcutDto(sent)));
        if (!alive.current) return;
        confirmed.current = answer;
        if (sameShortcutConfig(latest.current, sent)) show(answer);
      } catch (failure) {
        logger.error("settings.shortcuts.save_failed", undefined, failure);
        if (!alive.current) return;
        setError({ kind: "save", message: messageOf(failure) });
        if (sameShortcutConfig(latest.current, sent) && confirmed.current) show(confirmed.current);
      }
    },
    [show],
  );
  const saver = useLiveValueSender(save, 0, { areEqual: neverEqual });

  useEffect(() => {
    alive.current = true;
    api.getShortcutsConfig().then(
      (answer) => {
        if (!alive.current) return;
        const loaded = normalizeShortcutConfig(answer);
        confirmed.current = loaded;
        show(loaded);
        setError(null);
        setLoading(false);
      },
      (failure: unknown) => {
        logger.error("settings.shortcuts.load_failed", undefined, failure);
        if (!alive.current) return;
        setError({ kind: "load", message: messageOf(failure) });
        setLoading(false);
      },
    );
    return () => {
      alive.current = false;
    };
  }, [show]);

  const change = (action: ShortcutAction, accelerator: string | null) => {
    const current = latest.current;
    if (!current) return;
    const next = withBinding(current, action, accelerator);
    if (sameShortcutConfig(next, current)) return;
    show(next);
    setError(null);
    if (conflictingActions(next).size === 0) saver.schedule(next);
  };

  const onKeyDown = (action: ShortcutAction) => (event: KeyboardEvent<HTMLInputElement>) => {
    const step = recordStep(event.nativeEvent);
    if (step.kind === "pass") return;
    event.preventDefault();
    event.stopPropagation();
    const field = event.currentTarget;
    if (step.kind === "clear") change(action, null);
    else if (step.kind === "record") change(action, step.accelerator);
    else if (step.kind === "keep") return;
    setRecording(null);
    field.blur();
  };

  const helper = (
    <div className="shortcut-helper">
      <span className="shortcut-helper-record">{t("settings.shortcuts.helper.record")}</span>
      <span className="shortcut-helper-hints">
        <span className="shortcut-hint">
          <kbd className="shortcut-keycap">Del</kbd>
          {t("settings.shortcuts.helper.clear")}
        </span>
        <span className="shortcut-hint">
          <kbd className="shortcut-keycap">Esc</kbd>
          {t("settings.shortcuts.helper.cancel")}
        </span>
      </span>
    </div>
  );

  let body;
  if (loading) body = <div className="shortcut-loading">{t("settings.shortcuts.loading")}</div>;
  else if (config === null)
    body = (
      <p className="shortcut-error" role="alert">
        {t("settings.shortcuts.loadFailed", { message: error?.message ?? "" })}
      </p>
    );
  else {
    const conflicts = conflictingActions(config);
    body = (
      <>
        <ul className="shortcut-list">
          {config.bindings.map((binding) => {
            const isRecording = recording === binding.action;
            const inConflict = conflicts.has(binding.action);
            const shown = isRecording ? "" : displayAccelerator(binding.accelerator, platform);
            const placeholder = isRecording ? t("settings.shortcuts.recording") : t("settings.shortcuts.unassigned");
            return (
              <li
                key={binding.action}
                className="shortcut-row"
                data-action={binding.action}
                data-recording={isRecording || undefined}
                data-conflict={inConflict || undefined}
              >
                <div className="shortcut-text">
                  <span className="shortcut-title">{t(actionLabelKey(binding.action))}</span>
                  <span className="shortcut-description">{t(actionDescriptionKey(binding.action))}</span>
                </div>
                <div className="shortcut-field-column">
                  <Input
                    readOnly
                    size="sm"
                    variant="subtle"
                    className="shortcut-field"
                    style={{ width: fieldWidth(shown === "" ? placeholder : shown) }}
                    value={shown}
                    placeholder={placeholder}
                    aria-label={t(actionLabelKey(binding.action))}
                    aria-invalid={inConflict || undefined}
                    data-accelerator={binding.accelerator ?? ""}
                    onFocus={() => setRecording(binding.action)}
                    onBlur={() => setRecording((current) => (current === binding.action ? null : current))}
                    onKeyDown={onKeyDown(binding.action)}
                  />
                  {inConflict ? <span className="shortcut-conflict">{t("settings.shortcuts.duplicate")}</span> : null}
                </div>
              </li>
            );
          })}
        </ul>
        {error?.kind === "save" ? (
          <p className="shortcut-error" role="alert">
            {t("settings.shortcuts.saveFailed", { message: error.message })}
          </p>
        ) : null}
      </>
    );
  }

  return (
    <section className="shortcut-editor" data-testid="shortcut-editor">
      {helper}
      {body}
    </section>
  );
}
