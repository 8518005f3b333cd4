// Runs the rendered OpenCode plug-in and Pi extension against a stand-in
// quillbeam: the payload of each event, one hook per patched file, the skill
// folder from both result shapes, and the output, time and signal bounds.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.env.FAKE_DIR;
const modules = process.env.MODULES_DIR;
const plugin = await import(join(modules, "opencode-installed.js"));
const pluginRun = await import(join(modules, "opencode-run.js"));
const extension = await import(join(modules, "pi-installed.js"));
const extensionRun = await import(join(modules, "pi-run.js"));

function answer(mode, reply = "") {
  writeFileSync(join(dir, "mode"), mode);
  writeFileSync(join(dir, "reply"), reply);
  rmSync(join(dir, "calls"), { force: true });
}
function calls() {
  if (!existsSync(join(dir, "calls"))) return [];
  return readFileSync(join(dir, "calls"), "utf8").trim().split("\n").map((l) => {
    const [args, cwd, input] = l.split("\t");
    return { args, cwd, payload: JSON.parse(input) };
  });
}
const immediate = () => new Promise((r) => setImmediate(r));
async function until(cond) {
  while (!cond()) await immediate();
}
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test("OpenCode 1.x: session start posts the instruction, tools fire their hooks", async () => {
  const posted = [];
  const client = { session: { prompt: async (req) => posted.push(req) } };
  const hooks = await plugin.default.server({ directory: dir, client });
  answer("reply", '{"instruction":"capture specs"}\n');
  await hooks.event({ event: { type: "session.created", properties: { info: { id: "s1" } } } });
  assert.deepEqual(calls(), [
    { args: "trace hook opencode session-start", cwd: dir, payload: { session_id: "s1", hook_event_name: "session.created" } },
  ]);
  assert.equal(posted.length, 1);
  assert.deepEqual(posted[0].body, { noReply: true, parts: [{ type: "text", text: "capture specs", synthetic: true }] });

  answer("reply", "");
  await hooks.event({ event: { type: "session.created", properties: { info: { id: "c1", parentID: "s1" } } } });
  assert.equal(posted.length, 1, "a subagent gets no instruction");
  answer("reply", '{"instruction":"remember"}');
  await hooks["chat.message"]({ sessionID: "c1" }, { parts: [{ type: "text" }] });
  assert.equal(calls().length, 0, "no reminder for a subagent");
  await hooks["chat.message"]({ sessionID: "s1" }, { parts: [{ type: "text", synthetic: true }] });
  assert.equal(calls().length, 0, "synthetic parts are the trace's own");
  await hooks["chat.message"]({ sessionID: "s1" }, { parts: [{ type: "text" }] });
  assert.equal(calls()[0].payload.hook_event_name, "chat.message");
  assert.equal(posted.length, 2);

  answer("reply", "");
  const patch = "*** Begin Patch\n*** Update File: a.txt\n*** Add File: b.txt\n*** Update File: a.txt\n*** End Patch";
  await hooks["tool.execute.before"]({ sessionID: "s1", tool: "apply_patch", callID: "k" }, { args: { patchText: patch } });
  assert.deepEqual(calls().map((c) => c.payload), [
    { session_id: "s1", hook_event_name: "tool.execute.before", tool_name: "apply_patch", file_path: "a.txt" },
    { session_id: "s1", hook_event_name: "tool.execute.before", tool_name: "apply_patch", file_path: "b.txt" },
  ]);
  answer("reply", "");
  await hooks["tool.execute.before"]({ sessionID: "s1", tool: "bash", callID: "k2" }, { args: { command: "ls" } });
  await hooks["tool.execute.after"]({ sessionID: "s1", tool: "read", callID: "k3", args: {} }, {});
  await hooks["tool.execute.after"]({ sessionID: "s1", tool: "skill", callID: "k4", args: {} }, { metadata: { dir: "/s/one" } });
  await hooks["tool.execute.after"]({ sessionID: "s1", tool: "skill", callID: "k5", args: {} }, { output: "none" });
  assert.deepEqual(calls().map((c) => [c.args, c.payload]), [
    ["trace hook opencode pre-tool-use", { session_id: "s1", hook_event_name: "tool.execute.before", tool_name: "bash", tool_use_id: "k2", command: "ls" }],
    ["trace hook opencode post-tool-use", { session_id: "s1", hook_event_name: "tool.execute.after", tool_name: "skill", skill_dir: "/s/one" }],
  ]);

  await hooks.event({ event: { type: "session.deleted", properties: { info: { id: "s1" } } } });
  assert.equal(calls().at(-1).args, "trace hook opencode session-end");
  answer("reply", "");
  const runHooks = await pluginRun.default({ directory: dir, client });
  await runHooks.event({ event: { type: "session.deleted", properties: { info: { id: "s1" } } } });
  assert.equal(calls().length, 0, "the trace-run plug-in has no session end");
});

