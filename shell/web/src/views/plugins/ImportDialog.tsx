import { Dialog, Portal } from "@chakra-ui/react";
import { Cpu, Package, Plug, Sparkles, X } from "lucide-react";
import { resolveLocalizedText, useI18n, type PackageImportCandidate, type PackageImportResult } from "../../api";
import { Button } from "../../controls";

const TYPE_KEYS: Record<string, string> = {
  effect: "plugins.import.type.effect",
  controller: "plugins.import.type.controller",
  extension: "plugins.import.type.extension",
};

/** The icon tile of a plugin type word; another word gets the package icon. */
export function TypeTile({ type, size }: { type: string; size: number }) {
  const icon = size >= 40 ? 22 : 18;
  const [kind, drawn] =
    type === "effect"
      ? ["effects", <Sparkles key="i" size={icon} />]
      : type === "controller"
        ? ["controllers", <Cpu key="i" size={icon} />]
        : type === "extension"
          ? ["extensions", <Plug key="i" size={icon} />]
          : ["other", <Package key="i" size={icon} />];
  return (
    <span className={`plugin-icon-tile is-${kind}`} style={{ width: size, height: size }}>
      {drawn}
    </span>
  );
}

/** The kind text of a plugin type word; another word is shown as it is. */
export function useTypeText(): (type: string) => string {
  const { t } = useI18n();
  return (type) => {
    const key = TYPE_KEYS[type];
    return key === undefined ? type : t(key);
  };
}

interface CandidateCardProps {
  candidate: PackageImportCandidate;
  selected: boolean;
  selectable: boolean;
  onToggle: () => void;
}

function CandidateCard({ candidate, selected, selectable, onToggle }: CandidateCardProps) {
  const { locale } = useI18n();
  const typeText = useTypeText();
  const description = resolveLocalizedText(candidate.description, locale);
  const body = (
    <>
      {selectable ? <input type="checkbox" className="import-candidate-check" checked={selected} onChange={onToggle} /> : null}
      <TypeTile type={candidate.pluginType} size={44} />
      <span className="import-candidate-text">
        <span className="import-candidate-title">
          <span className="import-candidate-name">{resolveLocalizedText(candidate.name, locale)}</span>
          <span className="plugin-tag">{typeText(candidate.pluginType)}</span>
        </span>
        {description !== "" ? <span className="import-candidate-description">{description}</span> : null}
        <span className="import-candidate-badges">
          {candidate.publisher !== "" ? <span className="plugin-tag is-muted">{candidate.publisher}</span> : null}
          <span className="plugin-tag is-muted">v{candidate.version}</span>
        </span>
        <code className="import-candidate-id">{candidate.id}</code>
      </span>
    </>
  );
  const classes = `import-candidate${selected ? " is-selected" : ""}${selectable ? " is-selectable" : ""}`;
  return selectable ? (
    <label className={classes} data-candidate-id={candidate.id}>
      {body}
    </label>
  ) : (
    <div className={classes} data-candidate-id={candidate.id}>
      {body}
    </div>
  );
}

export interface ImportDialogProps {
  importFileName: string | null;
  importResult: PackageImportResult | null;
  selectedIds: readonly string[];
  installing: boolean;
  error: string | null;
  onToggleId: (id: string) => void;
  onInstall: () => void;
  onCancel: () => void;
}

/** The plugins found in an imported package, to pick those to install. */
export function ImportDialog(props: ImportDialogProps) {
  const { importResult, installing } = props;
  const { t } = useI18n();
  const candidates = importResult?.plugins ?? [];
  const fileName = props.importFileName ?? `${importResult?.sourceName ?? ""}.velplugin`;
  return (
    <Dialog.Root
      open={importResult !== null}
      onOpenChange={(details) => {
        if (!details.open && !installing) props.onCancel();
      }}
      closeOnEscape={!installing}
      closeOnInteractOutside={!installing}
      placement="center"
      scrollBehavior="inside"
      lazyMount
      unmountOnExit
    >
      <Portal>
        <Dialog.Backdrop className="velkora-backdrop" />
        <Dialog.Positioner>
          <Dialog.Content className="velkora-dialog import-dialog" data-testid="import-dialog">
            <Dialog.Header className="velkora-dialog-header import-dialog-header">
              <span className="plugin-icon-tile is-other">
                <Package size={20} />
              </span>
              <span className="import-dialog-heading">
                <Dialog.Title className="velkora-dialog-title">{t("plugins.import.title")}</Dialog.Title>
                <span className="import-dialog-file" title={fileName}>
                  {fileName}
                </span>
              </span>
              <button type="button" className="btn-icon import-dialog-close" aria-label={t("plugins.import.cancel")} disabled={installing} onClick={props.onCancel}>
                <X size={16} />
              </button>
            </Dialog.Header>
            <Dialog.Body className="velkora-dialog-body import-dialog-body">
              {props.error !== null ? (
                <div className="plugin-alert is-error" role="alert">
                  <strong>{t("plugins.import.installFailed")}</strong>
                  <span>{props.error}</span>
                </div>
              ) : null}
              {candidates.length > 1 ? (
                <div className="import-candidates">
                  {candidates.map((candidate) => (
                    <CandidateCard
                      key={candidate.id}
                      candidate={candidate}
                      selectable
                      selected={props.selectedIds.includes(candidate.id)}
                      onToggle={() => props.onToggleId(candidate.id)}
                    />
                  ))}
                </div>
              ) : candidates.length === 1 && props.selectedIds.includes(candidates[0]!.id) ? (
                <CandidateCard candidate={candidates[0]!} selectable={false} selected onToggle={() => undefined} />
              ) : candidates.length === 1 ? (
                // A candidate that another flow left unchosen (a marketplace package holding some
                // other plugin) keeps its check box, so that the user decides.
                <CandidateCard candidate={candidates[0]!} selectable selected={false} onToggle={() => props.onToggleId(candidates[0]!.id)} />
              ) : (
                <div className="import-empty">{t("plugins.import.noPlugins")}</div>
              )}
            </Dialog.Body>
            <Dialog.Footer className="velkora-dialog-footer">
              <Button variant="secondary" disabled={installing} onClick={props.onCancel}>
                {t("plugins.import.cancel")}
              </Button>
              {candidates.length > 0 ? (
                <Button disabled={installing || props.selectedIds.length === 0} onClick={props.onInstall}>
                  {installing ? t("plugins.import.installing") : t("plugins.import.install")}
                </Button>
              ) : null}
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
