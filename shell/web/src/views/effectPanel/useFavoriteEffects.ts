import { useCallback, useMemo } from "react";
import { appConfigStore, logger, useAppConfigField } from "../../api";
import { toggledFavorites } from "./panelRules";

export interface FavoriteEffects {
  favoriteEffectIds: string[];
  favoriteEffectIdSet: ReadonlySet<string>;
  isFavoriteEffect(id: string): boolean;
  toggleFavoriteEffect(id: string): void;
}

/** The favourite effects of the interface settings; a toggle applies to the list as the store holds it. */
export function useFavoriteEffects(): FavoriteEffects {
  const [favoriteEffectIds] = useAppConfigField("favoriteEffectIds", appConfigStore.setFavoriteEffectIds);
  const favoriteEffectIdSet = useMemo(() => new Set(favoriteEffectIds), [favoriteEffectIds]);
  const isFavoriteEffect = useCallback((id: string) => favoriteEffectIdSet.has(id.trim()), [favoriteEffectIdSet]);
  const toggleFavoriteEffect = useCallback((id: string) => {
    const trimmed = id.trim();
    if (trimmed === "") return;
    appConfigStore
      .setFavoriteEffectIds((current: string[]) => toggledFavorites(current, trimmed))
      .catch((error: unknown) => logger.error("settings.favoriteEffectIds.set_failed", { id: trimmed }, error));
  }, []);
  return { favoriteEffectIds, favoriteEffectIdSet, isFavoriteEffect, toggleFavoriteEffect };
}
