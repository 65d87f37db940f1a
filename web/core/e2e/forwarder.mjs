// A stand-in for a core that is not there yet, for the end-to-end tests of a page opened before
// its core: a loopback port that the page is pointed at, which refuses every connection (closes
// it at once, as a port nobody listens on fails a WebSocket) until it is given the core's port,
// and from then on passes each connection to the core unchanged but for its Host header, which
// names the core's own port as the core requires.
import { EventEmitter, once } from "node:events";
import { connect, createServer } from "node:net";

export async function startForwarder() {
  const events = new EventEmitter();
  let target = null;
  let refused = 0;
  const sockets = new Set();
  const server = createServer((client) => {
    sockets.add(client);
    client.on("close", () => sockets.delete(client));
    client.on("error", () => undefined);
    if (target === null) {
      refused += 1;
      client.destroy();
      events.emit("refused", refused);
      return;
    }
    const port = target;
    let head = Buffer.alloc(0);
    const readHead = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      client.off("data", readHead);
      const text = head.subarray(0, end).toString("latin1").replace(/^host:.*$/im, `Host: 127.0.0.1:${port}`);
      const core = connect(port, "127.0.0.1");
      sockets.add(core);
      core.on("close", () => sockets.delete(core));
      core.on("error", () => client.destroy());
      client.on("error", () => core.destroy());
      core.write(Buffer.concat([Buffer.from(text, "latin1"), head.subarray(end)]));
      client.pipe(core);
      core.pipe(client);
      events.emit("forwarded");
    };
    client.on("data", readHead);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    port: server.address().port,
    events,
    refusedCount: () => refused,
    /** Waits until the page's `count`th connection was refused. */
    async refusals(count) {
      while (refused < count) await once(events, "refused");
    },
    /** From now on connections go to the core on `port`. */
    forwardTo(port) {
      target = port;
    },
    close() {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}
