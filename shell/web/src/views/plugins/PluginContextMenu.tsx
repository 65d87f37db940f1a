import { Dialog, Menu, Portal } from "@chakra-ui/react";
import { Copy, Database, FolderOpen, RotateCcw, SquareCheckBig, Trash2 } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { api, logger, resolveLocalizedText, useI18n } from "../../api";
import { Button, MenuPanel } from "../../controls";
import { showError, showNotice } from "../notices";
import type { AnyPlugin } from "./pluginRules";

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export interface PluginActionCallbacks {
  onMultiSelect: (id: string) => void;
  onPluginDeleted: () => Promise<void>;
  onBeforeMutatePlugin: (id: string) => Promise<void> | void;
  onMutatingChange: (id: string, on: boolean) => void;
}

export interface PluginContextMenuProps extends PluginActionCallbacks {
  plugin: AnyPlugin;
  children: ReactNode;
}

/** The right-click menu of an installed plugin's card, with its delete and reset dialogs. */
export function PluginContextMenu({ plugin, children, ...callbacks }: PluginContextMenuProps) {
  const { t, locale } = useI18n();
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);

  const choose = (value: string) => {
    if (value === "copy-id") void navigator.clipboard?.writeText(plugin.id).catch(() => undefined);
    else if (value === "multi-select") callbacks.onMultiSelect(plugin.id);
    else if (value === "open-plugin-dir")
      api.openPluginDirById(plugin.id).catch((error: unknown) => logger.error("plugins.open_plugin_dir_failed", { pluginId: plugin.id }, error));
    else if (value === "open-data-dir")
      api.openPluginDataDir(plugin.id).catch((error: unknown) => logger.error("plugins.open_data_dir_failed", { pluginId: plugin.id }, error));
    else if (value === "reset") setResetOpen(true);
    else if (value === "delete") setDeleteOpen(true);
  };

  const name = resolveLocalizedText(plugin.name, locale);
  return (
    <>
      <Menu.Root onSelect={(details) => choose(details.value)} lazyMount unmountOnExit>
        <Menu.ContextTrigger asChild>{children}</Menu.ContextTrigger>
        <MenuPanel className="plugin-context-menu">
          <Menu.Item value="copy-id">
            <Copy size={14} />
            {t("plugins.context.copyId")}
          </Menu.Item>
          <Menu.Item value="multi-select">
            <SquareCheckBig size={14} />
            {t("plugins.context.multiSelect")}
          </Menu.Item>
          <Menu.Separator />
          <Menu.Item value="open-plugin-dir">
            <FolderOpen size={14} />
            {t("plugins.context.openPluginDir")}
          </Menu.Item>
          {plugin.dataDir ? (
            <Menu.Item value="open-data-dir">
              <Database size={14} />
              {t("plugins.context.openDataDir")}
            </Menu.Item>
          ) : null}
          <Menu.Separator />
          {plugin.builtIn ? (
            <Menu.Item value="reset" className="is-danger">
              <RotateCcw size={14} />
              {t("plugins.context.resetToDefault")}
            </Menu.Item>
          ) : (
            <Menu.Item value="delete" className="is-danger">
              <Trash2 size={14} />
              {t("plugins.context.delete")}
            </Menu.Item>
          )}
        </MenuPanel>
      </Menu.Root>
      <DeletePluginDialog
        open={deleteOpen}
        onOpenChange={setDeleteOpen}
        pluginId={plugin.id}
        pluginName={name}
        reimportsOnRefresh={plugin.reimportsOnRefresh}
        variant="delete"
        onConfirm={callbacks.onPluginDeleted}
        onBeforeMutatePlugin={callbacks.onBeforeMutatePlugin}
        onMutatingChange={callbacks.onMutatingChange}
      />
      <DeletePluginDialog
        open={resetOpen}
        onOpenChange={setResetOpen}
        pluginId={plugin.id}
        pluginName={name}
        reimportsOnRefresh={plugin.reimportsOnRefresh}
        variant="reset"
        onConfirm={callbacks.onPluginDeleted}
        onBeforeMutatePlugin={callbacks.onBeforeMutatePlugin}
        onMutatingChange={callbacks.onMutatingChange}
      />
    </>
  );
}

