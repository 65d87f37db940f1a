// The installed desktop app: `cmake --install` of this build into a staging folder (DESTDIR) for
// the prefix /opt/velkora. The programs lie side by side in bin, the desktop entry names the
// installed full shell, the icons lie in the icon theme's folders; the installed core starts and
// runs a built-in plugin from the folder "plugins" beside itself, and the installed shell starts the
// core beside itself.
//
// Environment (set by the CTest registration):
//   VELKORA_CMAKE         the cmake program
//   VELKORA_BUILD_DIR     the build folder to install
//   VELKORA_SOURCE_DIR    the tree (for its plugins/ folder, when it has one)
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { connect } from "node:net";
import { once } from "node:events";
import { accessSync, constants, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { connectRpc, eventually, required, startCore, stopCore, withDeadline } from "../../../web/core/e2e/support.mjs";

const cmake = required("VELKORA_CMAKE");
const buildDir = resolve(required("VELKORA_BUILD_DIR"));
const sourceDir = resolve(required("VELKORA_SOURCE_DIR"));
const here = dirname(fileURLToPath(import.meta.url));
const fixturePlugin = join(here, "..", "..", "web", "e2e", "fixtures", "two-devices");
const FIXTURE_ID = "e2e.two_devices";
const PREFIX = "/opt/velkora";
const APP_ID = "com.velkora.desktop";
const PROGRAMS = ["VelkoraCore", "velkora", "velkora-simple", "velkora-launch-after"];
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const step = (text) => console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);

/** Width and height of a PNG file, from its header chunk. */
function pngSize(path) {
  const bytes = readFileSync(path);
  check(bytes.subarray(1, 4).toString("latin1") === "PNG" && bytes.subarray(12, 16).toString("latin1") === "IHDR", `${path} is not a PNG file`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function onPath(program) {
  return spawnSync("sh", ["-c", `command -v ${program}`], { encoding: "utf8" }).status === 0;
}

/** The pids of running processes whose program is `program` (an absolute path). */
function processesOf(program) {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === program) pids.push(Number(name));
    } catch {
      // gone, or not ours to look at
    }
  }
  return pids;
}

/** The pids of running processes whose environment holds `entry` ("NAME=value"). */
function processesWithEnvironment(entry) {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, "latin1").split("\0").includes(entry)) pids.push(Number(name));
    } catch {
      // gone, or not ours to look at
    }
  }
  return pids;
}

