// What the tests share: the built programs (CTest passes their paths in the environment; by hand
// they come from the linux preset's build), small stand-in programs, waits with a bound, and the
// X tools that stand in for a user.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { once, type EventEmitter } from "node:events";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import type { StandInSettings } from "./stand-in.js";

// This file runs from test-dist/ of clients/node.
const build = fileURLToPath(new URL("../../../build/linux/", import.meta.url));

function built(variable: string, relative: string): string {
  const given = process.env[variable];
  return given !== undefined && given !== "" ? given : join(build, relative);
}

export const dictationPath = built("VELTARA_DICTATION", "dictation/veltara-dictation");
export const transcriberPath = built("VELTARA_TRANSCRIBER", "transcriber/veltara-transcriber");
export const pasteTargetPath = built("VELTARA_PASTE_TARGET", "dictation/tests/paste_target");

// Generous: the machine running the tests may be busy; these bound failures, not speed.
export const patience = 15000;

/** The next `event` of `emitter`, or a rejection when it does not come in time. */
export async function next<T extends unknown[] = unknown[]>(
  emitter: EventEmitter,
  event: string,
  timeoutMs = patience,
): Promise<T> {
  return (await once(emitter, event, { signal: AbortSignal.timeout(timeoutMs) })) as T;
}

/** This process's environment without an X display. */
export function withoutDisplay(): NodeJS.ProcessEnv {
  const env = { ...process.env };
  delete env["DISPLAY"];
  delete env["WAYLAND_DISPLAY"];
  return env;
}

/** A scratch directory, removed when the test ends. */
export function scratch(t: { after: (fn: () => void) => void }): string {
  const directory = mkdtempSync(join(tmpdir(), "veltara-node-"));
  t.after(() => rmSync(directory, { recursive: true, force: true }));
  return directory;
}

/** Writes an executable shell script into `directory` and returns its path. */
export function script(directory: string, name: string, body: string): string {
  const path = join(directory, name);
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
  return path;
}

export function running(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/**
 * The helper in a session of its own, for the tests that stop it. A stopped process whose group
 * the kernel counts as orphaned gets SIGHUP whenever another member of the group exits, as under
 * CTest, where the tests' processes come and go in one group.
 */
export function helperInOwnSession(directory: string): string {
  return script(directory, "own-session-helper", `exec setsid "${dictationPath}"`);
}

/**
 * Writes a script named `name` that starts the stand-in helper (stand-in.ts) with `settings`,
 * and returns its path.
 */
export function standIn(directory: string, settings: StandInSettings, name = "stand-in"): string {
  const file = join(directory, `${name}.json`);
  writeFileSync(file, JSON.stringify(settings));
  const program = fileURLToPath(new URL("stand-in.js", import.meta.url));
  return script(directory, name, `exec "${process.execPath}" "${program}" "${file}"`);
}

/** The commands a stand-in has logged. */
export function logged(log: string): Record<string, unknown>[] {
  if (!existsSync(log)) {
    return [];
  }
  return readFileSync(log, "utf8")
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => JSON.parse(line) as Record<string, unknown>);
}

/** Stops a process and returns once it has stopped: the signal takes effect a moment later. */
export async function stop(pid: number): Promise<void> {
  process.kill(pid, "SIGSTOP");
  const deadline = Date.now() + patience;
  // Every thread stops on its own; the state follows the parenthesised name in each stat file.
  const stopped = () =>
    readdirSync(`/proc/${pid}/task`).every((task) =>
      /\) [Tt] /.test(readFileSync(`/proc/${pid}/task/${task}/stat`, "utf8")),
    );
  while (!stopped()) {
    if (Date.now() > deadline) {
      throw new Error(`process ${pid} did not stop`);
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

/** Reads a child's standard output line by line, each read with a bound. */
export class Lines {
  private readonly lines: string[] = [];
  private waiter: (() => void) | undefined;
  private ended = false;

  constructor(stream: NodeJS.ReadableStream) {
    const reader = createInterface({ input: stream, crlfDelay: Infinity });
    reader.on("line", (line) => {
      this.lines.push(line);
      this.waiter?.();
    });
    reader.on("close", () => {
      this.ended = true;
      this.waiter?.();
    });
  }

  async next(timeoutMs = patience): Promise<string> {
    const deadline = Date.now() + timeoutMs;
    while (this.lines.length === 0) {
      if (this.ended) {
        throw new Error("the output ended");
      }
      const left = deadline - Date.now();
      if (left <= 0) {
        throw new Error(`no line within ${timeoutMs} ms`);
      }
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.waiter = undefined;
    }
    return this.lines.shift() as string;
  }

  async nextObject(timeoutMs = patience): Promise<Record<string, unknown>> {
    return JSON.parse(await this.next(timeoutMs)) as Record<string, unknown>;
  }
}

/** Why the X tests cannot run here, or undefined when they can. */
export function missingX11Tools(): string | undefined {
  for (const tool of ["Xvfb", "xdotool"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) {
      return `${tool} is not installed (scripts/setup installs it)`;
    }
  }
  if (!existsSync(pasteTargetPath)) {
    return `${pasteTargetPath} is not built`;
  }
  return undefined;
}

/** A private Xvfb; it chooses a free display itself and names it once it accepts clients. */
export async function startXvfb(): Promise<{ display: string; stop: () => Promise<void> }> {
  const server = spawn("Xvfb", ["-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const number = await new Lines(server.stdout).next();
  return {
    display: `:${number}`,
    stop: async () => {
      if (server.exitCode === null && server.signalCode === null) {
        const ended = once(server, "exit");
        server.kill("SIGTERM");
        await ended;
      }
    },
  };
}

export function xdotool(env: NodeJS.ProcessEnv, ...args: string[]): void {
  const result = spawnSync("xdotool", args, { env, timeout: patience });
  if (result.status !== 0) {
    throw new Error(`xdotool ${args.join(" ")} failed: ${result.stderr}`);
  }
}

/** The paste-target fixture: a window that pastes on Control+V and reports what it got. */
export async function startPasteTarget(
  env: NodeJS.ProcessEnv,
  args: string[],
): Promise<{ process: ChildProcess; output: Lines }> {
  const target = spawn(pasteTargetPath, args, { env, stdio: ["ignore", "pipe", "inherit"] });
  const output = new Lines(target.stdout);
  const ready = await output.nextObject();
  if (ready["event"] !== "ready") {
    target.kill();
    throw new Error(`paste_target did not start: ${JSON.stringify(ready)}`);
  }
  return { process: target, output };
}

/** The text of the next paste the fixture reports. */
export async function nextPaste(output: Lines, timeoutMs = patience): Promise<string> {
  for (;;) {
    const event = await output.nextObject(timeoutMs);
    if (event["event"] === "paste") {
      if (typeof event["hex"] !== "string") {
        throw new Error("the fixture could not read the clipboard");
      }
      return Buffer.from(event["hex"], "hex").toString("utf8");
    }
  }
}
