// quillbeam-trace: managed Pi extension
// Written by `quillbeam trace init` and removed by `quillbeam trace uninstall`:
// it runs `quillbeam trace hook pi <event>` for this project's Pi sessions so
// that their edits are attributed and their transcripts attested. Edits here
// are overwritten; a file without the first line above is left alone.
import { spawn } from "node:child_process";
import { accessSync, constants, statSync } from "node:fs";
import { homedir } from "node:os";
import { delimiter, isAbsolute, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const fileWritingTools: string[] = {{FileWritingToolsArray}};
const commandTools: string[] = {{CommandToolsArray}};

// A hook never holds Pi up for long nor fills its memory: past these bounds
// it is stopped (SIGTERM, then SIGKILL) and its reply ignored.
export const outputLimit = 64 * 1024;
export const hookTimeoutMs = 60_000;
export const killGraceMs = 5_000;

const instructionMarker = "quillbeam-trace-instruction:";
const reminderMarker = "quillbeam-trace-spec-reminder";
const treeMarker = "quillbeam-trace-tree-marker";

type Reply = Record<string, any> | null;

{{HookRunner}}

export function resolveToolPath(path: string, cwd: string): string {
  let p = path.replace(/[\u00A0\u2000-\u200A\u202F\u205F\u3000]/g, " ");
  if (p.startsWith("@")) p = p.slice(1);
  if (p === "~") p = homedir();
  else if (p.startsWith("~/") || (process.platform === "win32" && p.startsWith("~\\"))) p = join(homedir(), p.slice(2));
  else if (p.startsWith("file://")) p = fileURLToPath(p);
  return resolve(cwd, p);
}

// Runs one hook and resolves with its parsed reply, or null on any failure
// (start, exit code, bounds, unreadable output). Never rejects.
export async function runHook(ctx: any, event: string, payload: Record<string, unknown>): Promise<Reply> {
  const text = ((await runQuillbeamHook("pi", event, ctx?.cwd, payload, () => {})) ?? "").trim();
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The event's type with its reason when it has one: some Pi versions send
// session events without a reason.
function eventName(event: any, type: string): string {
  const name = typeof event?.type === "string" && event.type !== "" ? event.type : type;
  return typeof event?.reason === "string" && event.reason !== "" ? `${name}:${event.reason}` : name;
}

function sessionID(ctx: any): string {
  const header = ctx?.sessionManager?.getHeader?.();
  return header?.id ?? ctx?.sessionManager?.getSessionId?.() ?? "";
}

function hookPayload(ctx: any): Record<string, unknown> {
  const payload: Record<string, unknown> = { session_id: sessionID(ctx), cwd: ctx?.cwd };
  const file = ctx?.sessionManager?.getSessionFile?.();
  if (typeof file === "string" && file !== "") payload.transcript_path = file;
  return payload;
}

function showBanner(ctx: any, reply: Reply): void {
  if (!ctx?.hasUI || typeof reply?.banner !== "string" || reply.banner === "") return;
  try {
    ctx.ui.notify(reply.banner, "info");
  } catch {
    // a notice that cannot be shown is no failure
  }
}

function showMessage(ctx: any, reply: Reply): void {
  if (typeof reply?.message !== "string" || reply.message === "") return;
  if (ctx?.hasUI) ctx.ui.notify(reply.message, "info");
  else process.stderr.write(reply.message + "\n");
}

function toolPayload(ctx: any, event: any): Record<string, unknown> | null {
  const tool: string = event?.toolName ?? "";
  const payload: Record<string, unknown> = {
    ...hookPayload(ctx),
    hook_event_name: event?.type,
    tool_name: tool,
    tool_use_id: event?.toolCallId,
  };
  if (event?.type === "tool_result" && event?.isError) payload.tool_failed = true;
  if (fileWritingTools.includes(tool)) {
    const path = event?.input?.path;
    if (typeof path !== "string" || path === "") return null;
    payload.file_path = resolveToolPath(path, ctx?.cwd ?? process.cwd());
    return payload;
  }
  if (commandTools.includes(tool)) {
    if (typeof event?.input?.command === "string") payload.command = event.input.command;
    return payload;
  }
  return null;
}

export default function (pi: any) {
  const starts = new Map<string, Reply>();
  const instructed = new Set<string>();

  const start = async (ctx: any, hookEventName: string): Promise<Reply> => {
    const reply = await runHook(ctx, "session-start", { ...hookPayload(ctx), hook_event_name: hookEventName });
    if (typeof reply?.instruction === "string" && reply.instruction !== "") starts.set(sessionID(ctx), reply);
    showBanner(ctx, reply);
    return reply;
  };

  pi.on("session_start", async (event: any, ctx: any) => {
    try {
      await start(ctx, eventName(event, "session_start"));
    } catch {
      // tracing never fails a Pi event
    }
  });

{{SessionEndHandler}}

  pi.on("session_tree", async (event: any) => {
    try {
      pi.appendEntry(treeMarker, { selected: event?.newLeafId });
    } catch {
      // tracing never fails a Pi event
    }
  });

  pi.on("before_agent_start", async (event: any, ctx: any) => {
    try {
      const session = sessionID(ctx);
      const marker = instructionMarker + session;
      const entries: any[] = ctx?.sessionManager?.getEntries?.() ?? [];
      const persisted = entries.some((e) => e?.type === "custom_message" && e?.customType === marker);
      if (persisted) instructed.add(session);
      const already = instructed.has(session);
      const startReply = starts.get(session) ?? (await start(ctx, event?.type));
      const reminder = await runHook(ctx, "user-prompt-submit", { ...hookPayload(ctx), hook_event_name: event?.type });
      const parts: string[] = [];
      const instruction = typeof startReply?.instruction === "string" ? startReply.instruction : "";
      const withInstruction = !already && instruction !== "";
      if (withInstruction) parts.push(instruction);
      if (typeof reminder?.instruction === "string" && reminder.instruction !== "") parts.push(reminder.instruction);
      if (parts.length === 0) return undefined;
      if (withInstruction) instructed.add(session);
      return {
        message: {
          customType: withInstruction ? marker : reminderMarker,
          content: parts.join("\n\n"),
          display: false,
          details: { sessionId: session },
        },
      };
    } catch {
      return undefined;
    }
  });

  pi.on("tool_call", async (event: any, ctx: any) => {
    try {
      const payload = toolPayload(ctx, event);
      if (payload) await runHook(ctx, "pre-tool-use", payload);
    } catch {
      // never blocks the call
    }
    return undefined;
  });

  pi.on("tool_result", async (event: any, ctx: any) => {
    try {
      const payload = toolPayload(ctx, event);
      if (payload) showMessage(ctx, await runHook(ctx, "post-tool-use", payload));
    } catch {
      // tracing never fails a Pi event
    }
  });
}
