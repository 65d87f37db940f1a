"""What the figure scripts of this folder share: a core of their own in a fresh home, a small
WebSocket client of it and a reader that keeps up with its frames, the plugins they install, and
what /proc says of a process."""
import base64
import ctypes
import hashlib
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

# The core's control socket: a fixed port, hence the network namespace of a script's own.
CONTROL_PORT = 38967

# The load of the desktop and fan-out figures: ten strips of 1,000 LEDs.
DEVICES, LEDS = 10, 1000


# ---- plugins ----
def load_extension(devices, leds):
    """An extension that registers `devices` strips of `leds` LEDs, "load:1" to "load:<devices>"."""
    return """
return { on_start = function()
  for i = 1, %d do
    ext.register_device({controller_port = 'load:' .. i, model = 'Load Strip ' .. i, device_type = 'ledstrip',
                         outputs = {{id = 'strip', name = 'Strip', leds_count = %d}}})
  end
end }
""" % (devices, leds)


EXTENSION = load_extension(DEVICES, LEDS)
RAINBOW = """
local offset = 0
return { on_tick = function(t, buffer)
  offset = (offset + 2) % 360
  local n = buffer:len()
  for i = 1, n do buffer:set_hsv(i, (offset + i * 360 / n) % 360, 1, 1) end
end }
"""
SOLID = "return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end end }"


def manifest(plugin_id, kind, name=None, **extra):
    """The manifest of a Lua plugin of `kind` ("effect", "extension", "controller") whose entry is
    main.lua, named `name` (default its id); `extra` adds fields or replaces them."""
    return dict({"id": plugin_id, "version": "1.0.0", "name": name or plugin_id, "publisher": "Velkora", "type": kind,
                 "language": "lua", "entry": "main.lua"}, **extra)


def install_plugin(plugins, manifest, script):
    """A plugin in the plugin folder `plugins`, in the folder named by its id as the core installs them."""
    folder = os.path.join(plugins, hashlib.sha256(manifest["id"].encode()).hexdigest()[:16])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(folder, "main.lua"), "w") as f:
        f.write(script)


def install_load(plugins, devices=DEVICES, leds=LEDS):
    """The extension of the load devices ("figures.load") and the rainbow effect ("figures.rainbow"),
    in the plugin folder `plugins`."""
    install_plugin(plugins, manifest("figures.load", "extension", "Load"), load_extension(devices, leds))
    install_plugin(plugins, manifest("figures.rainbow", "effect", "Rainbow"), RAINBOW)


def package_base64(files):
    """The base64 text of a plugin package (a ZIP file, deflated) of `files`, (name, text) pairs."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files:
            z.writestr(name, text)
    return base64.b64encode(out.getvalue()).decode()


# ---- the machine ----
def fresh_home(root, **extra):
    """The environment of a user whose home and XDG folders are new folders under `root`, with no telemetry."""
    env = dict(os.environ)
    env.update(HOME=root + "/home", XDG_CONFIG_HOME=root + "/config", XDG_DATA_HOME=root + "/data",
               XDG_CACHE_HOME=root + "/cache", XDG_RUNTIME_DIR=root + "/runtime", **extra)
    for name in ("WAYLAND_DISPLAY", "VELKORA_TELEMETRY_ENDPOINT", "VELKORA_TELEMETRY_KEY"):
        env.pop(name, None)
    for sub in ("home", "config", "data", "cache", "runtime"):
        os.makedirs(os.path.join(root, sub), mode=0o700, exist_ok=True)
    return env


def enter_private_network():
    """A network namespace of this process's own with the loopback up: the shell's core gets the fixed
    control port to itself, whatever else runs on the machine. False where that is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    import fcntl
    import struct
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
    return True


def need_private_network():
    """Enters a network namespace of this process's own, or ends the script where that is not allowed."""
    if not enter_private_network():
        sys.exit("a network namespace of its own is needed (the core's control port is fixed)")


def load_average():
    """The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---- what /proc says of a process ----
def proc_status(pid):
    """The fields of /proc/<pid>/status, each with the first word of its value ("VmRSS": "1234")."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else ""
    return fields


