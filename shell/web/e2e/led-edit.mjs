// End-to-end test of the LED layout dialogs: the built page in Browser mode, in Chromium, against
// a real VelkoraCore with a test extension (fixtures/led-edit) whose one output may be laid out
// with 1 to 60 LEDs and which writes what each frame shows on it into its data folder.
// - The Edit LEDs dialog, opened from the device tree's row menu, lights the whole length on the
//   device while it is open (first and last LED red, the rest green), follows the chosen count,
//   and its save changes `leds_count` in `get_devices`; closing it ends the preview.
// - In full mode a 3 x 3 matrix drawn in the matrix editor with one stroke is saved as one
//   "Matrix" segment with its LED map.
// Screenshots of both dialogs and of the matrix editor are kept as test artefacts.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { check, eventually, installFixturePlugin, runEndToEnd, screenshotAtRest, settled } from "../../../web/core/e2e/support.mjs";

const fixture = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "led-edit");
const EXTENSION_ID = "e2e.led_edit";
const PORT = "e2e:edit-strip";

let dataDir;
const frame = () => {
  try {
    return readFileSync(join(dataDir, "frame-main.txt"), "utf8");
  } catch {
    return "";
  }
};
const waitForFrame = (pattern, what) =>
  eventually(async () => pattern.test(frame()), 10_000, `${what} (frame ${JSON.stringify(frame())})`);
const sentFrames = [];

