// The peer: @bufbuild/protobuf decoding the same bytes over the backend's
// descriptor set, ROUNDS times each (a tenth of them for JSON, as ours).
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary, fromJsonString } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const [binpb, dir, roundsArg] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(binpb)));
const schema = registry.getMessage("backend.v1.ProjectsServiceListResponse");
const bin = new Uint8Array(readFileSync(dir + "/list.binpb"));
const json = readFileSync(dir + "/list.json", "utf8");
const rounds = Number(roundsArg);
let items = 0;
function rate(n, f) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) items = f().results.length;
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  return (items * n) / secs;
}
console.log("binary " + rate(rounds, () => fromBinary(schema, bin)).toFixed(0));
console.log("json " + rate(Math.max(1, Math.floor(rounds / 10)), () => fromJsonString(schema, json, { registry })).toFixed(0));