def rss_kib(pid):
    """The resident size (VmRSS) of `pid` in KiB; 0 for a process that is gone."""
    try:
        return int(proc_status(pid).get("VmRSS", 0))
    except OSError:
        return 0


def trimmed_rss(pid):
    """The resident size of `pid` in MiB once its C library has given back what it holds free
    (malloc_trim, called through gdb): what it still uses, apart from what its allocator keeps.
    None where there is no gdb."""
    if shutil.which("gdb") is None:
        return None
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (int)malloc_trim(0)"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return int(proc_status(pid)["VmRSS"]) / 1024


def cpu_seconds(pid):
    """The processor time (user and system, of all its threads) that `pid` has used so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def cpu_share(pid, seconds):
    """The percentage of one processor that `pid` takes over the next `seconds`."""
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0) * 100


# ---- a small WebSocket client of the core (no Origin, as native clients connect) ----
def text_frame(payload):
    """A masked client text frame, masked in one go (a byte-wise loop takes seconds for megabytes)."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 1 << 16:
        head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    keys = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")
    return head + mask + masked


class Rpc:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(4096)
        self.buffer = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 1

    def _read(self, n):
        while len(self.buffer) < n:
            self.buffer += self.sock.recv(65536)
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def next_frame(self):
        """The opcode and the payload of the server's next frame."""
        b0, b1 = self._read(2)
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(self._read(2), "big")
        elif length == 127:
            length = int.from_bytes(self._read(8), "big")
        return b0 & 0x0F, self._read(length)

    def call(self, method, params=None):
        ident = self.next_id
        self.next_id += 1
        payload = json.dumps({"jsonrpc": "2.0", "method": method, "params": params or {}, "id": ident}).encode()
        self.sock.sendall(text_frame(payload))
        while True:
            opcode, data = self.next_frame()
            if opcode != 1:
                continue
            message = json.loads(data)
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(message["error"]["message"])
                return message.get("result")

    def close(self):
        self.sock.close()


def timed_call(port, wait, method, params=None):
    """One call on a connection of its own, answered within `wait` seconds or not: (its result or
    None, the time it took or why there is no result)."""
    try:
        rpc = Rpc(port)
    except OSError as error:
        return None, "no connection: %s" % error
    rpc.sock.settimeout(wait)
    started = time.monotonic()
    try:
        result = rpc.call(method, params)
        return result, "%.1f ms" % ((time.monotonic() - started) * 1000)
    except socket.timeout:
        return None, "no answer in %.0f s" % wait
    except RuntimeError as error:
        return None, "error %r" % str(error)
    finally:
        rpc.close()


def await_load_devices(rpc, count, wait):
    """True once the core lists `count` load devices ("load:<n>"), False after `wait` seconds."""
    deadline = time.monotonic() + wait
    while len([d for d in rpc.call("get_devices") if d["port"].startswith("load:")]) < count:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


LOAD_PORT = b'"port":"load:'


class FrameStream:
    """The frames that the core sends on a connection, read in large chunks and parsed where they
    lie, so that a reader keeps up with every frame of many devices. Takes the connection over from
    `rpc`, with what its handshake read beyond the response head."""

    def __init__(self, rpc):
        self.sock = rpc.sock
        self.buf = bytearray(rpc.buffer)
        self.pos = 0

    def arrivals(self, running, timeout=0.2):
        """Reads what arrives while `running()` holds, waiting at most `timeout` seconds at a time, and
        gives the time of each read that brought bytes; ends when the connection does."""
        self.sock.settimeout(timeout)
        while running():
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                return
            self.buf += chunk
            yield time.monotonic()

    def frames(self):
        """(start, end) of the payload in `buf` of each whole frame received and not yet taken."""
        buf = self.buf
        while len(buf) - self.pos >= 2:
            pos = self.pos
            length, head = buf[pos + 1] & 0x7F, 2
            if length == 126:
                head = 4
                if len(buf) - pos < head:
                    break
                length = int.from_bytes(buf[pos + 2:pos + 4], "big")
            elif length == 127:
                head = 10
                if len(buf) - pos < head:
                    break
                length = int.from_bytes(buf[pos + 2:pos + 10], "big")
            end = pos + head + length
            if end > len(buf):
                break
            self.pos = end
            yield pos + head, end
        self.compact()

    def compact(self):
        """Drops the frames taken once they fill a megabyte."""
        if self.pos > (1 << 20):
            del self.buf[:self.pos]
            self.pos = 0

    def load_device(self, start, end):
        """The number of the load device ("load:<n>") whose frame the payload at [start, end) is, or
        None: its "port" is among a frame's last bytes, as keys come in byte order ("port" after "colors")."""
        at = self.buf.rfind(LOAD_PORT, max(start, end - 96), end)
        if at < 0:
            return None
        digits = at + len(LOAD_PORT)
        return int(self.buf[digits:self.buf.index(b'"', digits, end)])


