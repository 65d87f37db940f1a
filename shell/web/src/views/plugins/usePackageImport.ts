// The package import of the plugins page: a chosen `.velplugin` file is sent whole to the core,
// which answers with the plugins it found (an import session); the user picks the ones to
// install, or cancels the session.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { api, logger, MAX_PACKAGE_BYTES, packageTooLarge, type PackageImportResult } from "../../api";
import { showError, showNotice } from "../notices";

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The file's bytes in standard base64: the text after the first comma of its data URL. */
export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error("Failed to read file"));
    reader.onload = () => {
      const result = reader.result;
      if (typeof result !== "string") {
        reject(new Error("Unexpected FileReader result type"));
        return;
      }
      const comma = result.indexOf(",");
      resolve(comma < 0 ? result : result.slice(comma + 1));
    };
    reader.readAsDataURL(file);
  });
}

export interface PackageImportState {
  reading: boolean;
  installing: boolean;
  importFileName: string | null;
  importResult: PackageImportResult | null;
  selectedIds: readonly string[];
  error: string | null;
  inputRef: RefObject<HTMLInputElement | null>;
  importFile: (file: File) => Promise<void>;
  /** Opens the dialog with a session that another flow started (a marketplace package). */
  openSession: (fileName: string, result: PackageImportResult, selected: readonly string[]) => boolean;
  toggleId: (id: string) => void;
  install: () => Promise<void>;
  cancel: () => void;
}

export interface ImportTexts {
  failed: string;
  installFailed: string;
  installed: (count: number) => string;
}

export function usePackageImport(texts: () => ImportTexts): PackageImportState {
  const [reading, setReading] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [importFileName, setImportFileName] = useState<string | null>(null);
  const [importResult, setImportResult] = useState<PackageImportResult | null>(null);
  const [selectedIds, setSelectedIds] = useState<readonly string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const alive = useRef(true);
  const wording = useRef(texts);
  wording.current = texts;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const emptyInput = () => {
    if (inputRef.current) inputRef.current.value = "";
  };

  const endSession = useCallback(() => {
    setImportFileName(null);
    setImportResult(null);
    setSelectedIds([]);
    setError(null);
    emptyInput();
  }, []);

  const importFile = useCallback(async (file: File) => {
    setReading(true);
    setError(null);
    setImportFileName(null);
    setImportResult(null);
    setSelectedIds([]);
    try {
      if (file.size > MAX_PACKAGE_BYTES) throw new Error(packageTooLarge(file.size));
      const data = await readFileAsBase64(file);
      const result = await api.importPluginPackage({ fileName: file.name, data });
      if (!alive.current) {
        void api.cancelPluginImport(result.sessionId).catch(() => undefined);
        return;
      }
      setImportFileName(file.name);
      setImportResult(result);
      setSelectedIds(result.plugins.map((plugin) => plugin.id));
    } catch (failure) {
      logger.error("plugins.import_failed", { fileName: file.name }, failure);
      const text = errorText(failure);
      if (alive.current) setError(text);
      showError(wording.current().failed, text);
      // The same file can be chosen again after a failure.
      emptyInput();
    } finally {
      if (alive.current) setReading(false);
    }
  }, []);

  const held = useRef<PackageImportResult | null>(null);
  held.current = importResult;

  const openSession = useCallback((fileName: string, result: PackageImportResult, selected: readonly string[]) => {
    if (held.current !== null) return false;
    held.current = result;
    setImportFileName(fileName);
    setImportResult(result);
    setSelectedIds([...selected]);
    setError(null);
    return true;
  }, []);

  const toggleId = useCallback((id: string) => {
    setSelectedIds((current) => (current.includes(id) ? current.filter((entry) => entry !== id) : [...current, id]));
  }, []);

  const install = useCallback(async () => {
    if (!importResult || selectedIds.length === 0 || installing) return;
    setInstalling(true);
    setError(null);
    const ids = [...selectedIds];
    try {
      await api.installPlugins({ sessionId: importResult.sessionId, pluginIds: ids });
      showNotice({ type: "success", title: wording.current().installed(ids.length) });
      if (alive.current) endSession();
    } catch (failure) {
      logger.error("plugins.install_failed", undefined, failure);
      const text = errorText(failure);
      if (alive.current) setError(text);
      showError(wording.current().installFailed, text);
    } finally {
      if (alive.current) setInstalling(false);
    }
  }, [importResult, selectedIds, installing, endSession]);

  const cancel = useCallback(() => {
    if (installing) return;
    if (importResult) void api.cancelPluginImport(importResult.sessionId).catch(() => undefined);
    endSession();
  }, [installing, importResult, endSession]);

  return {
    reading,
    installing,
    importFileName,
    importResult,
    selectedIds,
    error: importResult ? error : null,
    inputRef,
    importFile,
    openSession,
    toggleId,
    install,
    cancel,
  };
}
