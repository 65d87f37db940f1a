// The settings page: preferences (language, launch at login, close behaviour), screen sync
// (capture method, pixel budget, sampling rate), global shortcuts, about (system, folders,
// update check) and the support contacts.
import { HoverCard, Portal, QrCode } from "@chakra-ui/react";
import { useLiveValueSender } from "@velkora/web-core/live";
import { contactLinks } from "@velkora/web-core/api/contactLinks";
import { CAPTURE_METHODS } from "@velkora/web-core/settings/captureMethods";
import { ArrowLeft, ArrowUpRight, FolderOpen, Mail, MessageCircle, MessagesSquare } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { api } from "../api/api";
import { appConfigStore } from "../api/appConfigStore";
import { logger } from "../api/logger";
import { useAppConfigSetting } from "../api/settingBinding";
import type { CaptureMethod, ShortcutConfigDto, SystemInfo, WindowCloseBehavior } from "../api/types";
import { Button } from "../components/Button";
import { Select, Slider, Switch } from "../components/Controls";
import { LOCALE_DISPLAY_NAMES } from "@velkora/web-core/messages/locales";
import { usePlatform, type PlatformContextValue } from "@velkora/web-core/platform";
import { useI18n } from "../i18n";
import {
  QUALITY_PRESETS,
  SHORTCUT_ACTIONS,
  displayAccelerator,
  normalizeShortcuts,
  presetIndexOf,
  qualityHue,
  recordKeyPress,
  sameFolder,
  sameShortcuts,
  shortcutConflicts,
  shortcutFieldWidth,
  withAccelerator,
  type DisplayPlatform,
  type ShortcutActionName,
  type ShortcutConfig,
} from "./rules";

export interface SettingsPageProps {
  appVersion: string;
  /** False when the build names no update-check service. */
  updatesConfigured: boolean;
  checking: boolean;
  updateVersion: string | null;
  onCheckForUpdate: () => void;
  onBack: () => void;
  /** The framework version, in the shell. */
  frameworkVersion?: () => Promise<string>;
}

