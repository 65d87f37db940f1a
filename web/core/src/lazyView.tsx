// Views that are not on a page's first screen come from chunks of their own, loaded when they are
// first drawn or earlier with `preload` (when the page knows that it is about to show them). A
// view whose chunk has already arrived draws at once, without suspending: a page that preloads
// never shows the fallback of the Suspense boundary above the view. A chunk that failed to load
// is asked for again the next time the view is drawn; the failure itself goes to the nearest error
// boundary.
import { lazy, useEffect, useRef, useState, type ComponentType, type JSX, type LazyExoticComponent, type ReactNode } from "react";
import { afterFirstPaint, firstFramePainted } from "./api/startupMarks";

export interface LazyView<P> {
  (props: P): JSX.Element;
  /** Starts loading the view's chunk (once); resolves when it has arrived or failed. */
  preload(): Promise<unknown>;
}

/** A view drawn from the component that `load` resolves to (an import of its chunk). */
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const start = (): Promise<ComponentType<P>> => {
    loading ??= load().then(
      (component) => (loaded = component),
      (reason: unknown) => {
        loading = null;
        suspending = lazy(() => start().then((component) => ({ default: component })));
        throw reason;
      },
    );
    return loading;
  };
  // React's own lazy component, for a view drawn before its chunk arrived.
  let suspending: LazyExoticComponent<ComponentType<P>> = lazy(() => start().then((component) => ({ default: component })));

  function View(props: P) {
    // A view keeps the way it was first drawn: switching it over would mount it anew.
    const drawnDirectly = useRef(loaded !== null);
    const Loaded = loaded;
    if (drawnDirectly.current && Loaded) return <Loaded {...props} />;
    const Suspending = suspending as unknown as ComponentType<P>;
    return <Suspending {...props} />;
  }
  return Object.assign(View, { preload: () => start().catch(() => undefined) });
}

/**
 * True from the first time `open` is true on: a dialog from a chunk of its own is drawn only once
 * it has been opened, and then stays drawn (for its closing animation and its next opening).
 */
export function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}

/**
 * Draws `children` once the page's first screen has been painted (see `afterFirstPaint`): for a
 * part that the first screen can do without, such as the notice area, whose first notice then
 * shows a frame later instead of holding up that screen.
 */
export function AfterFirstPaint({ children }: { children: ReactNode }): JSX.Element | null {
  return useFirstScreenPainted() ? <>{children}</> : null;
}

/** False until the page's first screen has been painted (see `afterFirstPaint`), then true. */
export function useFirstScreenPainted(): boolean {
  const [painted, setPainted] = useState(firstFramePainted);
  useEffect(() => {
    if (!painted) afterFirstPaint(() => setPainted(true));
  }, [painted]);
  return painted;
}
