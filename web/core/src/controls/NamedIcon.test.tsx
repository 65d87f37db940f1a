// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { lookupIcon, NamedIcon } from "./NamedIcon";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("named icons", () => {
  test.each([
    ["Sparkles", "lucide-sparkles"],
    [" CircleEllipsis ", "lucide-circle-ellipsis"],
    ["Trash2", "lucide-trash"],
  ])("%j is drawn by its own icon", (name, className) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { container } = render(<NamedIcon name={name} />);
    expect(container.querySelector("svg")?.getAttribute("class")).toContain(className);
    expect(warn).not.toHaveBeenCalled();
  });

  test.each(["constructor", "__proto__", "toString", "hasOwnProperty", "", "NoSuchIcon", "SparklesIcon", "LucideSparkles", "icons", "createLucideIcon", null])(
    "%j draws Component with a warning",
    (name) => {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      expect(lookupIcon(name)).toBeUndefined();
      const { container } = render(<NamedIcon name={name} />);
      expect(container.querySelector("svg")?.getAttribute("class")).toContain("lucide-component");
      expect(warn).toHaveBeenCalledTimes(1);
    },
  );

  test.each([
    ["", 0],
    [null, 0],
    ["NoSuchIcon", 1],
  ])("with warnWhenEmpty off, %j draws Component with %d warnings", (name, warnings) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { container } = render(<NamedIcon name={name} warnWhenEmpty={false} />);
    expect(container.querySelector("svg")?.getAttribute("class")).toContain("lucide-component");
    expect(warn).toHaveBeenCalledTimes(warnings);
  });
});
