import { FolderOpen } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import {
  api,
  appConfigStore,
  logger,
  useAppConfigField,
  useI18n,
  type CaptureMethod,
  type SystemInfo,
  type WindowCloseBehavior,
} from "../../api";
import { invokeShell, isInShell } from "@velkora/web-core/api/shell";
import { Button, LabeledSelect, LabeledSlider, RippleCard, Switch } from "../../controls";
import { useLiveValueSender } from "@velkora/web-core/live";
import { localeDisplayName } from "../../messages";
import { usePlatform } from "@velkora/web-core/platform";
import { ContactCard } from "./ContactCard";
import { ShortcutEditor } from "./ShortcutEditor";
import {
  CAPTURE_METHODS,
  CLOSE_BEHAVIOURS,
  configDirsDiffer,
  QUALITY_MAX_INDEX,
  qualityHue,
  qualityIndexForMaxPixels,
  qualityIndexFromSlider,
  qualityPreset,
  qualityValueText,
} from "./settingsRules";
import "./settings.css";

export interface SettingsPageProps {
  appVersion: string;
  /** False when the build names no update-check service: the check is not offered. */
  updatesConfigured?: boolean;
  isCheckingUpdate: boolean;
  updateVersion?: string | undefined;
  onCheckUpdate: () => void;
}

const strictlyEqual = (a: number, b: number) => a === b;

/** The web-view framework's version; empty outside the shell. */
async function readFrameworkVersion(): Promise<string> {
  if (!isInShell()) return "";
  return String(await invokeShell<string>("app.framework_version"));
}

function PreferencesCard() {
  const { t, locale, setLocale, supportedLocales } = useI18n();
  const [launchOnStartup, setLaunchOnStartup] = useAppConfigField("launchOnStartup", appConfigStore.setLaunchOnStartup);
  const [closeBehavior, setCloseBehavior] = useAppConfigField("windowCloseBehavior", appConfigStore.setWindowCloseBehavior);
  const localeOptions = useMemo(
    () => supportedLocales.map((code) => ({ value: code, label: localeDisplayName(code) })),
    [supportedLocales],
  );
  const closeOptions = CLOSE_BEHAVIOURS.map((option) => ({
    value: option.value,
    label: t(option.labelKey),
    description: t(option.descriptionKey),
  }));
  return (
    <RippleCard className="settings-card" data-card="preferences">
      <h2 className="settings-card-title">{t("settings.softwareConfiguration")}</h2>
      <div className="settings-section" data-setting="language">
        <LabeledSelect value={locale} options={localeOptions} label={t("settings.language")} valueText={locale} onChange={setLocale} />
      </div>
      <div className="settings-section" data-setting="launch-on-startup">
        <Switch
          checked={launchOnStartup}
          onChange={(checked) => void setLaunchOnStartup(checked)}
          label={t("settings.launchOnStartup")}
          description={t("settings.launchOnStartupDescription")}
        />
      </div>
      <div className="settings-section" data-setting="window-close-behavior">
        <LabeledSelect<WindowCloseBehavior>
          value={closeBehavior}
          options={closeOptions}
          label={t("settings.windowCloseBehavior")}
          valueText={t("settings.optionsCount", { count: CLOSE_BEHAVIOURS.length })}
          onChange={(value) => void setCloseBehavior(value)}
        />
      </div>
    </RippleCard>
  );
}

