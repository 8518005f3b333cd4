// quillbeam-trace: managed OpenCode plugin
// Written by `quillbeam trace init` and removed by `quillbeam trace uninstall`:
// it runs `quillbeam trace hook opencode <event>` for this project's OpenCode
// sessions so that their edits are attributed and their transcripts attested.
// Edits here are overwritten; a file without the first line above is left alone.
import { spawn } from "node:child_process";
import { accessSync, constants, statSync } from "node:fs";
import { delimiter, isAbsolute, join } from "node:path";

const fileWritingTools: string[] = {{FileWritingToolsArray}};
const commandTools: string[] = {{CommandToolsArray}};
const skillTool: string = {{SkillTool}};

// A hook never holds OpenCode up for long nor fills its memory: past these
// bounds it is stopped (SIGTERM, then SIGKILL) and its answer ignored.
const outputLimit = 64 * 1024;
const hookTimeoutMs = 60_000;
const killGraceMs = 5_000;

type Payload = Record<string, unknown>;
type Post = (session: string, text: string) => Promise<void>;

{{HookRunner}}

function resultText(result: any): string {
  if (typeof result === "string") return result;
  if (result && typeof result.output === "string") return result.output;
  if (result && Array.isArray(result.content)) {
    return result.content.map((item: any) => (typeof item?.text === "string" ? item.text : "")).join("\n");
  }
  return "";
}

// OpenCode versions hand the skill result over in different shapes; each
// candidate is tried in turn.
function skillDirFrom(...results: any[]): string {
  for (const result of results) {
    for (const key of ["dir", "directory"]) {
      const value = result?.metadata?.[key];
      if (typeof value === "string" && value !== "") return value;
    }
    const match = /^Base directory for this skill:[ \t]*(.*)$/m.exec(resultText(result));
    if (match) return match[1].trim();
  }
  return "";
}

function parsePatchPaths(patch: string): string[] {
  const paths: string[] = [];
  for (const line of patch.split("\n")) {
    const match = /^\*\*\* (?:Add|Update|Delete) File: (.+)$/.exec(line);
    if (!match) continue;
    const path = match[1].trim();
    if (path !== "" && !paths.includes(path)) paths.push(path);
  }
  return paths;
}

function filePathsFromArgs(args: any): string[] {
  if (typeof args?.filePath === "string" && args.filePath !== "") return [args.filePath];
  if (typeof args?.path === "string" && args.path !== "") return [args.path];
  if (typeof args?.patchText === "string") return parsePatchPaths(args.patchText);
  return [];
}

// Runs one hook; resolves with its standard output when it exits 0, with ""
// on any failure. Never rejects.
async function fire(folder: string, event: string, payload: Payload): Promise<string> {
  const fail = (why: unknown) => console.error(`quillbeam-trace: ${event} hook failed: ${why}`);
  return (await runQuillbeamHook("opencode", event, folder, payload, fail)) ?? "";
}

async function instructionFrom(folder: string, event: string, session: string, hookEventName: string): Promise<string> {
  const out = await fire(folder, event, { session_id: session, hook_event_name: hookEventName });
  if (out.trim() === "") return "";
  try {
    const reply = JSON.parse(out);
    return typeof reply?.instruction === "string" ? reply.instruction : "";
  } catch (err) {
    console.error(`quillbeam-trace: could not read the ${event} response: ${err}`);
    return "";
  }
}

async function postInstruction(post: Post, session: string, text: string): Promise<void> {
  try {
    await post(session, text);
  } catch (err) {
    console.error(`quillbeam-trace: could not post the session instruction: ${err}`);
  }
}

async function sessionCreated(folder: string, session: string, parent: string, post: Post): Promise<void> {
  const instruction = await instructionFrom(folder, "session-start", session, "session.created");
  // A subagent's session: its parent already has the instruction.
  if (instruction === "" || parent !== "") return;
  await postInstruction(post, session, instruction);
}

const childSessions = new Set<string>();

async function promptSubmitted(folder: string, session: string, post: Post): Promise<void> {
  const reminder = await instructionFrom(folder, "user-prompt-submit", session, "chat.message");
  if (reminder !== "") await postInstruction(post, session, reminder);
}

async function sessionEvent(folder: string, type: string, session: string, parent: string, post: Post): Promise<void> {
  if (type === "session.created") {
    await sessionCreated(folder, session, parent, post);
    return;
  }
{{SessionEndBlock}}
}

async function toolEvent(
  folder: string,
  hook: string,
  hookEventName: string,
  session: string,
  tool: string,
  callID: string,
  args: any,
  skillDir: string,
): Promise<void> {
  const base: Payload = { session_id: session, hook_event_name: hookEventName, tool_name: tool };
  if (tool === skillTool) {
    if (skillDir !== "") await fire(folder, hook, { ...base, skill_dir: skillDir });
    return;
  }
  if (commandTools.includes(tool)) {
    // The call identifier pairs the two hooks of one call, so overlapping
    // commands keep their own snapshots.
    const command = typeof args?.command === "string" ? args.command : "";
    await fire(folder, hook, { ...base, tool_use_id: callID, command });
    return;
  }
  if (fileWritingTools.includes(tool)) {
    for (const path of filePathsFromArgs(args)) await fire(folder, hook, { ...base, file_path: path });
  }
}