/** One request on the core's control socket; its reply line, or null when nothing answers. */
async function control(command) {
  const socket = connect(38967, "127.0.0.1");
  try {
    await withDeadline(once(socket, "connect"), 2_000, "the control socket");
  } catch {
    socket.destroy();
    return null;
  }
  socket.setEncoding("utf8");
  socket.write(`${JSON.stringify({ command })}\n`);
  let text = "";
  try {
    await withDeadline(
      new Promise((resolveLine, reject) => {
        socket.on("data", (chunk) => {
          text += chunk;
          if (text.includes("\n")) resolveLine();
        });
        socket.on("error", reject);
        socket.on("end", resolveLine);
      }),
      3_000,
      `the reply to ${command}`,
    );
  } catch {
    return null;
  } finally {
    socket.destroy();
  }
  return text.trim() || null;
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), "velkora-install-"));
  const stage = join(root, "stage");
  const installed = join(stage, PREFIX);
  const bin = join(installed, "bin");
  const home = join(root, "home");
  let core;
  let rpc;
  let failed = false;
  try {
    step("installing");
    execFileSync(cmake, ["--install", buildDir, "--prefix", PREFIX], {
      env: { ...process.env, DESTDIR: stage },
      stdio: ["ignore", "pipe", "inherit"],
    });

    for (const program of PROGRAMS) {
      const path = join(bin, program);
      check(statSync(path).isFile(), `${path} is missing`);
      accessSync(path, constants.X_OK);
    }

    const entryPath = join(installed, "share", "applications", `${APP_ID}.desktop`);
    const entry = readFileSync(entryPath, "utf8");
    check(entry.startsWith("[Desktop Entry]\n"), `the desktop entry has no main group:\n${entry}`);
    for (const line of ["Type=Application", "Name=Velkora", `Exec="${PREFIX}/bin/velkora"`, `Icon=${APP_ID}`, "StartupWMClass=velkora"])
      check(entry.split("\n").includes(line), `the desktop entry lacks "${line}":\n${entry}`);
    if (onPath("desktop-file-validate")) {
      const validated = spawnSync("desktop-file-validate", [entryPath], { encoding: "utf8" });
      check(validated.status === 0 && validated.stdout.trim() === "", `desktop-file-validate: ${validated.stdout}${validated.stderr}`);
    } else {
      step("desktop-file-validate is not installed; the entry is checked by its keys only");
    }

    for (const size of ICON_SIZES) {
      const icon = join(installed, "share", "icons", "hicolor", `${size}x${size}`, "apps", `${APP_ID}.png`);
      const [width, height] = pngSize(icon);
      check(width === size && height === size, `${icon} is ${width} x ${height}`);
    }

    const manifest = readFileSync(join(buildDir, "install_manifest.txt"), "utf8").split("\n");
    check(manifest.includes(`${PREFIX}/share/applications/${APP_ID}.desktop`),
      "the install manifest does not list the desktop entry");

    // The tree's own built-in plugins, when it has any, lie beside the core.
    const sourcePlugins = join(sourceDir, "plugins");
    if (existsSync(sourcePlugins))
      for (const name of readdirSync(sourcePlugins))
        check(existsSync(join(bin, "plugins", name)), `the built-in plugin folder ${name} was not installed`);

    // A built-in plugin beside the installed core: only built-in plugins are loaded, and it is one.
    cpSync(fixturePlugin, join(bin, "plugins", createHash("sha256").update(FIXTURE_ID).digest("hex").slice(0, 16)), {
      recursive: true,
    });
    step("starting the installed core");
    const coreRoot = join(root, "core");
    mkdirSync(coreRoot);
    core = startCore(join(bin, "VelkoraCore"), coreRoot, "", ["--bundled-plugins-only"]);
    const port = await withDeadline(core.port, 20_000, "the installed core's port");
    rpc = await connectRpc(port);
    const extension = await eventually(async () => {
      const plugins = await rpc.call("get_plugins");
      return plugins.extensions.find((plugin) => plugin.id === FIXTURE_ID);
    }, 20_000, "the built-in extension in get_plugins");
    check(extension.builtIn === true && extension.installSource === "built-in", `not a built-in plugin: ${JSON.stringify(extension)}`);
    check(resolve(extension.pluginDir).startsWith(join(bin, "plugins")), `plugin folder ${extension.pluginDir}`);
    await eventually(async () => (await rpc.call("get_devices")).some((device) => device.port === "e2e:lamp"), 20_000,
      "the built-in extension's devices");
    rpc.close();
    rpc = undefined;
    const ended = await stopCore(core);
    core = undefined;
    check(ended.code === 0, `the installed core ended with ${ended.code ?? ended.signal}`);

    // The installed shell, started at login, starts the installed core beside itself and ends.
    step("starting the installed shell silently");
    const shellEnv = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_RUNTIME_DIR: join(root, "runtime"),
      NO_AT_BRIDGE: "1",
      GSETTINGS_BACKEND: "memory",
    };
    mkdirSync(join(root, "runtime"), { recursive: true, mode: 0o700 });
    // The core that the shell leaves running inherits no pipe of this test: waiting for the shell
    // is waiting for its exit, not for the end of its output.
    const silent = spawn("xvfb-run", ["-a", "dbus-run-session", "--", join(bin, "velkora"), "--autostart-silent"], {
      env: shellEnv,
      stdio: ["ignore", "ignore", "ignore"],
    });
    const [code, signal] = await withDeadline(once(silent, "exit"), 60_000, "velkora --autostart-silent to end");
    check(code === 0, `velkora --autostart-silent ended with ${code ?? signal}`);
    const installedCore = join(bin, "VelkoraCore");
    const running = await eventually(async () => {
      const pids = processesOf(installedCore);
      return pids.length > 0 && (await control("ping")) !== null ? pids : null;
    }, 20_000, "the core that the installed shell started");
    check(running.length === 1, `${running.length} installed cores run`);
    const answer = await control("shutdown");
    check(answer !== null && JSON.parse(answer).ok === true, `the shutdown was answered with ${answer}`);
    await eventually(async () => processesOf(installedCore).length === 0, 20_000, "the installed core to end");
    const coreLog = readFileSync(join(home, ".local", "share", APP_ID, "logs", "core", "core.log"), "utf8");
    check(coreLog.length > 0, "the core that the shell started wrote no log in the shell's log folder");
    step("done");
  } catch (error) {
    failed = true;
    console.error(error);
    if (core) console.error(`core standard error:\n${core.stderr()}`);
  } finally {
    rpc?.close();
    if (core) await stopCore(core);
    for (const pid of processesOf(join(bin, "VelkoraCore"))) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // ended meanwhile
      }
    }
    // What the installed shell started (its web processes, the display and the bus it ran on)
    // ends some time after the shell, and until then may still write below the folder: all of it
    // has the shell's HOME. On a busy machine that takes longer than a few retries of the removal.
    const started = `HOME=${home}`;
    await eventually(async () => processesWithEnvironment(started).length === 0, 30_000,
      "the processes of the installed shell to end").catch((error) => {
      console.error(`${error.message}; killing them`);
      for (const pid of processesWithEnvironment(started)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // ended meanwhile
        }
      }
    });
    rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
