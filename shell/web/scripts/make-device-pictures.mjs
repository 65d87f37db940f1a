// Draws the preset device pictures (src/assets/devices/<picture name>.png) in Chromium: the type's
// icon on a soft gradient. Run by hand when the pictures change:
//   node scripts/make-device-pictures.mjs /usr/bin/chromium
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import * as icons from "lucide-react";
import { chromium } from "playwright-core";

const PICTURES = {
  Motherboard: ["CircuitBoard", "#3a7bd5", "#00d2ff"],
  DRAM: ["MemoryStick", "#11998e", "#38ef7d"],
  GPU: ["Gpu", "#8e2de2", "#4a00e0"],
  Cooler: ["Fan", "#00b4db", "#0083b0"],
  LED: ["Lightbulb", "#f7971e", "#ffd200"],
  Keyboard: ["Keyboard", "#ee0979", "#ff6a00"],
  mouse: ["Mouse", "#fc5c7d", "#6a82fb"],
  Headset: ["Headset", "#7f00ff", "#e100ff"],
  Controller: ["Gamepad2", "#f953c6", "#b91d73"],
  Speaker: ["Speaker", "#2193b0", "#6dd5ed"],
  Virtual: ["Box", "#606c88", "#3f4c6b"],
  Storage: ["HardDrive", "#136a8a", "#267871"],
  Case: ["Computer", "#485563", "#29323c"],
  Microphone: ["Mic", "#c94b4b", "#4b134f"],
  Accessory: ["Cable", "#1d976c", "#93f9b9"],
  Laptop: ["Laptop", "#0f2027", "#2c5364"],
  Unknown: ["Component", "#757f9a", "#d7dde8"],
};

const out = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "assets", "devices");
mkdirSync(out, { recursive: true });
const browser = await chromium.launch({ executablePath: process.argv[2] ?? "/usr/bin/chromium", args: ["--headless", "--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 352, height: 352 } });
for (const [name, [icon, from, to]] of Object.entries(PICTURES)) {
  const svg = renderToStaticMarkup(createElement(icons[icon], { size: 168, color: "#ffffff", strokeWidth: 1.4 }));
  await page.setContent(
    `<body style="margin:0"><div style="width:352px;height:352px;display:flex;align-items:center;justify-content:center;` +
      `background:radial-gradient(circle at 30% 25%, ${to}, ${from} 70%)">` +
      `<div style="filter:drop-shadow(0 10px 18px #0005)">${svg}</div></div></body>`,
  );
  await page.screenshot({ path: join(out, `${name}.png`) });
}
await browser.close();
