import { Switch as KitSwitch } from "@chakra-ui/react";
import { Cpu, ExternalLink, Plug } from "lucide-react";
import type { MouseEvent, ReactNode } from "react";
import { resolveLocalizedText, useI18n, type EffectPluginDto, type ExtensionPluginDto } from "../../api";
import { HintTooltip, NamedIcon } from "../../controls";
import { metaLine, type AnyPlugin, type PluginKind } from "./pluginRules";

export function KindIcon({ kind, size = 20 }: { kind: PluginKind; size?: number }) {
  if (kind === "controllers") return <Cpu size={size} />;
  return kind === "extensions" ? <Plug size={size} /> : <NamedIcon name="Sparkles" size={size} />;
}

const SWITCH_KEY: Record<PluginKind, string> = {
  effects: "plugins.effects.switch",
  controllers: "plugins.controllers.switch",
  extensions: "plugins.extensions.switch",
};

const stop = (event: MouseEvent) => event.stopPropagation();

/** A square link button that opens a plugin's repository, with its tooltip above. */
export function RepositoryButton({ name, onOpen }: { name: string; onOpen: () => void }) {
  const { t } = useI18n();
  const label = t("plugins.meta.repository.open", { name });
  return (
    <HintTooltip content={label} openDelay={300} positioning={{ placement: "top" }}>
      <button
        type="button"
        className="btn-icon plugin-card-link"
        aria-label={label}
        onClick={(event) => {
          event.stopPropagation();
          onOpen();
        }}
      >
        <ExternalLink size={14} />
      </button>
    </HintTooltip>
  );
}

export interface PluginCardProps {
  kind: PluginKind;
  plugin: AnyPlugin;
  selectable: boolean;
  selected: boolean;
  mutating: boolean;
  switchDisabled: boolean;
  onToggleSelected: () => void;
  onSwitch: (enabled: boolean) => void;
  onOpenPage: () => void;
  onOpenRepository: () => void;
  /** The context menu the card sits in. */
  wrap: (card: ReactNode) => ReactNode;
}

export function PluginCard(props: PluginCardProps) {
  const { kind, plugin, selectable, selected, mutating } = props;
  const { t, locale } = useI18n();
  const name = resolveLocalizedText(plugin.name, locale);
  const description = resolveLocalizedText(plugin.description, locale);
  const group = kind === "effects" ? resolveLocalizedText((plugin as EffectPluginDto).group, locale) : "";
  const hasPage = kind === "extensions" && (plugin as ExtensionPluginDto).page !== undefined && plugin.enabled;
  const switchLabel = t(`${SWITCH_KEY[kind]}.${plugin.enabled ? "disable" : "enable"}`, { name });
  const classes = [
    "plugin-card",
    `plugin-card--${kind}`,
    selectable ? "is-selectable" : "",
    selected ? "is-selected" : "",
    plugin.enabled ? "" : "is-disabled",
    mutating ? "is-mutating" : "",
  ].filter((part) => part !== "");
  const meta = metaLine(plugin);

  return props.wrap(
    <div
      className={classes.join(" ")}
      data-plugin-id={plugin.id}
      data-enabled={plugin.enabled}
      aria-selected={selectable ? selected : undefined}
      onClick={selectable ? props.onToggleSelected : undefined}
    >
      <div className="plugin-card-head">
        <span className={`plugin-icon-tile is-${kind}`}>
          {kind === "effects" ? <NamedIcon name={(plugin as EffectPluginDto).icon ?? "Sparkles"} size={20} /> : <KindIcon kind={kind} />}
        </span>
        <div className="plugin-card-title-row">
          <span className="plugin-card-title" title={name}>
            {name}
          </span>
          {group !== "" ? <span className="plugin-tag">{group}</span> : null}
        </div>
        {hasPage ? (
          <button
            type="button"
            className="plugin-xs-button is-subtle"
            aria-label={t("plugins.extensions.openPage")}
            onClick={(event) => {
              event.stopPropagation();
              props.onOpenPage();
            }}
          >
            <ExternalLink size={13} />
            {t("plugins.extensions.openPage")}
          </button>
        ) : null}
        <KitSwitch.Root
          className="labeled-switch plugin-card-switch"
          checked={plugin.enabled}
          disabled={props.switchDisabled}
          onCheckedChange={(details) => props.onSwitch(details.checked)}
          onClick={stop}
          size="sm"
        >
          <KitSwitch.HiddenInput aria-label={switchLabel} />
          <KitSwitch.Control className="labeled-switch-control">
            <KitSwitch.Thumb className="labeled-switch-thumb" />
          </KitSwitch.Control>
        </KitSwitch.Root>
      </div>
      <p className="plugin-card-description">{description !== "" ? description : t("plugins.noDescription")}</p>
      <div className="plugin-card-meta">
        <span>{meta}</span>
        {plugin.repository ? <RepositoryButton name={name} onOpen={props.onOpenRepository} /> : null}
      </div>
      {mutating ? (
        <div className="plugin-card-overlay" role="status">
          <span className="plugin-spinner" />
          <span>{t("plugins.mutation.processing")}</span>
        </div>
      ) : null}
    </div>,
  );
}