// The core's three capture methods are real on every system it runs on, so the reading mode is
// offered everywhere.
function ScreenSyncCard() {
  const { t, locale } = useI18n();
  const [qualityIndex, setQualityIndex] = useState(1);
  const [fps, setFps] = useState(30);
  const [method, setMethod] = useState<CaptureMethod>("dxgi");
  const [loading, setLoading] = useState(true);
  const lastPixels = useRef<number | null>(null);
  const lastFps = useRef<number | null>(null);

  const pixelsSender = useLiveValueSender((maxPixels: number) => api.setCaptureMaxPixels(maxPixels), 0, {
    areEqual: strictlyEqual,
    onError: (error) => logger.error("settings.captureMaxPixels.live_failed", undefined, error),
  });
  const fpsSender = useLiveValueSender((value: number) => api.setCaptureFps(value), 0, {
    areEqual: strictlyEqual,
    onError: (error) => logger.error("settings.captureFps.live_failed", undefined, error),
  });

  useEffect(() => {
    let alive = true;
    Promise.all([api.getCaptureMaxPixels(), api.getCaptureFps(), api.getCaptureMethod()]).then(
      ([maxPixels, rate, current]) => {
        if (!alive) return;
        const index = qualityIndexForMaxPixels(maxPixels);
        setQualityIndex(index);
        setFps(rate);
        setMethod(current);
        lastPixels.current = maxPixels;
        lastFps.current = rate;
        setLoading(false);
      },
      () => {
        // Each failed read is logged by the API; the controls stay disabled.
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  const askPixels = (position: number, force: boolean) => {
    const index = qualityIndexFromSlider(position);
    setQualityIndex(index);
    const budget = qualityPreset(index).maxPixels;
    if (!force && budget === lastPixels.current) return;
    lastPixels.current = budget;
    pixelsSender.schedule(budget, { force });
  };
  const askFps = (value: number, force: boolean) => {
    const rate = Math.round(value);
    setFps(rate);
    if (!force && rate === lastFps.current) return;
    lastFps.current = rate;
    fpsSender.schedule(rate, { force });
  };
  const pickMethod = (next: CaptureMethod) => {
    pixelsSender.cancel();
    fpsSender.cancel();
    setMethod(next);
    api.setCaptureMethod(next).catch((error: unknown) => {
      logger.error("settings.captureMethod.update_failed", { requested: next }, error);
    });
  };

  const methodOptions = CAPTURE_METHODS.map((option) => ({
    value: option.value,
    label: t(option.nameKey),
    description: t(option.descriptionKey),
  }));
  const hue: CSSProperties = { ["--quality-hue" as string]: String(qualityHue(qualityIndex)) };

  return (
    <RippleCard className="settings-card" data-card="screen-sync">
      <h2 className="settings-card-title">{t("settings.screenCaptureQuality")}</h2>
      <div className="settings-section" data-setting="capture-method">
          <LabeledSelect<CaptureMethod>
            value={method}
            options={methodOptions}
            label={t("settings.captureMethod")}
            valueText={t("settings.optionsCount", { count: CAPTURE_METHODS.length })}
            disabled={loading}
            onChange={pickMethod}
          />
      </div>
      <div className="settings-section settings-quality" data-setting="capture-quality" style={hue}>
        <LabeledSlider
          label={t("settings.qualityLevel")}
          value={qualityIndex}
          min={0}
          max={QUALITY_MAX_INDEX}
          step={1}
          disabled={loading}
          valueText={qualityValueText(qualityIndex, t, locale)}
          onChange={(value) => askPixels(value, false)}
          onCommit={(value) => askPixels(value, true)}
        />
      </div>
      <div className="settings-section" data-setting="capture-fps">
        <LabeledSlider
          label={t("settings.samplingFrameRate")}
          value={fps}
          min={1}
          max={60}
          step={1}
          disabled={loading}
          valueText={`${fps} FPS`}
          onChange={(value) => askFps(value, false)}
          onCommit={(value) => askFps(value, true)}
        />
      </div>
    </RippleCard>
  );
}

type Folder = "core" | "shell";

function AboutCard({ appVersion, updatesConfigured = true, isCheckingUpdate, updateVersion, onCheckUpdate }: SettingsPageProps) {
  const { t } = useI18n();
  const { isWindows } = usePlatform();
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [frameworkVersion, setFrameworkVersion] = useState("");
  const [dirs, setDirs] = useState<{ core: string | null; shell: string | null } | null>(null);
  const [opening, setOpening] = useState<Folder | null>(null);
  const openingRef = useRef<Folder | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    Promise.all([api.getSystemInfo(), readFrameworkVersion()]).then(
      ([info, version]) => {
        if (!alive.current) return;
        setSystem(info);
        setFrameworkVersion(version);
      },
      (error: unknown) => logger.error("settings.systemInfo.load_failed", undefined, error),
    );
    Promise.all([api.getCoreConfigDir(), api.getShellConfigDir()]).then(
      ([core, shell]) => {
        if (alive.current) setDirs({ core, shell });
      },
      (error: unknown) => logger.error("settings.configFolder.load_failed", undefined, error),
    );
    return () => {
      alive.current = false;
    };
  }, []);

  const open = (target: Folder) => {
    openingRef.current = target;
    setOpening(target);
    const request = target === "core" ? api.openCoreConfigDir() : api.openShellConfigDir();
    request
      .catch((error: unknown) => logger.error("settings.configFolder.open_failed", { target }, error))
      .finally(() => {
        if (!alive.current || openingRef.current !== target) return;
        openingRef.current = null;
        setOpening(null);
      });
  };

  const differ = dirs !== null && configDirsDiffer(dirs.core, dirs.shell, isWindows);
  const loadingText = t("settings.system.loading");
  const lines: [string, string | undefined][] = [
    ["settings.system.osPlatform", system?.osPlatform],
    ["settings.system.osVersion", system?.osVersion],
    ["settings.system.osBuild", system?.osBuild],
    ["settings.system.frameworkVersion", frameworkVersion],
    ["settings.system.appVersion", appVersion],
  ];
  const hasUpdate = updateVersion !== undefined && updateVersion !== "";
  const folderIcon = <FolderOpen size={15} />;

  return (
    <RippleCard className="settings-card" data-card="about">
      <div className="settings-card-header">
        <h2 className="settings-card-title">{t("settings.systemInformation")}</h2>
        <div className="settings-card-actions">
          {dirs !== null && dirs.core !== null && dirs.core !== "" ? (
            <Button
              variant="secondary"
              className="settings-small-button"
              icon={folderIcon}
              isLoading={opening === "core"}
              data-folder="core"
              onClick={() => open("core")}
            >
              {t(differ ? "settings.configFolder.openCore" : "settings.configFolder.open")}
            </Button>
          ) : null}
          {differ ? (
            <Button
              variant="secondary"
              className="settings-small-button"
              icon={folderIcon}
              isLoading={opening === "shell"}
              data-folder="shell"
              onClick={() => open("shell")}
            >
              {t("settings.configFolder.openShell")}
            </Button>
          ) : null}
          {updatesConfigured ? (
            <Button
              variant={hasUpdate ? "primary" : "secondary"}
              className="settings-small-button"
              isLoading={isCheckingUpdate}
              data-action="check-update"
              onClick={onCheckUpdate}
            >
              {t(
                isCheckingUpdate
                  ? "settings.system.checkingUpdate"
                  : hasUpdate
                    ? "settings.system.updateAvailableAction"
                    : "settings.system.checkUpdate",
              )}
            </Button>
          ) : (
            <Button variant="secondary" className="settings-small-button" disabled data-action="check-update">
              {t("settings.system.updateNotConfigured")}
            </Button>
          )}
        </div>
      </div>
      <div className="settings-section settings-system-lines">
        {lines.map(([key, value]) => (
          <div className="settings-system-line" key={key} data-line={key}>
            <strong>{t(key)}</strong> {value === undefined || value === "" ? loadingText : value}
          </div>
        ))}
      </div>
    </RippleCard>
  );
}

/** The settings page: preferences, screen sync, global shortcuts, about and contact. */
export function SettingsPage(props: SettingsPageProps) {
  const { t } = useI18n();
  return (
    <div className="settings-page" data-testid="settings-page">
      <header className="settings-header">
        <h1 className="page-title">{t("settings.title")}</h1>
        <p className="page-subtitle">{t("settings.subtitle")}</p>
      </header>
      <div className="settings-cards">
        <PreferencesCard />
        <ScreenSyncCard />
        <RippleCard className="settings-card" data-card="shortcuts">
          <h2 className="settings-card-title">{t("settings.shortcuts.title")}</h2>
          <ShortcutEditor />
        </RippleCard>
        <AboutCard {...props} />
        <ContactCard />
      </div>
    </div>
  );
}