export interface DeletePluginDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  pluginId: string;
  pluginName: string;
  reimportsOnRefresh: boolean;
  variant: "delete" | "reset";
  onConfirm: () => Promise<void>;
  onBeforeMutatePlugin: (id: string) => Promise<void> | void;
  onMutatingChange: (id: string, on: boolean) => void;
}

/** Confirms deleting a plugin or resetting a built-in one, with or without its data. */
export function DeletePluginDialog(props: DeletePluginDialogProps) {
  const { open, onOpenChange, pluginId, variant } = props;
  const { t } = useI18n();
  const [alsoData, setAlsoData] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const key = variant === "delete" ? "plugins.delete" : "plugins.reset";

  useEffect(() => {
    if (!open) return;
    setAlsoData(false);
    setError(null);
  }, [open]);

  const openChange = (next: boolean) => {
    if (busy) return;
    if (next) {
      setAlsoData(false);
      setError(null);
    }
    onOpenChange(next);
  };

  const confirm = async () => {
    setBusy(true);
    setError(null);
    props.onMutatingChange(pluginId, true);
    try {
      await props.onBeforeMutatePlugin(pluginId);
      await nextFrame();
      if (variant === "delete") await api.deletePlugin(pluginId, alsoData);
      else await api.resetPlugin(pluginId, alsoData);
      await props.onConfirm();
      showNotice({ type: "success", title: t(`${key}.succeeded`) });
      setAlsoData(false);
      onOpenChange(false);
    } catch (failure) {
      logger.error(variant === "delete" ? "plugins.delete_failed" : "plugins.reset_failed", { pluginId }, failure);
      const text = errorText(failure);
      setError(text);
      showError(t(`${key}.failedTitle`), text);
    } finally {
      props.onMutatingChange(pluginId, false);
      setBusy(false);
    }
  };

  return (
    <Dialog.Root
      role="alertdialog"
      open={open}
      onOpenChange={(details) => openChange(details.open)}
      onExitComplete={() => {
        setAlsoData(false);
        setError(null);
      }}
      closeOnEscape={!busy}
      closeOnInteractOutside={!busy}
      placement="center"
      lazyMount
      unmountOnExit
    >
      <Portal>
        <Dialog.Backdrop className="velkora-backdrop" />
        <Dialog.Positioner>
          <Dialog.Content className="velkora-dialog plugin-delete-dialog" data-testid={`plugin-${variant}-dialog`}>
            <Dialog.Header className="velkora-dialog-header is-stacked">
              <Dialog.Title className="velkora-dialog-title">{t(`${key}.title`)}</Dialog.Title>
            </Dialog.Header>
            <Dialog.Body className="velkora-dialog-body plugin-delete-body">
              <p>{t(`${key}.message`, { name: props.pluginName })}</p>
              {error !== null ? (
                <div className="plugin-alert is-error" role="alert">
                  <strong>{t(`${key}.failedTitle`)}</strong>
                  <span>{error}</span>
                </div>
              ) : null}
              {variant === "delete" && props.reimportsOnRefresh ? (
                <div className="plugin-notice is-warning">{t("plugins.delete.importDevNotice")}</div>
              ) : null}
              <label className="plugin-checkbox">
                <input type="checkbox" checked={alsoData} disabled={busy} onChange={(event) => setAlsoData(event.target.checked)} />
                <span>{t(variant === "delete" ? "plugins.delete.alsoDeleteData" : "plugins.reset.alsoResetData")}</span>
              </label>
            </Dialog.Body>
            <Dialog.Footer className="velkora-dialog-footer">
              <Button variant="secondary" disabled={busy} onClick={() => openChange(false)}>
                {t(`${key}.cancel`)}
              </Button>
              <Button className={variant === "delete" ? "btn-danger" : ""} isLoading={busy} onClick={() => void confirm()}>
                {t(`${key}.confirm`)}
              </Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