await runEndToEnd(
  "led-edit",
  {
    prepare: ({ config }) => {
      dataDir = installFixturePlugin(config, fixture, EXTENSION_ID);
    },
    page: { viewport: { width: 1280, height: 860 }, colorScheme: "light" },
    beforeOpen: ({ page }) => {
      page.on("websocket", (socket) => socket.on("framesent", ({ payload }) => sentFrames.push(String(payload))));
    },
  },
  async ({ env: { artifacts }, page, rpc }) => {
    await eventually(async () => (await page.locator('[data-notice-id="startup-status"]').count()) === 0, 20_000, "the start-up notice to go");

    const row = page.locator(`[role="treeitem"][data-scope-key="dev:${PORT}"]`);
    await row.waitFor({ timeout: 20_000 });
    const openEditor = async () => {
      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Edit LEDs" }).click();
      const dialog = page.getByTestId("led-edit-dialog");
      await dialog.waitFor({ timeout: 5_000 });
      return dialog;
    };
    const outputOf = async () =>
      (await rpc.call("get_devices")).find((device) => device.port === PORT)?.outputs.find((output) => output.id === "main");

    // ---- Simple mode: the preview lights the chosen length; the save changes the count ----
    let dialog = await openEditor();
    await dialog.getByText("Main", { exact: true }).waitFor({ timeout: 10_000 });
    check((await dialog.getAttribute("data-mode")) === "simple", "an output without segments opens in simple mode");
    await waitForFrame(/^RG{8}RK*$/, "the preview of the output's 10 LEDs");
    const count = dialog.locator('input[name="count-main"]');
    await count.fill("20");
    await waitForFrame(/^RG{18}RK*$/, "the preview of 20 LEDs");
    check((await dialog.getByTestId("output-badge").textContent()) === "20 / 60 LEDs", "the badge shows the chosen count");
    await screenshotAtRest(page, join(artifacts, "led-edit-simple.png"));
    await dialog.getByTestId("led-edit-save").click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    const saved = await eventually(async () => {
      const out = await outputOf();
      return out?.leds_count === 20 ? out : null;
    }, 10_000, "get_devices to report 20 LEDs");
    check(saved.segments.length === 1 && saved.segments[0].segment_type === "Linear", "one line segment is stored");
    check(saved.segments[0].name === "Main", `the line is named after the output (${saved.segments[0].name})`);
    // The preview has ended: the device no longer shows the pattern, and shows 20 LEDs again.
    await eventually(async () => frame().length === 20 && !/^RG+R/.test(frame()), 10_000, `the preview to end (frame ${frame()})`);

    // ---- Full mode: a 3 x 3 matrix drawn with one stroke ----
    dialog = await openEditor();
    await dialog.getByText("Main", { exact: true }).waitFor({ timeout: 10_000 });
    await dialog.getByRole("radio", { name: "Full" }).click();
    await dialog.locator('[data-output="main"] .led-segment-card').first().waitFor({ timeout: 5_000 });
    await settled(page);
    // Simple mode's sessions end with the switch: the device goes back to its own frames.
    await eventually(async () => frame().length === 20, 10_000, `the simple preview to end (frame ${frame()})`);
    await screenshotAtRest(page, join(artifacts, "led-edit-full.png"));
    const lineCard = dialog.locator('[data-output="main"] .led-segment-card').first();
    await lineCard.hover();
    await lineCard.getByRole("button", { name: "Delete" }).click();
    check((await dialog.getByTestId("output-badge").textContent()) === "0 / 60 LEDs", "the deleted line leaves nothing");
    await dialog.getByTestId("add-segment").click();
    const add = page.getByTestId("led-add-dialog");
    await add.waitFor({ timeout: 5_000 });
    await add.getByRole("radio", { name: /Matrix/ }).click();
    const canvas = add.getByTestId("matrix-canvas");
    await canvas.waitFor({ timeout: 5_000 });
    // The auto-fill form starts from the grid size of the budget (60 LEDs: 10 rows of 6) and
    // takes typed sizes; closed again without filling.
    const fillButton = add.getByRole("button", { name: "Auto Fill" });
    await fillButton.click();
    const fill = page.getByTestId("matrix-fill");
    await fill.waitFor({ timeout: 5_000 });
    check((await fill.locator('input[name="rows"]').inputValue()) === "10", "the form starts with 10 rows");
    check((await fill.locator('input[name="cols"]').inputValue()) === "6", "the form starts with 6 columns");
    await fill.locator('input[name="rows"]').fill("3");
    await eventually(async () => (await fill.getByTestId("matrix-fill-confirm").textContent()) === "Auto Fill (18)", 5_000, "the fill button to offer 18");
    await fillButton.click();
    await fill.waitFor({ state: "hidden", timeout: 5_000 });
    check(await add.isVisible(), "closing the form keeps the Add dialog open");
    await settled(page);
    const box = await canvas.boundingBox();
    const view = await canvas.evaluate((element) => ({
      scale: Number(element.dataset.scale),
      x: Number(element.dataset.offsetX),
      y: Number(element.dataset.offsetY),
    }));
    const at = (col, row) => ({
      x: box.x + view.x + (col * 1.08 + 0.5) * view.scale,
      y: box.y + view.y + (row * 1.08 + 0.5) * view.scale,
    });
    // Serpentine rows: along row 0, back along row 1, along row 2.
    const path = [
      [0, 0], [1, 0], [2, 0],
      [2, 1], [1, 1], [0, 1],
      [0, 2], [1, 2], [2, 2],
    ];
    const start = at(0, 0);
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    for (const [col, row] of path.slice(1)) {
      const point = at(col, row);
      await page.mouse.move(point.x, point.y, { steps: 4 });
    }
    await page.mouse.up();
    await eventually(async () => (await add.getByTestId("matrix-selected").textContent()) === "Selected 9 / 60", 5_000, "nine cells to be marked");
    check((await add.getByTestId("matrix-size").textContent()) === "3×3", "the matrix is 3 x 3");
    // The Add dialog lights the segment's place: LEDs 0 to 8 from the start of the output.
    await waitForFrame(/^RG{7}RK*$/, "the preview of the nine matrix LEDs");
    await page.mouse.move(box.x + 5, box.y + 5);
    await screenshotAtRest(page, join(artifacts, "led-add-matrix.png"));
    await add.getByTestId("matrix-canvas").screenshot({ path: join(artifacts, "led-matrix-editor.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await screenshotAtRest(page, join(artifacts, "led-add-matrix-dark.png"));
    await page.emulateMedia({ colorScheme: "light" });

    await add.getByTestId("led-add-confirm").click();
    await add.waitFor({ state: "detached", timeout: 5_000 });
    check((await dialog.getByTestId("output-badge").textContent()) === "9 / 60 LEDs", "the badge counts the new matrix");
    await screenshotAtRest(page, join(artifacts, "led-edit-full-pending.png"));
    const sentBefore = sentFrames.length;
    await dialog.getByTestId("led-edit-save").click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });

    const request = sentFrames
      .slice(sentBefore)
      .map((text) => JSON.parse(text))
      .find((message) => message.method === "set_output_segments");
    check(request, "the page sent set_output_segments");
    const segment = request.params.segments[0];
    const want = {
      port: PORT,
      outputId: "main",
      segments: [
        {
          id: segment?.id,
          name: "Custom · Matrix",
          segment_type: "Matrix",
          leds_count: 9,
          matrix: { width: 3, height: 3, map: [0, 1, 2, 5, 4, 3, 6, 7, 8] },
        },
      ],
    };
    check(JSON.stringify(request.params) === JSON.stringify(want), `the segment body: ${JSON.stringify(request.params)}`);
    check(/^[a-z0-9]{1,7}$/.test(segment.id) && segment.id !== saved.segments[0].id, `a fresh segment id (${segment.id})`);
    const stored = await eventually(async () => {
      const out = await outputOf();
      return out?.leds_count === 9 ? out : null;
    }, 10_000, "get_devices to report the matrix");
    check(stored.segments.length === 1 && stored.segments[0].segment_type === "Matrix", "one matrix segment is stored");
    check(JSON.stringify(stored.segments[0].matrix?.map) === JSON.stringify(want.segments[0].matrix.map), "the stored LED map");
    console.log(`LED layout dialogs checked; screenshots in ${artifacts}`);
  },
);
