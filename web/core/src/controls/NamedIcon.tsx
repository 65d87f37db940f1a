// Icons drawn from a name that data gives: an effect's or a plugin's manifest, a device type, a
// segment kind. The name is looked up in a fixed table of the icons those use (the set's own
// PascalCase names, and the older name "Trash2" that manifests still give), so that a page carries
// these icons and not the whole set; an empty or unknown name draws "Component" instead.
import {
  Activity,
  Aperture,
  Atom,
  AudioLines,
  AudioWaveform,
  Blend,
  Bolt,
  Brush,
  Cctv,
  Circle,
  CircleDashed,
  CircleDot,
  CircleEllipsis,
  Clock,
  Cloud,
  CloudLightning,
  CloudRain,
  Component,
  Contrast,
  Cpu,
  Crosshair,
  Disc,
  Disc3,
  Dot,
  Droplet,
  Droplets,
  Eclipse,
  Ellipsis,
  Eye,
  Fan,
  Feather,
  Film,
  Flame,
  FlameKindling,
  Flashlight,
  Flower,
  Gamepad2,
  Gauge,
  Gem,
  Ghost,
  Grid3x3,
  Grip,
  HardDrive,
  Headphones,
  Heart,
  HeartPulse,
  Hexagon,
  Infinity,
  Keyboard,
  Lamp,
  LampDesk,
  Layers,
  LayoutGrid,
  Leaf,
  Lightbulb,
  Magnet,
  Mic,
  Monitor,
  MonitorPlay,
  Moon,
  MoonStar,
  Mountain,
  Mouse,
  Music,
  Music2,
  Orbit,
  Package,
  Paintbrush,
  Palette,
  PartyPopper,
  Pipette,
  Plug,
  Radar,
  Radio,
  Rainbow,
  Repeat,
  RotateCw,
  Scan,
  ScreenShare,
  Shell,
  Shuffle,
  Siren,
  Snowflake,
  Sparkle,
  Sparkles,
  Speaker,
  Spline,
  Square,
  Star,
  Stars,
  Sun,
  SunDim,
  SunMoon,
  Sunrise,
  Sunset,
  Target,
  Thermometer,
  Timer,
  Tornado,
  Trash2,
  Trees,
  Triangle,
  Volume2,
  WandSparkles,
  Waves,
  Waypoints,
  Wind,
  Zap,
  type LucideIcon,
  type LucideProps,
} from "lucide-react";
import { useEffect } from "react";

const ICONS: Readonly<Record<string, LucideIcon>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, LucideIcon>, {
    Activity, Aperture, Atom, AudioLines, AudioWaveform, Blend, Bolt, Brush, Cctv, Circle,
    CircleDashed, CircleDot, CircleEllipsis, Clock, Cloud, CloudLightning, CloudRain, Component,
    Contrast, Cpu, Crosshair, Disc, Disc3, Dot, Droplet, Droplets, Eclipse, Ellipsis, Eye, Fan,
    Feather, Film, Flame, FlameKindling, Flashlight, Flower, Gamepad2, Gauge, Gem, Ghost, Grid3x3,
    Grip, HardDrive, Headphones, Heart, HeartPulse, Hexagon, Infinity, Keyboard, Lamp, LampDesk,
    Layers, LayoutGrid, Leaf, Lightbulb, Magnet, Mic, Monitor, MonitorPlay, Moon, MoonStar,
    Mountain, Mouse, Music, Music2, Orbit, Package, Paintbrush, Palette, PartyPopper, Pipette, Plug,
    Radar, Radio, Rainbow, Repeat, RotateCw, Scan, ScreenShare, Shell, Shuffle, Siren, Snowflake,
    Sparkle, Sparkles, Speaker, Spline, Square, Star, Stars, Sun, SunDim, SunMoon, Sunrise, Sunset,
    Target, Thermometer, Timer, Tornado, Trash2, Trees, Triangle, Volume2, WandSparkles, Waves,
    Waypoints, Wind, Zap,
  }),
);

/** The names of the table, in ascending order. */
export const ICON_NAMES: readonly string[] = Object.freeze(Object.keys(ICONS).sort());

/**
 * The icon of a name: the trimmed name looked up by its exact PascalCase name among the table's
 * own entries, so names such as "constructor" or "__proto__" find nothing. Undefined for an empty
 * or unknown name.
 */
export function lookupIcon(name: string | null | undefined): LucideIcon | undefined {
  const key = typeof name === "string" ? name.trim() : "";
  if (key === "" || !Object.prototype.hasOwnProperty.call(ICONS, key)) return undefined;
  return ICONS[key];
}

export interface NamedIconProps extends Omit<LucideProps, "name"> {
  name: string | null | undefined;
  /** Whether an empty name writes the console warning too (an unknown one always does). */
  warnWhenEmpty?: boolean;
}

/** Draws the named icon, or "Component" with a console warning when the name finds none. */
export function NamedIcon({ name, warnWhenEmpty = true, ...props }: NamedIconProps) {
  const Icon = lookupIcon(name);
  const shown = typeof name === "string" ? name.trim() : "";
  const warn = Icon === undefined && (warnWhenEmpty || shown !== "");
  useEffect(() => {
    if (warn) console.warn(`Icon "${shown}" not found; drawing Component instead`);
  }, [warn, shown]);
  const Drawn = Icon ?? Component;
  return <Drawn {...props} />;
}
