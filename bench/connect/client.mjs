// The connect-node client of bench/connect/run.sh: CALLS Infoz calls over
// one transport, THREADS at a time; prints "calls/s N".
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";

const [binpb, url, calls, threads] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(binpb)));
const service = registry.getService("backend.v1.StatusService");
const transport = createConnectTransport({ baseUrl: url, httpVersion: "1.1", useBinaryFormat: true });
const client = createClient(service, transport);
let next = 0;
const start = process.hrtime.bigint();
async function worker() {
  while (next++ < Number(calls)) await client.infoz({});
}
await Promise.all(Array.from({ length: Number(threads) }, worker));
const secs = Number(process.hrtime.bigint() - start) / 1e9;
console.log("calls/s " + Math.round(Number(calls) / secs));
