import { ArrowRight, Monitor, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api, logger, resolveLocalizedText, useI18n, type DeviceDto, type EffectDto } from "../../api";
import {
  AnimatePresence,
  badgeMotion,
  badgeNameMotion,
  HintTooltip,
  labelSwapMotion,
  m,
  RippleCard,
  useReducedMotionPreference,
} from "../../controls";
import { deviceDisplayName, deviceTypeMessageKey } from "../../devices";
import { DevicePicture } from "./DevicePicture";
import { currentEffectId, effectName, statusMorph } from "./homeRules";
import { firstFramePainted } from "@velkora/web-core/api/startupMarks";

export interface HomePageProps {
  devices: readonly DeviceDto[];
  effects: readonly EffectDto[];
  onNavigate: (port: string) => void;
}

function StatusText({ active }: { active: boolean }) {
  const { t } = useI18n();
  const morph = statusMorph(t("common.active"), t("common.inactive"));
  const form = active ? morph.active : morph.inactive;
  if (morph.kind === "replace")
    return (
      <span className="status-text" key={form.common}>
        {form.common}
      </span>
    );
  const extra = (
    <span className={`status-extra${form.extra === "" ? " is-empty" : ""}`} data-kind={morph.kind}>
      {form.extra}
    </span>
  );
  return (
    <span className="status-text">
      {morph.kind === "prefix" ? extra : null}
      <span className="status-common">{form.common}</span>
      {morph.kind === "suffix" ? extra : null}
    </span>
  );
}

function DeviceCard({ device, effects, onNavigate }: { device: DeviceDto; effects: readonly EffectDto[]; onNavigate: (port: string) => void }) {
  const { t, locale } = useI18n();
  const name = deviceDisplayName(device);
  const effect = effectName(
    currentEffectId(device),
    effects,
    (entry) => resolveLocalizedText(entry.name, locale),
    t("home.unknownEffect"),
  );
  const active = effect !== null;
  const reduced = useReducedMotionPreference();
  return (
    <HintTooltip content={device.port} positioning={{ placement: "top" }} openDelay={400}>
      <RippleCard
        hoverable
        ripple
        className="home-card"
        data-port={device.port}
        data-active={active}
        onClick={() => onNavigate(device.port)}
      >
        <div className="home-card-picture">
          <DevicePicture imageUrl={device.image_url} deviceType={device.device_type} name={name} fit="cover" className="home-picture" />
        </div>
        <div className="home-card-body">
          <div className="home-card-title">{name}</div>
          <div className="home-card-meta">
            <span>{t(deviceTypeMessageKey(device.device_type))}</span>
            {/* The badge opens and closes; a new effect name slides in over the old one. */}
            <AnimatePresence initial={false}>
              {effect !== null ? (
                <m.span className="home-card-effect" key="badge" {...badgeMotion(reduced)}>
                  <span aria-hidden="true">•</span>
                  <span className="home-card-effect-names">
                    <AnimatePresence mode="popLayout" initial={false}>
                      <m.span className="home-card-effect-name" key={effect} {...badgeNameMotion(reduced)}>
                        {effect}
                      </m.span>
                    </AnimatePresence>
                  </span>
                </m.span>
              ) : null}
            </AnimatePresence>
          </div>
          <div className="home-card-footer">
            <span className="home-card-status">
              <span className={`status-dot${active ? " is-active" : ""}`} />
              <StatusText active={active} />
            </span>
            <button
              type="button"
              className="btn btn-secondary home-card-open"
              aria-label={name}
              onClick={(event) => {
                event.stopPropagation();
                onNavigate(device.port);
              }}
            >
              <ArrowRight size={16} />
            </button>
          </div>
        </div>
      </RippleCard>
    </HintTooltip>
  );
}

/** The first page: every device as a card, the scan button and the empty state. */
export function HomePage({ devices, effects, onNavigate }: HomePageProps) {
  const { t } = useI18n();
  const [scanning, setScanning] = useState(false);
  const reduced = useReducedMotionPreference();
  // The page fades in when the view changes to it, not as the interface's first screen.
  const [fadesIn] = useState(firstFramePainted);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const scan = async () => {
    setScanning(true);
    try {
      await api.scanDevices();
    } catch (error) {
      logger.error("home.scan_devices_failed", undefined, error);
    } finally {
      if (mounted.current) setScanning(false);
    }
  };

  return (
    <div className={fadesIn ? "home-page home-page-fade-in" : "home-page"}>
      <header className="home-header">
        <div>
          <h1 className="home-title">{t("home.myDevices")}</h1>
          <p className="home-subtitle">{t("home.myDevicesSubtitle")}</p>
        </div>
        <button type="button" className="home-scan" aria-label={t("home.scanDevices")} disabled={scanning} onClick={scan}>
          <RefreshCw size={14} className={scanning ? "animate-spin" : undefined} />
          <span className="home-scan-labels">
            <AnimatePresence mode="popLayout" initial={false}>
              <m.span className="home-scan-label" key={scanning ? "scanning" : "idle"} {...labelSwapMotion(reduced)}>
                {t(scanning ? "home.scanningDevices" : "home.scanDevices")}
              </m.span>
            </AnimatePresence>
          </span>
        </button>
      </header>
      {devices.length === 0 ? (
        <div className="home-empty" data-testid="home-empty">
          <Monitor size={48} className="home-empty-icon" />
          <div className="home-empty-title">{t("home.noDevices")}</div>
          <div className="home-subtitle">{t("home.noDevicesSubtitle")}</div>
        </div>
      ) : (
        <div className="home-grid">
          {devices.map((device) => (
            <DeviceCard key={device.port} device={device} effects={effects} onNavigate={onNavigate} />
          ))}
        </div>
      )}
    </div>
  );
}
