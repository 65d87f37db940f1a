import { Blocks, House, PanelsTopLeft, Pin, PinOff, Settings, UserRound } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { logger, resolveLocalizedText, useI18n, type DeviceDto, type OutputLocksDto } from "../../api";
import {
  ActiveHighlight,
  AnimatePresence,
  HintTooltip,
  LayoutGroup,
  listLayout,
  m,
  quickAccessMotion,
  useReducedMotionPreference,
} from "../../controls";
import type { Scope } from "../../devices";
import { DeviceTree } from "../deviceTree";
import { showError, useConnectionState } from "../notices";
import type { ActiveView, ExtensionPageShortcut } from "../../navigation";
import { useFirstScreenPainted } from "@velkora/web-core/lazyView";
import { glowHandlers } from "./highlight";
import { connectionTooltip, quickAccessEntries, settingsTooltip } from "./sidebarRules";

export interface SidebarProps {
  activeView: ActiveView;
  setActiveView: (view: ActiveView) => void;
  devices: readonly DeviceDto[];
  locks: readonly OutputLocksDto[];
  selectedScope: Scope | null;
  selectScope: (scope: Scope | null) => void;
  linkedControl: boolean;
  setLinkedControl: (enabled: boolean) => void;
  pinnedShortcuts: readonly ExtensionPageShortcut[];
  unpinnedShortcuts: readonly ExtensionPageShortcut[];
  shortcutsLoading: boolean;
  togglePinned: (id: string) => Promise<void>;
  updateAvailable: boolean;
  updateVersion?: string | undefined;
  forceUpdate: boolean;
}

/**
 * Shrinks the user-area text in 0.5 px steps down to 10 px while it overflows two lines. Measuring
 * lays the page out at once, which before the first screen is painted is a whole layout of that
 * screen more: the first measurement waits for that paint.
 */
function useFittedText(text: string) {
  const ref = useRef<HTMLSpanElement>(null);
  const [size, setSize] = useState(13);
  const measurable = useFirstScreenPainted();
  useLayoutEffect(() => setSize(13), [text]);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element || !measurable) return;
    if (element.scrollHeight > element.clientHeight + 1 && size > 10) setSize((current) => Math.max(10, current - 0.5));
  }, [size, text, measurable]);
  return { ref, size };
}

