import { describe, expect, test } from "vitest";
import { LastFrames, SocketRelay, type RelayClock, type RelaySocket } from "./socketRelay";

class ManualClock implements RelayClock {
  time = 0;
  private timers: { at: number; run: () => void; id: number }[] = [];
  private ids = 0;

  now(): number {
    return this.time;
  }

  setTimeout(run: () => void, ms: number): unknown {
    const id = ++this.ids;
    this.timers.push({ at: this.time + ms, run, id });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.timers = this.timers.filter((timer) => timer.id !== handle);
  }

  get pending(): number {
    return this.timers.length;
  }

  /** Moves the time to `time`, running the timers due on the way in order. */
  advanceTo(time: number): void {
    for (;;) {
      const due = this.timers.filter((timer) => timer.at <= time).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (due === undefined) break;
      this.timers = this.timers.filter((timer) => timer !== due);
      this.time = due.at;
      due.run();
    }
    this.time = time;
  }
}

class FakeSocket implements RelaySocket {
  readonly sent: string[] = [];
  closed = false;
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;

  send(text: string): void {
    this.sent.push(text);
  }

  close(): void {
    this.closed = true;
  }

  receive(text: string): void {
    this.onmessage?.({ data: text });
  }
}

const frameText = (port: string, n: number) =>
  `{"jsonrpc":"2.0","method":"event","params":{"data":{"colors":[{"b":${n},"g":0,"r":0}],"port":"${port}"},"event":"device-led-update"}}`;
const eventText = (name: string) => `{"jsonrpc":"2.0","method":"event","params":{"data":null,"event":"${name}"}}`;

function startRelay() {
  const clock = new ManualClock();
  const socket = new FakeSocket();
  const posted: unknown[] = [];
  const opened: string[] = [];
  const relay = new SocketRelay({
    post: (message) => posted.push(message),
    openSocket: (url) => {
      opened.push(url);
      return socket;
    },
    clock,
  });
  relay.handle({ type: "open", url: "ws://127.0.0.1:9" });
  socket.onopen?.({});
  /** What reached the page after the open report: frames as "port#n", other texts as they are. */
  const seen = () =>
    posted.slice(1).map((message) => {
      const { type, data } = message as { type: string; data?: string };
      if (type !== "message") return type;
      const frame = /"b":(\d+).*"port":"([^"]*)"/.exec(data ?? "");
      return data?.endsWith('"event":"device-led-update"}}') && frame ? `${frame[2]}#${frame[1]}` : data;
    });
  return { clock, socket, posted, opened, relay, seen };
}

