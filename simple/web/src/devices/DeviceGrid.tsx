// The home page's device grid and the picture of a device (its image, else an icon of its type).
import {
  Component,
  Cpu,
  Gamepad2,
  HardDrive,
  Headphones,
  Keyboard,
  Mic,
  Monitor,
  Mouse,
  Package,
  Speaker,
  Zap,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useState } from "react";
import type { DeviceDto, EffectDto } from "../api/types";
import { Card } from "../components/Card";
import { useI18n } from "../i18n";
import { badgeEffectId, deviceDisplayName, deviceIconKind, deviceTypeKey, localized, type DeviceIconKind } from "./rules";

const TYPE_ICONS: Record<DeviceIconKind, LucideIcon> = {
  chip: Cpu,
  bolt: Zap,
  keyboard: Keyboard,
  mouse: Mouse,
  headphones: Headphones,
  gamepad: Gamepad2,
  speaker: Speaker,
  disk: HardDrive,
  microphone: Mic,
  box: Package,
  monitor: Monitor,
  component: Component,
};

export function DevicePicture({ device, size }: { device: DeviceDto; size: number }) {
  const { t } = useI18n();
  const url = (device.image_url ?? "").trim();
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  useEffect(() => setFailedUrl(null), [url]);
  const kind = deviceIconKind(device.device_type);
  const Icon = TYPE_ICONS[kind];
  const showImage = url !== "" && failedUrl !== url;
  return (
    <div
      className="device-picture"
      style={{ width: size, height: size, viewTransitionName: `device-picture-${cssName(device.port)}` }}
      data-picture={showImage ? "image" : kind}
    >
      {showImage ? (
        <img src={url} alt={t("device.pictureAlt", { name: deviceDisplayName(device) })} loading="lazy" onError={() => setFailedUrl(url)} />
      ) : (
        <Icon size={Math.round(size * 0.5)} strokeWidth={1.5} />
      )}
    </div>
  );
}

const cssName = (port: string) => port.replace(/[^a-zA-Z0-9_-]/g, "_");

export function DeviceGrid({
  devices,
  effects,
  onSelectDevice,
}: {
  devices: readonly DeviceDto[];
  effects: readonly EffectDto[];
  onSelectDevice: (port: string) => void;
}) {
  const { t, locale } = useI18n();
  if (devices.length === 0) {
    return (
      <div className="device-grid-empty">
        <Monitor size={48} strokeWidth={1.25} />
        <h2>{t("home.noDevices")}</h2>
        <p>{t("home.noDevicesSubtitle")}</p>
      </div>
    );
  }
  return (
    <div className="device-grid">
      {devices.map((device) => {
        const effectId = badgeEffectId(device);
        const effect = effectId ? effects.find((entry) => entry.id === effectId) : undefined;
        return (
          <Card key={device.port} hoverable ripple data-device-port={device.port} onClick={() => onSelectDevice(device.port)}>
            <div className="device-grid-card">
              <DevicePicture device={device} size={96} />
              <div className="device-grid-name">{deviceDisplayName(device)}</div>
              <div className="device-grid-type">{t(deviceTypeKey(device.device_type))}</div>
              {effect ? <span className="effect-badge">{localized(effect.name, locale)}</span> : null}
            </div>
          </Card>
        );
      })}
    </div>
  );
}