# ---- a core of its own ----
def control_shutdown():
    """Sends the shutdown command to the control port of this network's core (OSError when none listens)."""
    with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=2) as control:
        control.sendall(b'{"command":"shutdown"}\n')
        control.recv(256)


def shut_down_core():
    """Asks the core on this network's control port to shut down; nothing when none listens."""
    try:
        control_shutdown()
    except OSError:
        pass


def timed_shutdown(process, out):
    """Sends the shutdown command and notes in `out` how long the core took to exit ("shutdown"), and
    why the command failed ("shutdown command"); a core still running after 20 s is killed."""
    started = time.monotonic()
    try:
        control_shutdown()
    except OSError as error:
        out["shutdown command"] = "failed: %s" % error
    try:
        status = process.wait(20)
        out["shutdown"] = "%.0f ms, exit status %d" % ((time.monotonic() - started) * 1000, status)
    except subprocess.TimeoutExpired:
        out["shutdown"] = "not ended after 20 s (killed)"
        process.kill()
        process.wait()


def span(values):
    """The least and the greatest of `values`, as "low - high" with one decimal."""
    return "%.1f - %.1f" % (min(values), max(values))


def builds(core, before, alone="core"):
    """(label, path) of each core to measure: `before` first, as "before", when there is one, then
    `core`, as "after" beside it or as `alone` by itself."""
    return ([("before", before)] if before else []) + [("after" if before else alone, core)]


class FigureCore:
    """A VelkoraCore of its own for one measurement, in a new temporary folder. `env` is that of a
    user whose home is there, with no display, no session bus and the core's usual log level, and
    `extra` in it; `plugins` is the plugin folder of that home. With `serial_ports`, that many
    pseudo-terminals are named to the core as serial ports (no driver lists them): `terminals` holds
    their (controller, terminal) descriptors, `serial_ports` their names. The end of a `with` block
    shuts a core that still runs down (killing it after `shutdown_wait` seconds), closes the
    terminals and removes the folder."""

    def __init__(self, prefix, shutdown_wait=15, serial_ports=0, **extra):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.terminals = [os.openpty() for _ in range(serial_ports)]
        self.serial_ports = [os.ttyname(terminal) for _, terminal in self.terminals]
        if self.serial_ports:
            extra["VELKORA_EXTRA_SERIAL_PORTS"] = ":".join(self.serial_ports)
        self.env = fresh_home(self.root, **extra)
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "VELKORA_LOG"):
            self.env.pop(name, None)
        self.plugins = os.path.join(self.root, "config", "Velkora", "plugins")
        self.shutdown_wait = shutdown_wait
        self.process = None
        self.port = None
        self.started = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def start(self, core_path, *args):
        """Starts the core with `args`: the port of its WebSocket once its standard output has said
        "CORE_PORT=<port>", None when that output ended first. What it writes afterwards is read and dropped."""
        self.process = subprocess.Popen([os.path.abspath(core_path), *args], env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.started = time.monotonic()
        for line in self.process.stdout:
            if line.startswith(b"CORE_PORT="):
                self.port = int(line.split(b"=")[1])
                break
        if self.port is not None:
            threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()
        return self.port

    @property
    def pid(self):
        return self.process.pid

    def close(self):
        if self.process is not None and self.process.poll() is None:
            shut_down_core()
            try:
                self.process.wait(self.shutdown_wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for pair in self.terminals:
            for fd in pair:
                os.close(fd)
        shutil.rmtree(self.root, ignore_errors=True)
