// The preset device pictures among the page's assets (assets/devices/<picture name>.png), hashed
// by the build. A picture that is not there counts as missing, and the card shows the type's icon.
import type { PresetPicture } from "./homeRules";

const files = import.meta.glob<string>("../../assets/devices/*.png", { eager: true, query: "?url", import: "default" });

const byName = new Map<string, string>();
for (const [path, url] of Object.entries(files)) {
  const name = path.slice(path.lastIndexOf("/") + 1, -".png".length);
  byName.set(name, url);
}

export function presetPictureUrl(picture: PresetPicture): string | null {
  return byName.get(picture) ?? null;
}
