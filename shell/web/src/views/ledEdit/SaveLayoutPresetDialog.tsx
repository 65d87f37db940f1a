import { Dialog, Portal } from "@chakra-ui/react";
import { BookmarkPlus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api, logger, useI18n, type SaveLayoutPresetRequest } from "../../api";
import { Button } from "../../controls";
import { showNotice } from "../notices";

export interface PresetDraft {
  indices: number[];
  width: number;
  height: number;
}

export interface SaveLayoutPresetDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  draft: PresetDraft | null;
  onSaved?: () => Promise<void> | void;
}

interface Fields {
  productName: string;
  brand: string;
  displayName: string;
  deviceType: string;
  imageUrl: string;
}

const EMPTY: Fields = { productName: "", brand: "", displayName: "", deviceType: "", imageUrl: "" };

/** The display name a preset gets when none is typed; none without a product name or LEDs. */
export function defaultDisplayName(productName: string, ledCount: number): string | undefined {
  const name = productName.trim();
  return name !== "" && ledCount > 0 ? `${name} - ${ledCount} LED` : undefined;
}

/** What the shell is asked to save: trimmed texts, the optional ones left out when blank. */
export function presetRequest(fields: Fields, draft: PresetDraft): SaveLayoutPresetRequest {
  const request: SaveLayoutPresetRequest = {
    productName: fields.productName.trim(),
    brand: fields.brand.trim(),
    width: draft.width,
    height: draft.height,
    indices: draft.indices,
  };
  const optional = (value: string) => (value.trim() === "" ? undefined : value.trim());
  const displayName = optional(fields.displayName);
  const deviceType = optional(fields.deviceType);
  const imageUrl = optional(fields.imageUrl);
  if (displayName !== undefined) request.displayName = displayName;
  if (deviceType !== undefined) request.deviceType = deviceType;
  if (imageUrl !== undefined) request.imageUrl = imageUrl;
  return request;
}

/** Stores a drawn matrix as a layout preset through the shell. */
export function SaveLayoutPresetDialog({ open, onOpenChange, draft, onSaved }: SaveLayoutPresetDialogProps) {
  const { t } = useI18n();
  const [fields, setFields] = useState<Fields>(EMPTY);
  const [saving, setSaving] = useState(false);
  const first = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (open) {
      setFields(EMPTY);
      setSaving(false);
    }
  }, [open]);

  const ledCount = draft?.indices.length ?? 0;
  const fallbackName = defaultDisplayName(fields.productName, ledCount);
  const canSave =
    !saving && draft !== null && ledCount > 0 && fields.productName.trim() !== "" && fields.brand.trim() !== "";

  const save = async () => {
    if (!canSave || draft === null) return;
    setSaving(true);
    try {
      const saved = await api.saveLayoutPreset(presetRequest(fields, draft));
      try {
        await onSaved?.();
      } catch (error) {
        logger.error("[SaveLayoutPresetDialog] failed to refresh presets after save", undefined, error);
      }
      showNotice({
        type: "success",
        title: t("ledPresetSave.success"),
        description: t("ledPresetSave.successDesc", { name: saved.displayName }),
      });
      onOpenChange(false);
    } catch (error) {
      logger.error(
        "[SaveLayoutPresetDialog] failed to save preset",
        { width: draft.width, height: draft.height, ledCount },
        error,
      );
      showNotice({ type: "error", title: t("ledPresetSave.failed"), description: t("ledPresetSave.failedDesc") });
    } finally {
      setSaving(false);
    }
  };

  const field = (
    key: keyof Fields,
    label: string,
    placeholder: string,
    hint: string,
    required = false,
  ) => (
    <label className="velkora-field" key={key}>
      <span className="velkora-field-label">{required ? `${label} *` : label}</span>
      <input
        ref={key === "productName" ? first : undefined}
        className="velkora-input"
        name={key}
        value={fields[key]}
        placeholder={placeholder}
        onChange={(event) => {
          const value = event.target.value;
          setFields((current) => ({ ...current, [key]: value }));
        }}
      />
      <span className="velkora-field-hint">{hint}</span>
    </label>
  );

  return (
    <Dialog.Root
      open={open}
      onOpenChange={(details) => {
        if (!saving) onOpenChange(details.open);
      }}
      closeOnEscape={!saving}
      closeOnInteractOutside={!saving}
      placement="center"
      lazyMount
      unmountOnExit
      initialFocusEl={() => first.current}
    >
      <Portal>
        <Dialog.Backdrop className="velkora-backdrop" />
        <Dialog.Positioner>
          <Dialog.Content className="velkora-dialog preset-save-dialog" data-testid="preset-save-dialog">
            <Dialog.Header className="velkora-dialog-header">
              <BookmarkPlus size={18} aria-hidden="true" />
              <div className="velkora-dialog-heading">
                <Dialog.Title className="velkora-dialog-title">{t("ledPresetSave.dialogTitle")}</Dialog.Title>
                <div className="velkora-dialog-subtitle is-wrapping">{t("ledPresetSave.dialogSubtitle")}</div>
              </div>
              <Dialog.CloseTrigger asChild disabled={saving}>
                <button type="button" className="btn-icon led-dialog-close" aria-label={t("common.close")}>
                  <X size={16} />
                </button>
              </Dialog.CloseTrigger>
            </Dialog.Header>
            <Dialog.Body className="velkora-dialog-body">
              <div className="led-badges">
                <span className="led-badge">{t("ledPresetSave.ledCount", { count: ledCount })}</span>
                <span className="led-badge">
                  {t("ledPresetSave.matrixSize", { width: draft?.width ?? 0, height: draft?.height ?? 0 })}
                </span>
              </div>
              {field("productName", t("ledPresetSave.productName"), "PRODUCT_NAME", t("ledPresetSave.productNameHint"), true)}
              {field("brand", t("ledPresetSave.brand"), "BRAND", t("ledPresetSave.brandHint"), true)}
              {field(
                "displayName",
                t("ledPresetSave.displayName"),
                fallbackName ?? "BRAND PRODUCT_NAME - 16 LED",
                t("ledPresetSave.displayNameHint", { name: fallbackName ?? t("ledPresetSave.displayNameFallback") }),
              )}
              {field("deviceType", t("ledPresetSave.type"), "Fan", t("ledPresetSave.typeHint"))}
              {field("imageUrl", t("ledPresetSave.imageUrl"), "https://example.com/fan.png", t("ledPresetSave.imageUrlHint"))}
            </Dialog.Body>
            <Dialog.Footer className="velkora-dialog-footer">
              <Button variant="secondary" disabled={saving} onClick={() => onOpenChange(false)}>
                {t("common.cancel")}
              </Button>
              <Button disabled={!canSave} onClick={() => void save()} data-testid="preset-save-confirm">
                {t(saving ? "common.saving" : "ledPresetSave.saveAction")}
              </Button>
            </Dialog.Footer>
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
