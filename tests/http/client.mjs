// SPDX-License-Identifier: ISC
// One HTTP or HTTPS request to a test server, with the path sent exactly as
// written (no URL normalisation). Shared by the HTTP tests.
import http from "node:http";
import https from "node:https";

// server: {url, ca} from startServer. Options: headers, body (bytes or
// string), localAddress (the client address, e.g. 127.0.0.2), tls (extra
// TLS options such as maxVersion), insecureHTTPParser (for busybox, which
// ends a program's header lines with LF alone). Resolves {status, headers,
// body}.
export function request(server, method, rawPath, { headers = {}, body, localAddress, tls = {}, insecureHTTPParser = false } = {}) {
  const { protocol, hostname, port } = new URL(server.url);
  const secure = protocol === "https:";
  const options = { host: hostname, port, method, path: rawPath, agent: false, headers, localAddress, insecureHTTPParser };
  if (secure) Object.assign(options, { ca: server.ca, servername: "localhost", ...tls });
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(options, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.on("error", reject);
    if (body !== undefined && !req.hasHeader("Content-Type")) req.setHeader("Content-Type", "application/octet-stream");
    req.end(body !== undefined ? Buffer.from(body) : undefined);
  });
}