test("OpenCode: the module exports its plugin alone, which every loader takes", async () => {
  for (const mod of [plugin, pluginRun]) {
    assert.deepEqual(Object.keys(mod), ["default"]);
    assert.equal(typeof mod.default, "function");
    assert.equal(mod.default.id, "quillbeam-trace");
    assert.equal(typeof mod.default.server, "function");
    assert.equal(typeof mod.default.setup, "function");
  }
  // Loaders that call every export as a plugin.
  for (const fn of Object.values(plugin)) {
    const hooks = await fn({ directory: dir, client: {} });
    assert.equal(typeof hooks["tool.execute.after"], "function");
  }
});

test("OpenCode: the skill folder from both result shapes", async () => {
  const hooks = await plugin.default.server({ directory: dir, client: {} });
  const after = async (output) => {
    answer("reply", "");
    await hooks["tool.execute.after"]({ sessionID: "s1", tool: "skill", callID: "k", args: {} }, output);
    return calls().map((c) => c.payload.skill_dir);
  };
  assert.deepEqual(await after({ metadata: { directory: "/s/a" } }), ["/s/a"]);
  assert.deepEqual(await after({ output: "x\nBase directory for this skill: /s/b \nrest" }), ["/s/b"]);
  assert.deepEqual(await after({ content: [{ text: "no" }, { text: "Base directory for this skill:/s/c" }] }), ["/s/c"]);
  assert.deepEqual(await after({ output: "Base directory for this skill: file:///s/d" }), ["file:///s/d"]);
  assert.deepEqual(await after({ output: "nothing" }), []);
});

test("OpenCode: an after-hook without arguments takes those of its call's before-hook", async () => {
  const hooks = await plugin.default.server({ directory: dir, client: {} });
  answer("reply", "");
  await hooks["tool.execute.before"]({ sessionID: "s1", tool: "write", callID: "w1" }, { args: { filePath: "/w/a.txt", content: "x" } });
  await hooks["tool.execute.before"]({ sessionID: "s1", tool: "edit", callID: "w2" }, { args: { filePath: "/w/b.txt" } });
  await hooks["tool.execute.after"]({ sessionID: "s1", tool: "write", callID: "w1" }, { title: "a.txt", output: "", metadata: {} });
  await hooks["tool.execute.after"]({ sessionID: "s1", tool: "edit", callID: "w2", args: { filePath: "/w/c.txt" } }, {});
  await hooks["tool.execute.after"]({ sessionID: "s1", tool: "write", callID: "w1" }, {});
  assert.deepEqual(calls().map((c) => [c.args, c.payload.file_path]), [
    ["trace hook opencode pre-tool-use", "/w/a.txt"],
    ["trace hook opencode pre-tool-use", "/w/b.txt"],
    ["trace hook opencode post-tool-use", "/w/a.txt"],
    ["trace hook opencode post-tool-use", "/w/c.txt"],
  ]);
});

