// A loopback relay for the end-to-end tests whose page must keep one core address while the core
// behind it is not there yet or changes (a core listens on a port of the system's choosing): it
// forwards each connection to the core set with `target(port)`, with the request's Host naming
// that core (the core admits only its own address there). Without a target, connections are
// closed at once, as a port nobody listens on refuses them; `refusals(n)` waits for the nth.
import { EventEmitter, once } from "node:events";
import { connect, createServer } from "node:net";

export async function startRelay() {
  let corePort = null;
  let refused = 0;
  const events = new EventEmitter();
  const open = new Set();
  const server = createServer((client) => {
    if (corePort === null) {
      refused += 1;
      client.destroy();
      events.emit("refused");
      return;
    }
    const port = corePort;
    const upstream = connect(port, "127.0.0.1");
    open.add(client);
    open.add(upstream);
    const forget = () => {
      open.delete(client);
      open.delete(upstream);
      client.destroy();
      upstream.destroy();
    };
    client.on("error", forget);
    upstream.on("error", forget);
    client.on("close", forget);
    upstream.on("close", forget);
    let head = Buffer.alloc(0);
    const readHead = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      client.off("data", readHead);
      const text = head.subarray(0, end).toString("latin1").replace(/^host:.*$/im, `Host: 127.0.0.1:${port}`);
      upstream.write(Buffer.concat([Buffer.from(text, "latin1"), head.subarray(end)]));
      client.pipe(upstream);
      upstream.pipe(client);
    };
    client.on("data", readHead);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    port: server.address().port,
    /** From now on connections go to the core on `port`; null refuses them and drops the open ones. */
    target(port) {
      corePort = port;
      if (port === null) for (const socket of open) socket.destroy();
    },
    /** Waits until `count` connections were refused in all. */
    async refusals(count) {
      while (refused < count) await once(events, "refused");
    },
    close() {
      for (const socket of open) socket.destroy();
      server.close();
    },
  };
}