/** The fixed left column: Home, the device tree, quick access and the bottom buttons. */
export function Sidebar(props: SidebarProps) {
  const { activeView, setActiveView, pinnedShortcuts, unpinnedShortcuts, togglePinned } = props;
  const { t, locale } = useI18n();
  const connection = useConnectionState();
  const [justPinned, setJustPinned] = useState<string | null>(null);
  const user = useFittedText(t("sidebar.userInDev"));
  const reduced = useReducedMotionPreference();
  const entryMotion = quickAccessMotion(reduced);

  useEffect(() => {
    if (activeView.kind !== "plugins-overview") setJustPinned(null);
  }, [activeView.kind]);

  const entries = quickAccessEntries(activeView, pinnedShortcuts, unpinnedShortcuts);

  const pressPin = (shortcut: ExtensionPageShortcut, pinned: boolean, button: HTMLButtonElement) => {
    if (!pinned && activeView.kind === "plugins-overview") {
      setJustPinned(shortcut.id);
      button.blur();
    }
    togglePinned(shortcut.id).catch((error: unknown) => {
      setJustPinned(null);
      logger.error("sidebar.quick_access_pin_toggle_failed", { shortcutId: shortcut.id }, error);
      showError(t("sidebar.quickAccessUpdateFailed"), t("sidebar.quickAccessUpdateFailedDesc"));
    });
  };

  return (
    <LayoutGroup id="sidebar-nav">
    <nav className="sidebar">
      <div className="sidebar-upper">
        <button
          type="button"
          className={`sidebar-entry sidebar-home${activeView.kind === "home" ? " is-active" : ""}`}
          onClick={() => setActiveView({ kind: "home" })}
          {...glowHandlers}
        >
          {activeView.kind === "home" ? <ActiveHighlight /> : null}
          <House size={18} />
          <span className="sidebar-home-text">{t("nav.home")}</span>
          <HintTooltip content={connectionTooltip(connection, t)} positioning={{ placement: "right", gutter: 8 }} openDelay={150}>
            <span
              className="connection-dot"
              data-state={connection.state}
              aria-label={connectionTooltip(connection, t)}
            />
          </HintTooltip>
        </button>
        <div className="sidebar-divider" />
        <m.div className="sidebar-devices" layoutScroll>
          <DeviceTree
            viewKind={activeView.kind}
            devices={props.devices}
            locks={props.locks}
            selectedScope={props.selectedScope}
            linkedControl={props.linkedControl}
            onLinkedControlChange={props.setLinkedControl}
            onSelectScope={(scope) => {
              props.selectScope(scope);
              setActiveView({ kind: "device-detail" });
            }}
            glow={glowHandlers}
          />
        </m.div>
      </div>
      <div className="sidebar-lower">
        {entries.length > 0 ? (
          <ul className="quick-access" aria-label={t("sidebar.quickAccessTitle")} aria-busy={props.shortcutsLoading}>
            <AnimatePresence initial={false}>
            {entries.map(({ shortcut, pinned }) => {
              const name = resolveLocalizedText(shortcut.name, locale);
              const active = activeView.kind === "plugin-page" && activeView.extId === shortcut.id;
              const label = t(pinned ? "sidebar.quickAccessUnpin" : "sidebar.quickAccessPin", { name });
              const quiet = justPinned === shortcut.id && pinned;
              return (
                <m.li
                  key={shortcut.id}
                  layout={listLayout(reduced)}
                  {...entryMotion}
                  className={`sidebar-entry quick-access-entry${active ? " is-active" : ""}${pinned ? " is-pinned" : ""}`}
                  onPointerLeave={(event) => {
                    glowHandlers.onPointerLeave(event);
                    if (justPinned === shortcut.id) setJustPinned(null);
                  }}
                  onPointerMove={glowHandlers.onPointerMove}
                >
                  {active ? <ActiveHighlight /> : null}
                  <button
                    type="button"
                    className="quick-access-open"
                    onClick={() => setActiveView({ kind: "plugin-page", extId: shortcut.id })}
                  >
                    {shortcut.id === "led_canvas" ? <PanelsTopLeft size={18} /> : <Blocks size={18} />}
                    <span className="quick-access-name">{name}</span>
                  </button>
                  <button
                    type="button"
                    className={`quick-access-pin${quiet ? " is-quiet" : ""}`}
                    aria-label={label}
                    title={label}
                    onClick={(event) => pressPin(shortcut, pinned, event.currentTarget)}
                  >
                    {pinned ? <PinOff size={14} /> : <Pin size={14} />}
                  </button>
                </m.li>
              );
            })}
            </AnimatePresence>
          </ul>
        ) : null}
        <div className="sidebar-bottom">
          <div className="sidebar-user">
            <span className="sidebar-avatar">
              <UserRound size={18} />
            </span>
            <span ref={user.ref} className="sidebar-user-text" style={{ fontSize: `${user.size}px` }}>
              {t("sidebar.userInDev")}
            </span>
          </div>
          <button
            type="button"
            className={`sidebar-entry sidebar-icon-button${activeView.kind === "plugins-overview" ? " is-active" : ""}`}
            aria-label={t("plugins.title")}
            onClick={() => setActiveView({ kind: "plugins-overview" })}
            {...glowHandlers}
          >
            {activeView.kind === "plugins-overview" ? <ActiveHighlight /> : null}
            <Blocks size={18} />
          </button>
          <HintTooltip
            content={settingsTooltip(props.updateAvailable, props.updateVersion, props.forceUpdate, t)}
            positioning={{ placement: "top", gutter: 8 }}
            openDelay={250}
          >
            <button
              type="button"
              className={`sidebar-entry sidebar-icon-button${activeView.kind === "settings" ? " is-active" : ""}`}
              aria-label={t("nav.settings")}
              onClick={() => setActiveView({ kind: "settings" })}
              {...glowHandlers}
            >
              {activeView.kind === "settings" ? <ActiveHighlight /> : null}
              <Settings size={18} />
              {props.updateAvailable && props.updateVersion ? <span className="update-dot" data-testid="update-dot" /> : null}
            </button>
          </HintTooltip>
        </div>
      </div>
    </nav>
    </LayoutGroup>
  );
}