test("OpenCode 2: hooks and the event subscription", async () => {
  answer("reply", '{"instruction":"I"}');
  const registered = {};
  const messages = [];
  let push;
  const events = { [Symbol.asyncIterator]: () => ({ next: () => new Promise((r) => (push = r)) }) };
  const ctx = {
    location: { directory: dir },
    session: {
      message: async (m) => messages.push(m),
      get: async () => ({}),
      hook: (name, fn) => (registered["session." + name] = fn),
    },
    tool: { hook: (name, fn) => (registered["tool." + name] = fn) },
    event: { subscribe: () => events },
  };
  const shutdown = await plugin.default.setup(ctx);
  push({ value: { type: "session.created", data: { sessionID: "s2" } }, done: false });
  for (let i = 0; i < 5; ++i) await immediate();  // the subscription takes the event
  await registered["session.prompt"]({ sessionID: "s2" });
  assert.deepEqual(messages[0], { sessionID: "s2", text: "I", synthetic: true, resume: false });
  answer("reply", "");
  await registered["tool.execute.after"]({ sessionID: "s2", tool: "skill", id: "t", input: {}, output: "Base directory for this skill: /s/two" });
  assert.equal(calls()[0].payload.skill_dir, "/s/two");
  push({ value: undefined, done: true });
  await shutdown();
});

test("OpenCode: output past 64 KiB, a failing hook, and a hung hook stopped with SIGTERM then SIGKILL", async () => {
  const posted = [];
  const hooks = await plugin.default.server({ directory: dir, client: { session: { prompt: async (req) => posted.push(req) } } });
  answer("big-stdout");
  await hooks["chat.message"]({ sessionID: "s9" }, { parts: [{ type: "text" }] });
  answer("fail");
  await hooks["chat.message"]({ sessionID: "s9" }, { parts: [{ type: "text" }] });
  assert.equal(posted.length, 0);
  answer("hang");
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const pending = hooks["tool.execute.before"]({ sessionID: "s9", tool: "bash", callID: "h" }, { args: { command: "ls" } });
    await until(() => existsSync(join(dir, "pid")) && readFileSync(join(dir, "pid"), "utf8").trim() !== "");
    const pid = Number(readFileSync(join(dir, "pid"), "utf8"));
    mock.timers.tick(59_999);
    await immediate();
    assert.ok(alive(pid));
    mock.timers.tick(1);
    assert.equal(await pending, undefined);
    await new Promise((r) => setImmediate(r));
    assert.ok(alive(pid), "SIGTERM is ignored by this hook");
    mock.timers.tick(5_000);
    await until(() => !alive(pid));
  } finally {
    mock.timers.reset();
    rmSync(join(dir, "pid"), { force: true });
  }
});

function piHarness() {
  const handlers = {};
  const appended = [];
  const notices = [];
  const entries = [];
  const pi = { on: (name, fn) => (handlers[name] = fn), appendEntry: (t, d) => appended.push([t, d]) };
  const ctx = {
    cwd: dir,
    hasUI: true,
    ui: { notify: (m, kind) => notices.push([m, kind]) },
    sessionManager: { getHeader: () => ({ id: "p1" }), getSessionFile: () => "/sessions/p1.jsonl", getEntries: () => entries },
  };
  return { handlers, appended, notices, entries, pi, ctx };
}

