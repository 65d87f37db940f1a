import { useEffect, useState } from "react";
import { getCoreRpcClient, isInShell, logger, resolveLocalizedText, useI18n } from "../../api";
import type { ExtensionPageShortcut } from "../../navigation";
import { extensionFrameSandbox, resolveExtensionPage } from "./extensionPageUrl";
import "./extensionPage.css";

export interface ExtensionPageViewProps {
  shortcut: ExtensionPageShortcut;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** One enabled extension's own page in a frame that fills the content area. */
export function ExtensionPageView({ shortcut }: ExtensionPageViewProps) {
  const { t, locale } = useI18n();
  const [url, setUrl] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reloads, setReloads] = useState(0);
  const { id, page } = shortcut;
  const desktopOnly = page.type === "path" && !isInShell();

  useEffect(() => {
    if (desktopOnly) return;
    let current = true;
    setUrl(null);
    setError(null);
    setLoading(true);
    const wsUrl = getCoreRpcClient().getConnectionState().url;
    resolveExtensionPage(id, page, locale, wsUrl).then(
      (resolved) => {
        if (current) setUrl(resolved);
      },
      (failure: unknown) => {
        if (!current) return;
        logger.error("plugins.page.resolve_failed", { extId: id }, failure);
        setError(errorText(failure));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [desktopOnly, id, page.type, page.value, locale, reloads]);

  const title = resolveLocalizedText(shortcut.name, locale);
  let body;
  if (desktopOnly)
    body = (
      <div className="extension-page-alert is-warning" role="alert">
        <strong>{t("plugins.page.desktopOnly")}</strong>
        <span>{t("plugins.page.desktopOnlyDescription")}</span>
      </div>
    );
  else if (error !== null)
    body = (
      <div className="extension-page-failed">
        <div className="extension-page-alert is-error" role="alert">
          <strong>{t("plugins.page.loadFailed")}</strong>
          <span>{t("plugins.page.loadFailedDescription", { message: error })}</span>
        </div>
        <button type="button" className="plugin-xs-button is-outline" onClick={() => setReloads((count) => count + 1)}>
          {t("plugins.page.reload")}
        </button>
      </div>
    );
  else
    body = (
      <div className="extension-page-stage">
        {url !== null ? (
          <iframe
            key={`${url}#${reloads}`}
            className="extension-page-frame"
            title={title}
            src={url}
            sandbox={extensionFrameSandbox(url, globalThis.location?.origin)}
            onLoad={() => setLoading(false)}
            onError={() => {
              setLoading(false);
              setError(t("plugins.page.loadFailed"));
            }}
          />
        ) : null}
        {loading ? (
          <div className="extension-page-loading" role="status">
            <span className="plugin-spinner is-large" />
            <strong>{t("plugins.page.loadingTitle")}</strong>
          </div>
        ) : null}
      </div>
    );
  return (
    <div className="extension-page-shell" data-ext-id={id}>
      {body}
    </div>
  );
}
