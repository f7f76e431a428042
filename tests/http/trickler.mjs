// SPDX-License-Identifier: ISC
// Clients that trickle a request at a byte a second, for the slow-client
// test (slow.test.mjs) and measurement (slow-clients.mjs).
import net from "node:net";

const head = "POST /fsm/fsmsave HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n";
export const kinds = {
  // Never ends its header block: one more byte of a header line a second.
  header: { start: `${head}X-Slow: `, drip: "a" },
  // A whole header, then the body it announces at a byte a second.
  body: { start: `${head}Content-Length: 100000\r\n\r\n`, drip: "a" },
};

// A client that connects from localAddress, sends its kind's start and then
// a byte a second; `open` while connected, `stays` the seconds each
// connection lasted, reconnecting a second after a drop while `again`.
export function trickler(url, kind, localAddress, again) {
  const { hostname, port } = new URL(url);
  const client = { open: false, stays: [], stopped: false };
  const connect = () => {
    if (client.stopped) return;
    const socket = net.connect({ host: hostname, port, localAddress }, () => {
      client.open = true;
      client.since = Date.now();
      socket.write(kinds[kind].start);
      client.timer = setInterval(() => socket.write(kinds[kind].drip), 1000);
    });
    socket.on("data", () => {});
    socket.on("error", () => {});
    socket.on("close", () => {
      clearInterval(client.timer);
      if (client.open) client.stays.push((Date.now() - client.since) / 1000);
      client.open = false;
      if (again) setTimeout(connect, 1000);
    });
    client.socket = socket;
  };
  client.stop = () => {
    client.stopped = true;
    clearInterval(client.timer);
    client.socket?.destroy();
  };
  connect();
  return client;
}
