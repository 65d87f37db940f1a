import { ChakraProvider } from "@chakra-ui/react";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { pageSystem } from "../../theme";
import { RootView } from "./RootView";

/**
 * The reduced page of a start that failed: the root view without the translation providers and
 * the notice area, inside only the component kit that draws it.
 */
export function BareRootView() {
  return (
    <ChakraProvider value={pageSystem}>
      <RootView />
    </ChakraProvider>
  );
}

interface State {
  failed: boolean;
}

/**
 * Around the providers of the page's first render: when that render fails, the bare root view is
 * drawn in their place (React 19 would otherwise leave the page blank), and the failure is told on
 * the console as the start-up's other failures are.
 */
export class StartBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[bootstrap] Failed to start app", error, info.componentStack);
  }

  override render(): ReactNode {
    return this.state.failed ? <BareRootView /> : this.props.children;
  }
}
