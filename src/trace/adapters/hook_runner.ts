// The hook runner the trace's script modules share, put into each module
// where it names {{HookRunner}}; the module defines outputLimit,
// hookTimeoutMs and killGraceMs, and imports spawn, accessSync, constants,
// statSync, delimiter, isAbsolute and join.

// quillbeam from an absolute PATH entry only: a relative entry would run
// whatever a checked-out repository puts in the session's folder.
function quillbeamPath(): string {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    if (!dir || !isAbsolute(dir)) continue;
    const full = join(dir, "quillbeam");
    try {
      if (!statSync(full).isFile()) continue;
      accessSync(full, constants.X_OK);
      return full;
    } catch {
      // not here
    }
  }
  return "";
}

// Runs `quillbeam trace hook <assistant> <event>` in `cwd` with the payload
// on its standard input; resolves with its standard output when it exits 0,
// with null on any failure, each told to `fail` first. Past the bounds it is
// stopped (SIGTERM, then SIGKILL). Never rejects.
function runQuillbeamHook(
  assistant: string,
  event: string,
  cwd: string | undefined,
  payload: Record<string, unknown>,
  fail: (why: unknown) => void,
): Promise<string | null> {
  return new Promise((done) => {
    const exe = quillbeamPath();
    if (exe === "") {
      fail("quillbeam not found on PATH");
      done(null);
      return;
    }
    let child: any;
    try {
      child = spawn(exe, ["trace", "hook", assistant, event], { cwd, stdio: ["pipe", "pipe", "pipe"] });
    } catch (err) {
      fail(err);
      done(null);
      return;
    }
    const chunks: any[] = [];
    let outBytes = 0;
    let errBytes = 0;
    let settled = false;
    let exited = false;
    let killTimer: any;
    const settle = (text: string | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      done(text);
    };
    const stop = (why: string) => {
      if (settled) return;
      fail(why);
      if (!exited) {
        child.kill("SIGTERM");
        killTimer = setTimeout(() => {
          if (!exited) child.kill("SIGKILL");
        }, killGraceMs);
      }
      child.stdin?.destroy();
      child.stdout?.destroy();
      child.stderr?.destroy();
      settle(null);
    };
    const timer = setTimeout(() => stop("timed out"), hookTimeoutMs);
    child.on("exit", () => {
      exited = true;
      clearTimeout(killTimer);
    });
    child.stdout.on("data", (chunk: any) => {
      outBytes += chunk.length;
      if (outBytes > outputLimit) stop("output over the limit");
      else chunks.push(chunk);
    });
    child.stderr.on("data", (chunk: any) => {
      errBytes += chunk.length;
      if (errBytes > outputLimit) stop("error output over the limit");
    });
    child.on("error", (err: unknown) => {
      if (settled) return;
      fail(err);
      settle(null);
    });
    child.on("close", (code: number | null) => {
      if (settled) return;
      if (code === 0) {
        settle(Buffer.concat(chunks).toString("utf8"));
      } else {
        fail(`exit code ${code}`);
        settle(null);
      }
    });
    child.stdin.on("error", () => {});
    child.stdin.end(JSON.stringify(payload));
  });
}