function SettingsCard({ title, children, name }: { title: string; children: ReactNode; name: string }) {
  return (
    <section className="settings-card device-card" data-settings-card={name}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

export function SettingsPage(props: SettingsPageProps) {
  const { t } = useI18n();
  return (
    <div className="settings-page">
      <header className="settings-header">
        <Button className="settings-back" icon={<ArrowLeft size={14} />} onClick={props.onBack}>
          {t("nav.home")}
        </Button>
        <h1>{t("settings.title")}</h1>
        <p>{t("settings.subtitle")}</p>
      </header>
      <div className="settings-columns">
        <PreferencesCard />
        <ScreenSyncCard />
        <ShortcutsCard />
        <AboutCard {...props} />
        <ContactCard />
      </div>
    </div>
  );
}

function PreferencesCard() {
  const { t, locale, setLocale, supportedLocales } = useI18n();
  const [launch, setLaunch] = useAppConfigSetting("launchOnStartup", appConfigStore.setLaunchOnStartup, false);
  const [behavior, setBehavior] = useAppConfigSetting("windowCloseBehavior", appConfigStore.setWindowCloseBehavior, "ask");
  const behaviors: { value: WindowCloseBehavior; label: string; description: string }[] = [
    { value: "ask", label: t("settings.windowCloseBehavior.option.ask"), description: t("settings.windowCloseBehavior.option.askDescription") },
    {
      value: "close_to_tray",
      label: t("settings.windowCloseBehavior.option.closeToTray"),
      description: t("settings.windowCloseBehavior.option.closeToTrayDescription"),
    },
    { value: "exit_app", label: t("settings.windowCloseBehavior.option.exitApp"), description: t("settings.windowCloseBehavior.option.exitAppDescription") },
  ];
  return (
    <SettingsCard title={t("settings.softwareConfiguration")} name="preferences">
      <Select
        name="language"
        label={t("settings.language")}
        aside={locale}
        value={locale}
        options={supportedLocales.map((code) => ({ value: code, label: LOCALE_DISPLAY_NAMES[code] ?? code }))}
        onChange={setLocale}
      />
      <Switch
        name="launch-on-startup"
        label={t("settings.launchOnStartup")}
        description={t("settings.launchOnStartupDescription")}
        checked={launch}
        onChange={setLaunch}
      />
      <Select
        name="window-close-behavior"
        label={t("settings.windowCloseBehavior")}
        aside={t("settings.optionsCount", { count: 3 })}
        value={behavior}
        options={behaviors}
        onChange={(value) => setBehavior(value as WindowCloseBehavior)}
      />
    </SettingsCard>
  );
}

function ScreenSyncCard() {
  const platform = usePlatform();
  const { t, locale } = useI18n();
  const [loading, setLoading] = useState(true);
  const [presetIndex, setPresetIndex] = useState(() => presetIndexOf(2304));
  const [fps, setFps] = useState(30);
  const [method, setMethod] = useState<CaptureMethod>("dxgi");
  const lastBudget = useRef<number | null>(null);
  const lastFps = useRef<number | null>(null);
  const budgetSender = useLiveValueSender<number>((pixels) => api.setCaptureMaxPixels(pixels), 0, {
    onError: (error) => logger.error("settings.captureMaxPixels.live_failed", {}, error),
  });
  const fpsSender = useLiveValueSender<number>((value) => api.setCaptureFps(value), 0, {
    onError: (error) => logger.error("settings.captureFps.live_failed", {}, error),
  });

  useEffect(() => {
    let live = true;
    Promise.all([api.getCaptureMaxPixels(), api.getCaptureFps(), api.getCaptureMethod()]).then(
      ([pixels, rate, chosen]) => {
        if (!live) return;
        const index = presetIndexOf(pixels);
        setPresetIndex(index);
        setFps(rate);
        setMethod(chosen);
        lastBudget.current = QUALITY_PRESETS[index]?.pixels ?? null;
        lastFps.current = rate;
        setLoading(false);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const preset = QUALITY_PRESETS[presetIndex] ?? QUALITY_PRESETS[1];
  const presetLabel = preset?.id === "original" ? t("settings.quality.preset.original.label") : (preset?.id ?? "");
  const valueText =
    preset?.id === "original"
      ? `${presetLabel} (${t("settings.noLimit")})`
      : `${presetLabel} · ${new Intl.NumberFormat(locale).format(preset?.pixels ?? 0)} ${t("settings.px")}`;

  const handBudget = (index: number, force: boolean) => {
    const pixels = QUALITY_PRESETS[index]?.pixels;
    if (pixels === undefined) return;
    if (!force && pixels === lastBudget.current) return;
    lastBudget.current = pixels;
    budgetSender.schedule(pixels, { force });
  };
  const handFps = (value: number, force: boolean) => {
    const rounded = Math.round(value);
    if (!force && rounded === lastFps.current) return;
    lastFps.current = rounded;
    fpsSender.schedule(rounded, { force });
  };

  return (
    <SettingsCard title={t("settings.screenCaptureQuality")} name="screen-sync">
      {platform.isWindows || platform.isLinux ? (
        <Select
          name="capture-method"
          label={t("settings.captureMethod")}
          aside={t("settings.optionsCount", { count: CAPTURE_METHODS.length })}
          value={method}
          disabled={loading}
          options={CAPTURE_METHODS.map((entry) => ({
            value: entry.value,
            label: t(entry.nameKey),
            description: t(entry.descriptionKey),
          }))}
          onChange={(value) => {
            const requested = value as CaptureMethod;
            budgetSender.cancel();
            fpsSender.cancel();
            setMethod(requested);
            api.setCaptureMethod(requested).catch((error: unknown) => logger.error("settings.captureMethod.update_failed", { requested }, error));
          }}
        />
      ) : null}
      <Slider
        name="quality"
        label={t("settings.qualityLevel")}
        valueText={valueText}
        valueColor={qualityHue(presetIndex)}
        value={[presetIndex]}
        min={0}
        max={10}
        step={1}
        disabled={loading}
        onChange={([value]) => {
          if (value === undefined) return;
          setPresetIndex(value);
          handBudget(value, false);
        }}
        onCommit={([value]) => value !== undefined && handBudget(value, true)}
      />
      <Slider
        name="fps"
        label={t("settings.samplingFrameRate")}
        valueText={t("settings.fpsValue", { fps: Math.round(fps) })}
        value={[fps]}
        min={1}
        max={60}
        step={1}
        disabled={loading}
        onChange={([value]) => {
          if (value === undefined) return;
          setFps(value);
          handFps(value, false);
        }}
        onCommit={([value]) => value !== undefined && handFps(value, true)}
      />
    </SettingsCard>
  );
}

const displayPlatform = (platform: PlatformContextValue): DisplayPlatform =>
  platform.isMacOS ? "macos" : platform.isWindows ? "windows" : "other";

function ShortcutsCard() {
  const platform = usePlatform();
  const { t } = useI18n();
  const [current, setCurrent] = useState<ShortcutConfig | null>(null);
  const currentRef = useRef<ShortcutConfig | null>(null);
  const saved = useRef<ShortcutConfig | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [recording, setRecording] = useState<ShortcutActionName | null>(null);
  const show = (config: ShortcutConfig) => {
    currentRef.current = config;
    setCurrent(config);
  };
  const sender = useLiveValueSender<ShortcutConfig>(
    async (config) => {
      setError(null);
      try {
        const answer = normalizeShortcuts(await api.setShortcutsConfig(config as ShortcutConfigDto));
        saved.current = answer;
        if (currentRef.current && sameShortcuts(currentRef.current, config)) show(answer);
      } catch (failure) {
        logger.error("settings.shortcuts.save_failed", {}, failure);
        setError(t("settings.shortcuts.saveFailed", { message: messageOf(failure) }));
        if (currentRef.current && sameShortcuts(currentRef.current, config) && saved.current) show(saved.current);
        throw failure;
      }
    },
    0,
    { areEqual: sameShortcuts },
  );

  useEffect(() => {
    let live = true;
    api.getShortcutsConfig().then(
      (config) => {
        if (!live) return;
        const normal = normalizeShortcuts(config);
        saved.current = normal;
        show(normal);
      },
      (failure: unknown) => {
        if (!live) return;
        logger.error("settings.shortcuts.load_failed", {}, failure);
        setLoadError(t("settings.shortcuts.loadFailed", { message: messageOf(failure) }));
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = (action: ShortcutActionName, accelerator: string | null) => {
    const base = currentRef.current;
    if (!base) return;
    const next = withAccelerator(base, action, accelerator);
    if (sameShortcuts(next, base)) return;
    show(next);
    setError(null);
    if (shortcutConflicts(next).size === 0) sender.schedule(next);
  };

  const conflicts = current ? shortcutConflicts(current) : new Set<ShortcutActionName>();
  return (
    <SettingsCard title={t("settings.shortcuts.title")} name="shortcuts">
      <div className="shortcut-helper">
        <span>{t("settings.shortcuts.helper.record")}</span>
        <span>
          <kbd>{t("settings.shortcuts.key.delete")}</kbd> {t("settings.shortcuts.helper.clear")}
        </span>
        <span>
          <kbd>{t("settings.shortcuts.key.escape")}</kbd> {t("settings.shortcuts.helper.cancel")}
        </span>
      </div>
      {loadError ? (
        <p className="settings-error">{loadError}</p>
      ) : !current ? (
        <p className="control-description">{t("settings.shortcuts.loading")}</p>
      ) : (
        <>
          {SHORTCUT_ACTIONS.map((action) => {
            const accelerator = current.bindings.find((row) => row.action === action)?.accelerator ?? null;
            const text = recording === action ? t("settings.shortcuts.recording") : accelerator ? displayAccelerator(accelerator, displayPlatform(platform)) : "";
            const conflict = conflicts.has(action);
            return (
              <div className={`shortcut-row${conflict ? " conflict" : ""}`} key={action} data-shortcut={action}>
                <div className="shortcut-text">
                  <span className="control-label">{t(`settings.shortcuts.action.${action}.label`)}</span>
                  <span className="control-description">{t(`settings.shortcuts.action.${action}.description`)}</span>
                  {conflict ? <span className="settings-error">{t("settings.shortcuts.duplicate")}</span> : null}
                </div>
                <input
                  readOnly
                  className="shortcut-field"
                  style={{ width: shortcutFieldWidth(text || t("settings.shortcuts.unassigned")) }}
                  value={text}
                  placeholder={t("settings.shortcuts.unassigned")}
                  onFocus={() => setRecording(action)}
                  onBlur={() => setRecording((now) => (now === action ? null : now))}
                  onKeyDown={(event) => {
                    if (event.key === "Tab" || event.code === "Tab") return;
                    event.preventDefault();
                    event.stopPropagation();
                    const outcome = recordKeyPress({
                      code: event.code,
                      key: event.key,
                      ctrlKey: event.ctrlKey,
                      altKey: event.altKey,
                      shiftKey: event.shiftKey,
                      metaKey: event.metaKey,
                      repeat: event.repeat,
                    });
                    if (outcome.kind === "none") return;
                    if (outcome.kind === "clear") change(action, null);
                    if (outcome.kind === "set") change(action, outcome.accelerator);
                    setRecording(null);
                    event.currentTarget.blur();
                  }}
                />
              </div>
            );
          })}
          {error ? <p className="settings-error">{error}</p> : null}
        </>
      )}
    </SettingsCard>
  );
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function AboutCard({ appVersion, updatesConfigured, checking, updateVersion, onCheckForUpdate, frameworkVersion }: SettingsPageProps) {
  const platform = usePlatform();
  const { t } = useI18n();
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [framework, setFramework] = useState<string | null>(null);
  const [folders, setFolders] = useState<{ core: string | null; shell: string | null } | null>(null);
  const [opening, setOpening] = useState<"core" | "shell" | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([api.getSystemInfo(), frameworkVersion ? frameworkVersion() : Promise.resolve(null)]).then(
      ([system, version]) => {
        if (!live) return;
        setInfo(system);
        setFramework(version);
      },
      (error: unknown) => logger.error("settings.systemInfo.load_failed", {}, error),
    );
    Promise.all([api.getCoreConfigDir(), api.getShellConfigDir()]).then(
      ([core, shell]) => {
        if (live) setFolders({ core, shell });
      },
      (error: unknown) => logger.error("settings.configFolder.load_failed", {}, error),
    );
    return () => {
      live = false;
    };
  }, [frameworkVersion]);

  const open = (target: "core" | "shell") => {
    setOpening(target);
    (target === "core" ? api.openCoreConfigDir() : api.openShellConfigDir())
      .catch((error: unknown) => logger.error("settings.configFolder.open_failed", { target }, error))
      .finally(() => setOpening(null));
  };
  const loadingText = t("settings.system.loading");
  const line = (label: string, value: string | null | undefined) => (
    <div className="about-line">
      <strong>{label}</strong> <span>{value || loadingText}</span>
    </div>
  );
  const oneFolder = !folders || sameFolder(folders.core, folders.shell, platform.isWindows);

  return (
    <SettingsCard title={t("settings.systemInformation")} name="about">
      <div className="about-buttons">
        {folders?.core ? (
          oneFolder ? (
            <Button icon={<FolderOpen size={14} />} loading={opening === "core"} onClick={() => open("core")} data-action="open-config">
              {t("settings.configFolder.open")}
            </Button>
          ) : (
            <>
              <Button icon={<FolderOpen size={14} />} loading={opening === "core"} onClick={() => open("core")} data-action="open-core-config">
                {t("settings.configFolder.openCore")}
              </Button>
              <Button icon={<FolderOpen size={14} />} loading={opening === "shell"} onClick={() => open("shell")} data-action="open-shell-config">
                {t("settings.configFolder.openShell")}
              </Button>
            </>
          )
        ) : null}
        {updatesConfigured ? (
          <Button variant={updateVersion ? "primary" : "secondary"} loading={checking} onClick={onCheckForUpdate} data-action="check-update">
            {checking
              ? t("settings.system.checkingUpdate")
              : updateVersion
                ? t("settings.system.updateAvailableAction")
                : t("settings.system.checkUpdate")}
          </Button>
        ) : (
          <Button disabled data-action="check-update" data-updates="not-configured">
            {t("settings.system.updateNotConfigured")}
          </Button>
        )}
      </div>
      {line(t("settings.system.osPlatform"), info?.osPlatform)}
      {line(t("settings.system.osVersion"), info?.osVersion)}
      {line(t("settings.system.osBuild"), info?.osBuild)}
      {line(t("settings.system.frameworkVersion"), framework)}
      {line(t("settings.system.appVersion"), appVersion)}
    </SettingsCard>
  );
}

// The addresses are settings of the build; an entry without its address is not offered, and
// without any entry there is no card.
function ContactCard() {
  const { t } = useI18n();
  const links = contactLinks();
  if (links.email === null && links.discord === null && links.wechat === null) return null;
  return (
    <SettingsCard title={t("settings.contact.title")} name="contact">
      <p className="control-description">{t("settings.contact.description")}</p>
      {links.email !== null && (
        <a className="contact-item" href={`mailto:${links.email}`}>
          <Mail size={18} />
          <span className="contact-text">
            <span className="control-label">{t("settings.contact.email")}</span>
            <span className="control-description">{links.email}</span>
          </span>
        </a>
      )}
      {links.discord !== null && (
        <a className="contact-item" href={links.discord} target="_blank" rel="noopener noreferrer">
          <MessagesSquare size={18} />
          <span className="contact-text">
            <span className="control-label">Discord</span>
            <span className="control-description">{t("settings.contact.discordJoin")}</span>
          </span>
          <ArrowUpRight size={14} />
        </a>
      )}
      {links.wechat !== null && (
        <HoverCard.Root openDelay={120} closeDelay={120} positioning={{ placement: "top" }}>
          <HoverCard.Trigger asChild>
            <button type="button" className="contact-item">
              <MessageCircle size={18} />
              <span className="contact-text">
                <span className="control-label">{t("settings.contact.wechat")}</span>
                <span className="control-description">{t("settings.contact.wechatHover")}</span>
              </span>
            </button>
          </HoverCard.Trigger>
          <Portal>
            <HoverCard.Positioner>
              <HoverCard.Content bg="var(--qr-surface-bg)" color="var(--text-primary)" width="auto">
                <QrCode.Root value={links.wechat} encoding={{ ecc: "M" }} size="lg">
                  <QrCode.Frame style={{ width: 160, height: 160 }} fill="var(--qr-code-fg)">
                    <QrCode.Pattern />
                  </QrCode.Frame>
                </QrCode.Root>
                <span className="control-description">{t("settings.contact.wechatScanHint")}</span>
              </HoverCard.Content>
            </HoverCard.Positioner>
          </Portal>
        </HoverCard.Root>
      )}
    </SettingsCard>
  );
}
