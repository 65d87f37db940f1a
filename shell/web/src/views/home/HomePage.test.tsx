// @vitest-environment happy-dom
// The home page fades in when the view changes to it, never as the first screen of the interface:
// a fade there would hold back the window's first painted frame.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeAll, expect, test, vi } from "vitest";
import { initEnglishMessages, renderThemed } from "../../test/standInCore";
import { HomePage } from "./HomePage";

let painted = false;
vi.mock("@velkora/web-core/api/startupMarks", async (original) => ({
  ...(await original<typeof import("@velkora/web-core/api/startupMarks")>()),
  firstFramePainted: () => painted,
}));

beforeAll(initEnglishMessages);
afterEach(cleanup);

test.each([
  [false, "the first screen", false],
  [true, "a later change of view", true],
])("painted before: %s (%s) fades in: %s", (paintedBefore, _when, fades) => {
  painted = paintedBefore;
  const { container } = renderThemed(<HomePage devices={[]} effects={[]} onNavigate={() => undefined} />);
  const page = container.querySelector(".home-page");
  expect(page).not.toBeNull();
  expect(page?.classList.contains("home-page-fade-in")).toBe(fades);
});
