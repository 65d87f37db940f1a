// @vitest-environment happy-dom
import { ChakraProvider } from "@chakra-ui/react";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { i18n } from "../api";
import { initEnglishMessages } from "../test/standInCore";
import { pageSystem } from "@velkora/web-core/theme/system";
import { Button } from "./Button";
import { LabeledSelect } from "./LabeledSelect";
import { LabeledSlider } from "./LabeledSlider";
import { RippleCard } from "./RippleCard";

beforeAll(initEnglishMessages);

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function withKit(children: ReactNode) {
  return <ChakraProvider value={pageSystem}>{children}</ChakraProvider>;
}

describe("RippleCard", () => {
  test("a plain card sets no style variables and adds no ripples", () => {
    render(<RippleCard data-testid="card">content</RippleCard>);
    const card = screen.getByTestId("card");
    expect(card.className).toBe("device-card");
    fireEvent.mouseMove(card, { clientX: 10, clientY: 10 });
    fireEvent.mouseDown(card, { clientX: 10, clientY: 10 });
    expect(card.getAttribute("style")).toBeNull();
    expect(screen.queryAllByTestId("ripple")).toHaveLength(0);
  });

  test("a hoverable card follows the pointer and hides the spotlight on leave", () => {
    render(<RippleCard data-testid="card" hoverable className="extra" style={{ color: "red" }} />);
    const card = screen.getByTestId("card");
    expect(card.className).toBe("device-card card-interactive extra");
    expect(card.style.cursor).toBe("pointer");
    expect(card.style.color).toBe("red");
    fireEvent.mouseMove(card, { clientX: 30, clientY: 12 });
    expect(card.style.getPropertyValue("--mouse-x")).toBe("30px");
    expect(card.style.getPropertyValue("--mouse-y")).toBe("12px");
    expect(card.style.getPropertyValue("--spotlight-opacity")).toBe("1");
    fireEvent.mouseLeave(card);
    expect(card.style.getPropertyValue("--spotlight-opacity")).toBe("0");
  });

  test("a press adds a ripple centred on the press point, then the caller's handler runs", () => {
    const order: string[] = [];
    const onMouseDown = vi.fn(() => order.push(`caller:${screen.queryAllByTestId("ripple").length}`));
    render(<RippleCard data-testid="card" ripple rippleColor="#f00" onMouseDown={onMouseDown} />);
    const card = screen.getByTestId("card");
    vi.spyOn(card, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 200, 100));
    fireEvent.mouseDown(card, { clientX: 50, clientY: 40 });
    fireEvent.mouseDown(card, { clientX: 60, clientY: 40 });
    const ripples = screen.getAllByTestId("ripple");
    expect(ripples).toHaveLength(2);
    const first = ripples[0] as HTMLElement;
    expect([first.style.width, first.style.left, first.style.top]).toEqual(["200px", "-50px", "-60px"]);
    expect(first.style.background).toContain("#f00");
    expect(onMouseDown).toHaveBeenCalledTimes(2);
    fireEvent.animationEnd(first);
    expect(screen.getAllByTestId("ripple")).toHaveLength(1);
  });
});

describe("Button", () => {
  test("while loading it is disabled and shows the spinning glyph instead of its icon", () => {
    render(
      <Button isLoading icon={<i data-testid="icon" />} variant="secondary" className="wide">
        Save
      </Button>,
    );
    const button = screen.getByRole("button");
    expect(button.className).toBe("btn btn-secondary wide");
    expect(button).toHaveProperty("disabled", true);
    expect(button.textContent).toBe("↻Save");
    expect(screen.queryByTestId("icon")).toBeNull();
  });
});

describe("LabeledSelect", () => {
  test("without a choice it shows the placeholder of the page's language", async () => {
    const options = [{ value: "a", label: "A" }];
    render(withKit(<LabeledSelect value="none" portalled={false} onChange={() => undefined} options={options} />));
    expect(screen.getByText("Select...")).toBeTruthy();
    await i18n.changeLanguage("fr");
    try {
      await waitFor(() => expect(screen.getByText("Sélectionner...")).toBeTruthy());
    } finally {
      await i18n.changeLanguage("en-US");
    }
  });

  test("a numeric value receives the picked option as a number", async () => {
    const onChange = vi.fn();
    render(
      withKit(
        <LabeledSelect
          label="Quality"
          valueText="2 of 3"
          value={2}
          portalled={false}
          onChange={onChange}
          options={[
            { value: 1, label: "One" },
            { value: 2, label: "Two", description: "the middle one" },
            { value: 3, label: "Three" },
          ]}
        />,
      ),
    );
    expect(screen.getByText("Quality")).toBeTruthy();
    expect(screen.getByText("2 of 3")).toBeTruthy();
    const trigger = screen.getByRole("combobox");
    fireEvent.click(trigger);
    await waitFor(() => expect(trigger.getAttribute("aria-expanded")).toBe("true"));
    fireEvent.click(screen.getByRole("option", { name: "Three" }));
    await waitFor(() => expect(onChange).toHaveBeenCalled());
    expect(onChange.mock.calls).toEqual([[3]]);
  });
});

describe("LabeledSlider", () => {
  test("a keyboard step reports the new value live and commits it when the change ends", async () => {
    const onChange = vi.fn();
    const onCommit = vi.fn();
    function Owner() {
      const [value, setValue] = useState(40);
      const change = (next: number) => {
        onChange(next);
        setValue(next);
      };
      return <LabeledSlider label="Brightness" value={value} min={0} max={100} onChange={change} onCommit={onCommit} formatValue={(v) => `${v}%`} />;
    }
    render(withKit(<Owner />));
    expect(screen.getByText("40%")).toBeTruthy();
    const thumb = screen.getByRole("slider");
    fireEvent.focus(thumb);
    fireEvent.keyDown(thumb, { key: "ArrowRight" });
    fireEvent.keyUp(thumb, { key: "ArrowRight" });
    await waitFor(() => expect(onCommit).toHaveBeenCalled());
    expect(onChange.mock.calls).toEqual([[41]]);
    expect(onCommit.mock.calls).toEqual([[41]]);
    expect(screen.getByText("41%")).toBeTruthy();
  });

  test("a range hands over both ends and shows them as low - high", () => {
    render(withKit(<LabeledSlider label="Range" value={[20, 80]} min={0} max={100} />));
    expect(screen.getByText("20 - 80")).toBeTruthy();
    expect(screen.getAllByRole("slider")).toHaveLength(2);
  });
});
