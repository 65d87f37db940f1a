// A kit part that many elements of a screen carry (a hint tooltip on each device card and tree
// row, a menu on each row) holds a state machine, its styles and its listeners for each of them
// from the first render on, some 8 to 13 MiB of the web process for the home screen's ten devices.
// `WakeOnUse` draws the element bare until the user first reaches it, then draws the kit part
// around it and hands it the event that woke it.
import { mergeRefs } from "@chakra-ui/react";
import {
  cloneElement,
  useEffect,
  useRef,
  useState,
  type FocusEvent,
  type MouseEvent,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
  type Ref,
} from "react";

/** What wakes the part: the pointer coming over the element, the focus, or a context-menu request. */
export type WakeEvent = "pointer" | "focus" | "contextmenu";

/** The waking event, handed again to the element the woken part draws. */
type Replay = (element: HTMLElement) => void;

export interface WakeOnUseProps {
  /** The events that wake the part. */
  on: readonly WakeEvent[];
  /** Drawn awake from the start (a part whose state is held from outside, say). */
  awake?: boolean;
  /** Resolves once the part can be drawn (its chunk loaded); waking waits for it. */
  ready?: () => Promise<unknown>;
  /** The element, with the handlers that wake the part. */
  children: ReactElement;
  /** The woken part around the element it is given (the same element, with a reference of ours). */
  render: (element: ReactElement) => ReactNode;
}

type ElementProps = {
  ref?: Ref<HTMLElement>;
  onPointerEnter?: (event: PointerEvent<HTMLElement>) => void;
  onFocus?: (event: FocusEvent<HTMLElement>) => void;
  onContextMenu?: (event: MouseEvent<HTMLElement>) => void;
};

// The pointer is already over the new element: a move tells the part so (a tooltip then waits its
// delay and opens, as it would have for the first move over the element).
function replayPointer(event: PointerEvent<HTMLElement>): Replay {
  const init: PointerEventInit = {
    bubbles: true,
    clientX: event.clientX,
    clientY: event.clientY,
    pointerId: event.pointerId,
    pointerType: event.pointerType,
    isPrimary: event.isPrimary,
  };
  return (element) => element.dispatchEvent(new PointerEvent("pointermove", init));
}

// The old element left the document with the focus: the new one takes it (and the part sees it).
function replayFocus(): Replay {
  return (element) => element.focus();
}

function replayContextMenu(event: MouseEvent<HTMLElement>): Replay {
  const init: MouseEventInit = {
    bubbles: true,
    cancelable: true,
    clientX: event.clientX,
    clientY: event.clientY,
    screenX: event.screenX,
    screenY: event.screenY,
    button: 2,
    buttons: event.buttons,
  };
  return (element) => element.dispatchEvent(new MouseEvent("contextmenu", init));
}

export function WakeOnUse({ on, awake = false, ready, children, render }: WakeOnUseProps) {
  const [woken, setWoken] = useState(awake);
  const replay = useRef<Replay | null>(null);
  const element = useRef<HTMLElement | null>(null);
  const waking = useRef(false);
  const props = children.props as ElementProps;

  // After the part's own effects have run (its machine started), as parents' effects do.
  useEffect(() => {
    const pending = replay.current;
    if (!woken || !pending || !element.current) return;
    replay.current = null;
    pending(element.current);
  }, [woken]);

  if (woken || awake) return render(cloneElement(children as ReactElement<ElementProps>, { ref: mergeRefs(element, props.ref) }));

  const wake = (next: Replay) => {
    if (waking.current) return;
    waking.current = true;
    replay.current = next;
    if (!ready) {
      setWoken(true);
      return;
    }
    ready().then(
      () => setWoken(true),
      () => {
        // The part could not be loaded: the element stays bare, and tries again when next used.
        waking.current = false;
        replay.current = null;
      },
    );
  };
  const handlers: ElementProps = {};
  if (on.includes("pointer"))
    handlers.onPointerEnter = (event) => {
      props.onPointerEnter?.(event);
      if (event.pointerType !== "touch") wake(replayPointer(event));
    };
  if (on.includes("focus"))
    handlers.onFocus = (event) => {
      props.onFocus?.(event);
      wake(replayFocus());
    };
  if (on.includes("contextmenu"))
    handlers.onContextMenu = (event) => {
      props.onContextMenu?.(event);
      event.preventDefault();
      wake(replayContextMenu(event));
    };
  return cloneElement(children as ReactElement<ElementProps>, handlers);
}