test("Pi: start banner, the instruction once, reminders, tool hooks and the tree marker", async () => {
  const h = piHarness();
  extension.default(h.pi);
  answer("reply", '{"banner":"B","instruction":"I"}');
  await h.handlers.session_start({ type: "session_start", reason: "startup" }, h.ctx);
  assert.deepEqual(calls()[0].payload, { session_id: "p1", cwd: dir, transcript_path: "/sessions/p1.jsonl", hook_event_name: "session_start:startup" });
  assert.deepEqual(h.notices, [["B", "info"]]);
  answer("reply", '{"instruction":"R"}');
  const first = await h.handlers.before_agent_start({ type: "before_agent_start" }, h.ctx);
  assert.deepEqual(first, { message: { customType: "quillbeam-trace-instruction:p1", content: "I\n\nR", display: false, details: { sessionId: "p1" } } });
  assert.deepEqual(calls().map((c) => c.args), ["trace hook pi user-prompt-submit"]);
  const second = await h.handlers.before_agent_start({ type: "before_agent_start" }, h.ctx);
  assert.equal(second.message.customType, "quillbeam-trace-spec-reminder");
  assert.equal(second.message.content, "R");

  // A new Pi process on a session whose file holds the marker entry.
  const again = piHarness();
  again.entries.push({ type: "custom_message", customType: "quillbeam-trace-instruction:p1" });
  extension.default(again.pi);
  answer("reply", '{"instruction":"I"}');
  const resumed = await again.handlers.before_agent_start({ type: "before_agent_start" }, again.ctx);
  assert.equal(resumed.message.customType, "quillbeam-trace-spec-reminder");

  answer("reply", '{"message":"see link"}');
  await h.handlers.tool_call({ type: "tool_call", toolName: "read", toolCallId: "r", input: { path: "a" } }, h.ctx);
  assert.equal(calls().length, 0);
  await h.handlers.tool_call({ type: "tool_call", toolName: "edit", toolCallId: "e", input: { path: "@~/x\u00A0y.txt" } }, h.ctx);
  await h.handlers.tool_result({ type: "tool_result", toolName: "bash", toolCallId: "b", isError: true, input: { command: "ls" } }, h.ctx);
  const [edit, bash] = calls().map((c) => c.payload);
  assert.equal(edit.file_path, join(process.env.HOME, "x y.txt"));
  assert.equal(edit.tool_use_id, "e");
  assert.equal(bash.command, "ls");
  assert.equal(bash.tool_failed, true);
  assert.deepEqual(h.notices.at(-1), ["see link", "info"]);

  await h.handlers.session_tree({ newLeafId: "L" }, h.ctx);
  assert.deepEqual(h.appended, [["quillbeam-trace-tree-marker", { selected: "L" }]]);

  answer("reply", "");
  await h.handlers.session_shutdown({ type: "session_shutdown", reason: "quit" }, h.ctx);
  assert.equal(calls()[0].payload.hook_event_name, "session_shutdown:quit");
  // Pi versions whose session events carry no reason.
  answer("reply", "");
  await h.handlers.session_shutdown({ type: "session_shutdown" }, h.ctx);
  await h.handlers.session_shutdown({ type: "session_shutdown", reason: "reload" }, h.ctx);
  await h.handlers.session_start({ type: "session_start" }, h.ctx);
  assert.deepEqual(calls().map((c) => [c.args, c.payload.hook_event_name]), [
    ["trace hook pi session-end", "session_shutdown"],
    ["trace hook pi session-end", "session_shutdown:reload"],
    ["trace hook pi session-start", "session_start"],
  ]);
  const run = piHarness();
  extensionRun.default(run.pi);
  assert.equal(run.handlers.session_shutdown, undefined);
});

test("Pi: a hook past 64 KiB of standard error is stopped and its reply ignored; a hung one is killed", async () => {
  answer("big-stderr", '{"message":"m"}');
  assert.equal(await extension.runHook({ cwd: dir }, "post-tool-use", {}), null);
  answer("reply", '{"message":"m"}');
  assert.deepEqual(await extension.runHook({ cwd: dir }, "post-tool-use", {}), { message: "m" });
  answer("hang");
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const pending = extension.runHook({ cwd: dir }, "pre-tool-use", {});
    await until(() => existsSync(join(dir, "pid")) && readFileSync(join(dir, "pid"), "utf8").trim() !== "");
    const pid = Number(readFileSync(join(dir, "pid"), "utf8"));
    mock.timers.tick(60_000);
    assert.equal(await pending, null);
    mock.timers.tick(5_000);
    await until(() => !alive(pid));
  } finally {
    mock.timers.reset();
    rmSync(join(dir, "pid"), { force: true });
  }
});
