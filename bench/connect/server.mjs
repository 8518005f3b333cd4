// The connect-node peer of bench/connect/run.sh: StatusService over the
// descriptor set; GET /connections tells the TCP connections accepted since
// the last GET /reset, less its own.
import http from "node:http";
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(process.argv[2])));
const service = registry.getService("backend.v1.StatusService");
let connections = 0;
const connect = connectNodeAdapter({
  routes(router) {
    router.service(service, {
      async infoz() { return { version: "bench", backendDbOk: true }; },
      async statusz() { return {}; },
      async listIncidents() { return {}; },
    });
  },
});
const server = http.createServer((req, res) => {
  if (req.method === "GET" && req.url === "/connections") return res.end(String(connections - 1));
  if (req.method === "GET" && req.url === "/reset") { connections = 0; return res.end("0"); }
  connect(req, res);
});
server.keepAliveTimeout = 60000;
server.on("connection", () => { connections++; });
server.listen(0, "127.0.0.1", () => console.log("listening " + server.address().port));
