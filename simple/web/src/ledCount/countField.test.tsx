// @vitest-environment happy-dom
// The typed LED count: kept as typed while the user types, clamped into the output's bounds only
// when the field is left or Enter is pressed.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, expect, test } from "vitest";
import { CountField } from "./LedCountDialog";

afterEach(() => cleanup());

function Field({ taken }: { taken: number[] }) {
  const [count, setCount] = useState(24);
  return (
    <CountField
      count={count}
      min={10}
      max={300}
      onChange={(value) => {
        taken.push(value);
        setCount(value);
      }}
    />
  );
}

const typed = (input: HTMLInputElement, texts: string[]) => {
  for (const text of texts) fireEvent.change(input, { target: { value: text } });
};

test.each([
  ["30 typed over a minimum of 10 gives 30", ["3", "30"], "blur", [30, 30], "30"],
  ["a count below the minimum is raised when the field is left", ["5"], "blur", [10], "10"],
  ["a count above the maximum is lowered on Enter", ["4", "40", "400"], "enter", [40, 300], "300"],
  ["an emptied field goes back to the count", [""], "blur", [], "24"],
])("%s", (_name, texts, how, taken, shown) => {
  const values: number[] = [];
  const { container } = render(<Field taken={values} />);
  const input = container.querySelector("input") as HTMLInputElement;
  typed(input, texts);
  // While typing nothing is clamped: the field shows what was typed.
  expect(input.value).toBe(texts.at(-1));
  if (how === "blur") fireEvent.blur(input);
  else fireEvent.keyDown(input, { key: "Enter" });
  expect(values).toEqual(taken);
  expect(input.value).toBe(shown);
});
