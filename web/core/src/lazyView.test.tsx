// @vitest-environment happy-dom
import { act, render, waitFor } from "@testing-library/react";
import { Component, Suspense, type ReactNode } from "react";
import { describe, expect, test } from "vitest";
import { lazyView } from "./lazyView";
import { deferred } from "./test/fakeCore";

function Greeting({ name }: { name: string }) {
  return <p>Hello {name}</p>;
}

class Boundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(error: Error) {
    return { error: error.message };
  }
  render() {
    return this.state.error ? <p>failed: {this.state.error}</p> : this.props.children;
  }
}

describe("a view from a chunk of its own", () => {
  test("shows the fallback while its chunk loads, then the view; loads the chunk once", async () => {
    let loads = 0;
    const chunk = deferred<typeof Greeting>();
    const View = lazyView(() => {
      loads += 1;
      return chunk.promise;
    });
    const view = render(
      <Suspense fallback={<p>loading</p>}>
        <View name="Ada" />
      </Suspense>,
    );
    expect(view.container.textContent).toBe("loading");
    await act(async () => chunk.resolve(Greeting));
    await waitFor(() => expect(view.container.textContent).toBe("Hello Ada"));
    view.rerender(
      <Suspense fallback={<p>loading</p>}>
        <View name="Grace" />
      </Suspense>,
    );
    expect(view.container.textContent).toBe("Hello Grace");
    expect(loads).toBe(1);
  });

  test("a preloaded view draws in its first render, never showing the fallback", async () => {
    const View = lazyView(async () => Greeting);
    await View.preload();
    const view = render(
      <Suspense fallback={<p>loading</p>}>
        <View name="Ada" />
      </Suspense>,
    );
    expect(view.container.textContent).toBe("Hello Ada");
  });

  test("a chunk that cannot be loaded goes to the error boundary and is asked for again next time", async () => {
    let loads = 0;
    let failing = true;
    const View = lazyView(async () => {
      loads += 1;
      if (failing) throw new Error("chunk gone");
      return Greeting;
    });
    const first = render(
      <Boundary>
        <Suspense fallback={<p>loading</p>}>
          <View name="Ada" />
        </Suspense>
      </Boundary>,
    );
    await waitFor(() => expect(first.container.textContent).toBe("failed: chunk gone"));
    first.unmount();
    const failedLoads = loads;
    failing = false;
    const second = render(
      <Suspense fallback={<p>loading</p>}>
        <View name="Ada" />
      </Suspense>,
    );
    await waitFor(() => expect(second.container.textContent).toBe("Hello Ada"));
    expect(loads).toBe(failedLoads + 1);
  });
});
