import { useEffect, useState } from "react";
import { firstPictureSource, pictureFallback, presetPicture, remotePicture, typeIconComponent, type PictureSource } from "./homeRules";
import { presetPictureUrl } from "./presetPictures";

export interface DevicePictureProps {
  imageUrl?: string | null | undefined;
  deviceType?: string | null | undefined;
  name: string;
  className?: string;
  fit?: "contain" | "cover";
}

/** The picture of a device: its own image, else the picture of its type, else the type's icon. */
export function DevicePicture({ imageUrl, deviceType, name, className, fit = "contain" }: DevicePictureProps) {
  const remote = remotePicture(imageUrl);
  const preset = presetPicture(deviceType);
  const presetUrl = preset === null ? null : presetPictureUrl(preset);
  const usablePreset = presetUrl === null ? null : preset;
  const [source, setSource] = useState<PictureSource>(() => firstPictureSource(remote, usablePreset));

  useEffect(() => setSource(firstPictureSource(remote, usablePreset)), [remote, usablePreset]);

  const classes = ["device-picture", className ?? ""].filter((part) => part !== "").join(" ");
  if (source === "icon" || (source === "preset" && presetUrl === null)) {
    const Icon = typeIconComponent(deviceType);
    return (
      <div className={`${classes} device-picture-icon`} data-picture-source="icon">
        <Icon width={36} height={36} />
      </div>
    );
  }
  const src = source === "remote" ? (remote ?? "") : (presetUrl ?? "");
  return (
    <div className={classes} data-picture-source={source}>
      <img
        src={src}
        alt={`${name} device image`}
        style={{ objectFit: fit }}
        draggable={false}
        {...(source === "remote" ? { loading: "lazy" as const } : {})}
        onError={() => setSource((current) => pictureFallback(current, usablePreset))}
      />
    </div>
  );
}