describe("the socket relay", () => {
  test("passes replies and events on at once and in order; frames go nowhere until ports are asked for", () => {
    const { socket, posted, opened, relay, seen } = startRelay();
    expect(opened).toEqual(["ws://127.0.0.1:9"]);
    expect(posted[0]).toEqual({ type: "open" });
    relay.handle({ type: "send", text: "request" });
    expect(socket.sent).toEqual(["request"]);
    socket.receive('{"jsonrpc":"2.0","id":1,"result":[]}');
    socket.receive(frameText("a", 1));
    socket.receive(eventText("devices-changed"));
    socket.receive(frameText("b", 1));
    socket.receive(eventText("plugins-changed"));
    expect(seen()).toEqual(['{"jsonrpc":"2.0","id":1,"result":[]}', eventText("devices-changed"), eventText("plugins-changed")]);
    // Messages of a wrong shape change nothing.
    relay.handle({ type: "frames", ports: "some" });
    relay.handle(null);
    relay.handle({ type: "send", text: 5 });
    socket.receive(frameText("a", 2));
    expect(socket.sent).toEqual(["request"]);
    expect(seen()).toHaveLength(3);
  });

  test("forwards at most one frame per port per 33 ms, the last of a burst after the interval, without holding other messages back", () => {
    const { clock, socket, relay, seen } = startRelay();
    relay.handle({ type: "frames", ports: ["a", "c"] });
    socket.receive(frameText("a", 1));
    clock.advanceTo(10);
    socket.receive(frameText("a", 2));
    socket.receive(frameText("c", 1));
    clock.advanceTo(20);
    socket.receive(frameText("a", 3));
    socket.receive(frameText("b", 1));
    socket.receive(eventText("devices-changed"));
    expect(seen()).toEqual(["a#1", "c#1", eventText("devices-changed")]);
    clock.advanceTo(33);
    expect(seen().slice(3)).toEqual(["a#3"]);
    // The next frame comes 7 ms after the last one went out: it waits until 66 ms.
    clock.advanceTo(40);
    socket.receive(frameText("a", 4));
    clock.advanceTo(65);
    expect(seen()).toHaveLength(4);
    clock.advanceTo(66);
    expect(seen().slice(4)).toEqual(["a#4"]);
    // A frame after a quiet interval goes out at once, and a burst of 60 frames per second for a
    // second gives about 30.
    clock.advanceTo(200);
    socket.receive(frameText("a", 5));
    expect(seen().slice(5)).toEqual(["a#5"]);
    const before = seen().length;
    for (let i = 1; i <= 60; i += 1) {
      clock.advanceTo(200 + i * 16.67);
      socket.receive(frameText("a", 100 + i));
    }
    clock.advanceTo(2000);
    const burst = seen().slice(before);
    expect(burst.length).toBeGreaterThanOrEqual(29);
    expect(burst.length).toBeLessThanOrEqual(31);
    expect(burst.at(-1)).toBe("a#160");
    expect(clock.pending).toBe(0);
  });

  test("a port asked for later gets its last frame at once; a port no longer asked for loses its waiting frame", () => {
    const { clock, socket, relay, seen } = startRelay();
    socket.receive(frameText("a", 1));
    socket.receive(frameText("b", 1));
    socket.receive(frameText("b", 2));
    relay.handle({ type: "frames", ports: ["b"] });
    expect(seen()).toEqual(["b#2"]);
    // Asking again for what is asked for already sends nothing twice.
    relay.handle({ type: "frames", ports: ["b"] });
    clock.advanceTo(5);
    socket.receive(frameText("b", 3));
    relay.handle({ type: "frames", ports: ["a"] });
    expect(seen()).toEqual(["b#2", "a#1"]);
    expect(clock.pending).toBe(0);
    clock.advanceTo(100);
    expect(seen()).toEqual(["b#2", "a#1"]);
    relay.handle({ type: "frames", ports: [] });
    socket.receive(frameText("a", 2));
    expect(seen()).toHaveLength(2);
  });

  test('"all" hands over every frame as it comes, and what waited goes out at once', () => {
    const { clock, socket, relay, seen } = startRelay();
    relay.handle({ type: "frames", ports: ["a"] });
    socket.receive(frameText("a", 1));
    clock.advanceTo(5);
    socket.receive(frameText("a", 2));
    relay.handle({ type: "frames", ports: "all" });
    expect(clock.pending).toBe(0);
    socket.receive(frameText("a", 3));
    socket.receive(frameText("b", 1));
    socket.receive(frameText("a", 4));
    expect(seen()).toEqual(["a#1", "a#2", "a#3", "b#1", "a#4"]);
    // Back to a list: the throttle knows when the last frame of each port went out.
    relay.handle({ type: "frames", ports: ["a", "b"] });
    clock.advanceTo(20);
    socket.receive(frameText("a", 5));
    expect(seen()).toHaveLength(5);
    clock.advanceTo(38);
    expect(seen().at(-1)).toBe("a#5");
  });

  test("after the socket closed nothing more reaches the page, no waiting frame either", () => {
    const { clock, socket, posted, relay } = startRelay();
    relay.handle({ type: "frames", ports: ["a"] });
    socket.receive(frameText("a", 1));
    socket.receive(frameText("a", 2));
    relay.handle({ type: "close" });
    expect(socket.closed).toBe(true);
    socket.onclose?.({});
    socket.receive(eventText("devices-changed"));
    clock.advanceTo(100);
    relay.handle({ type: "frames", ports: ["a", "b"] });
    expect(posted.map((message) => (message as { type: string }).type)).toEqual(["open", "message", "close"]);
  });

  test("a socket that cannot be made reports an error and a close", () => {
    const posted: unknown[] = [];
    const relay = new SocketRelay({
      post: (message) => posted.push(message),
      openSocket: () => {
        throw new Error("SyntaxError");
      },
      clock: new ManualClock(),
    });
    relay.handle({ type: "open", url: "nonsense" });
    relay.handle({ type: "open", url: "ws://127.0.0.1:9" });
    expect(posted).toEqual([{ type: "error" }, { type: "close" }]);
  });
});

describe("the last frame of each port", () => {
  test("is given back as it came, over frames of other sizes and texts beyond ASCII", () => {
    const frames = new LastFrames();
    const long = frameText("a", 1).replace('"colors":[', `"colors":[${'{"b":1,"g":2,"r":3},'.repeat(2000)}`);
    // Each step: the frame stored for port "a", after the frames before it.
    const steps = [
      frameText("a", 1),
      long,
      frameText("a", 2),
      frameText("a", 3).replace('"port":"a"', '"port":"a","name":"Lüfter € 🌈"'),
      long,
      "",
    ];
    for (const text of steps) {
      frames.set("a", text);
      expect(frames.get("a")).toBe(text);
    }
    frames.set("b", frameText("b", 9));
    expect([frames.get("a"), frames.get("b"), frames.get("c")]).toEqual(["", frameText("b", 9), undefined]);
  });
});