// The arguments of calls whose after-hook has not come yet, by call
// identifier: older OpenCode versions hand the after-hook no arguments.
const callArgs = new Map<string, any>();
const maxKeptCalls = 1024;

function keepArgs(callID: string, args: any): void {
  if (callID === "" || args === undefined) return;
  callArgs.delete(callID);
  callArgs.set(callID, args);
  if (callArgs.size > maxKeptCalls) callArgs.delete(callArgs.keys().next().value as string);
}

function argsAfter(callID: string, args: any): any {
  const kept = callArgs.get(callID);
  callArgs.delete(callID);
  return args ?? kept;
}

// OpenCode 1.x.
const server = async (input: any) => {
  const folder: string = input?.directory ?? process.cwd();
  const client = input?.client;
  const post: Post = async (session, text) => {
    // noReply stores the message without asking the model for an answer.
    await client.session.prompt({
      path: { id: session },
      body: { noReply: true, parts: [{ type: "text", text, synthetic: true }] },
    });
  };
  const reminding = new Set<string>();
  const remind: Post = async (session, text) => {
    reminding.add(session);
    try {
      await post(session, text);
    } finally {
      reminding.delete(session);
    }
  };
  return {
    event: async ({ event }: any) => {
      const info = event?.properties?.info;
      const session: string = info?.id ?? "";
      const parent: string = info?.parentID ?? "";
      if (event?.type === "session.created" && parent !== "") childSessions.add(session);
      // Waited for, so that a first turn sent at once finds the instruction.
      await sessionEvent(folder, event?.type ?? "", session, parent, post);
    },
    "chat.message": async (input: any, output: any) => {
      const session: string = input?.sessionID ?? "";
      if (childSessions.has(session) || reminding.has(session)) return;
      const parts: any[] = Array.isArray(output?.parts) ? output.parts : [];
      if (parts.length > 0 && parts.every((p) => p?.synthetic === true)) return;
      await promptSubmitted(folder, session, remind);
    },
    "tool.execute.before": async (input: any, output: any) => {
      keepArgs(input?.callID ?? "", output?.args);
      await toolEvent(folder, "pre-tool-use", "tool.execute.before", input?.sessionID ?? "", input?.tool ?? "", input?.callID ?? "", output?.args, "");
    },
    "tool.execute.after": async (input: any, output: any) => {
      const tool: string = input?.tool ?? "";
      const skillDir = tool === skillTool ? skillDirFrom(output) : "";
      const args = argsAfter(input?.callID ?? "", input?.args);
      await toolEvent(folder, "post-tool-use", "tool.execute.after", input?.sessionID ?? "", tool, input?.callID ?? "", args, skillDir);
    },
  };
};

// OpenCode 2: plugins run in a shared background server, so the session's
// folder comes from the context, never from the process.
const setup = async (ctx: any) => {
  const folder: string = ctx?.location?.directory ?? process.cwd();
  const starting = new Map<string, Promise<void>>();
  const post: Post = async (session, text) => {
    await ctx.session.message({ sessionID: session, text, synthetic: true, resume: false });
  };
  const isSubagent = async (session: string): Promise<boolean> => {
    try {
      const info = await ctx.session.get({ sessionID: session });
      return typeof info?.parentID === "string" && info.parentID !== "";
    } catch (err) {
      // A missed reminder costs more than an extra one.
      console.error(`quillbeam-trace: could not read session ${session}: ${err}`);
      return false;
    }
  };
  ctx.tool.hook("execute.before", async (ev: any) => {
    keepArgs(ev?.id ?? "", ev?.input);
    await toolEvent(folder, "pre-tool-use", "tool.execute.before", ev?.sessionID ?? "", ev?.tool ?? "", ev?.id ?? "", ev?.input, "");
  });
  ctx.tool.hook("execute.after", async (ev: any) => {
    const tool: string = ev?.tool ?? "";
    const skillDir = tool === skillTool ? skillDirFrom(ev?.output, ev?.result, ev) : "";
    await toolEvent(folder, "post-tool-use", "tool.execute.after", ev?.sessionID ?? "", tool, ev?.id ?? "", argsAfter(ev?.id ?? "", ev?.input), skillDir);
  });
  ctx.session.hook("prompt", async (ev: any) => {
    const session: string = ev?.sessionID ?? "";
    const pending = starting.get(session);
    if (pending) {
      starting.delete(session);
      await pending;
    }
    // A subagent's first prompt can come before its session.created event.
    if (await isSubagent(session)) return;
    await promptSubmitted(folder, session, post);
  });
  const abort = new AbortController();
  const subscription = (async () => {
    try {
      for await (const ev of ctx.event.subscribe({ signal: abort.signal })) {
        const session: string = ev?.data?.sessionID ?? "";
        const handled = sessionEvent(folder, ev?.type ?? "", session, ev?.data?.parentID ?? "", post);
        if (ev?.type === "session.created") starting.set(session, handled);
        await handled;
      }
    } catch (err) {
      if (!abort.signal.aborted) console.error(`quillbeam-trace: event subscription failed: ${err}`);
    }
  })();
  return async () => {
    abort.abort();
    await subscription;
  };
};

// The module exports its plugin alone: older loaders call every export as
// a plugin, and those that read the default export's members find them on
// the same function.
export default Object.assign(async (input: any) => server(input), { id: "quillbeam-trace", server, setup });
