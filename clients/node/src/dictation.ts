import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { createInterface } from "node:readline";

import { programPath } from "./programs.js";

/** The keys the helper can watch. */
export type TriggerKey = "rightOption" | "rightCommand" | "rightControl" | "rightShift" | "fn";

/** The application that receives keyboard input; both strings are "" when there is none. */
export interface FrontmostApplication {
  name: string;
  bundleId: string;
}

export type InsertResult = { ok: true } | { ok: false; error: "accessibility" | "focus-changed" };

/**
 * Why a request or the start failed:
 * - `timeout`: no reply (or no "ready") within the time allowed;
 * - `exited`: the helper ended while the request was waiting, or before it was ready;
 * - `not-running`: the helper is down (between restarts, or for good with `restart: false`);
 * - `closed`: `close()` was called;
 * - `spawn-failed`: the program could not be started at all.
 */
export type DictationErrorCode = "timeout" | "exited" | "not-running" | "closed" | "spawn-failed";

export class DictationError extends Error {
  readonly code: DictationErrorCode;

  constructor(code: DictationErrorCode, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "DictationError";
    this.code = code;
  }
}

/** What the `exit` event tells about one helper process that ended. */
export interface ExitInfo {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** True when `close()` ended it. */
  expected: boolean;
  /** When the client starts the helper again, or null when it does not. */
  restartInMs: number | null;
}

export interface RestartOptions {
  /** Delay before the first restart; it doubles with each restart that follows. Default 250. */
  initialDelayMs?: number;
  /** The longest delay. Default 10000. */
  maxDelayMs?: number;
  /** A helper that ran this long before it ended restarts after the initial delay again. Default 10000. */
  stableAfterMs?: number;
}

export interface StartOptions {
  /** The program; else `VELTARA_DICTATION`, else the project's own build. */
  path?: string;
  /** The helper's whole environment (as for child_process.spawn); default this process's. */
  env?: NodeJS.ProcessEnv;
  /** Default time to wait for each reply. Default 5000. */
  timeoutMs?: number;
  /** Time to wait for {"event":"ready"}. Default 10000. */
  startTimeoutMs?: number;
  /** Restart the helper when it ends unexpectedly (default true), and how fast. */
  restart?: boolean | RestartOptions;
}

export interface RequestOptions {
  timeoutMs?: number;
}

export interface InsertOptions extends RequestOptions {
  restoreMs?: number;
  expectBundleId?: string;
}

export interface CloseOptions {
  /** How long the helper may take to end after its input closes before it is terminated. Default 5000. */
  timeoutMs?: number;
}

export interface DictationEvents {
  tap: [ok: boolean];
  down: [];
  up: [];
  chord: [];
  escape: [];
  error: [message: string];
  exit: [info: ExitInfo];
}

type EventName = keyof DictationEvents;
type Listener<E extends EventName> = (...args: DictationEvents[E]) => void;

// The EventEmitter methods, typed for this client's events.
export interface Dictation {
  on<E extends EventName>(event: E, listener: Listener<E>): this;
  once<E extends EventName>(event: E, listener: Listener<E>): this;
  off<E extends EventName>(event: E, listener: Listener<E>): this;
  addListener<E extends EventName>(event: E, listener: Listener<E>): this;
  removeListener<E extends EventName>(event: E, listener: Listener<E>): this;
  prependListener<E extends EventName>(event: E, listener: Listener<E>): this;
  prependOnceListener<E extends EventName>(event: E, listener: Listener<E>): this;
  emit<E extends EventName>(event: E, ...args: DictationEvents[E]): boolean;
}

interface Outgoing {
  line: string;
  written: boolean;
}

type Reply = { kind: "frontmost"; value: FrontmostApplication } | { kind: "inserted"; value: InsertResult };

interface Pending {
  kind: Reply["kind"];
  timer: NodeJS.Timeout;
  resolve: (value: Reply["value"]) => void;
  reject: (error: DictationError) => void;
}

// One helper process, from spawn to its end.
interface Run {
  child: ChildProcess;
  queue: Outgoing[];
  waitingForDrain: boolean;
  endInput: boolean;
  ready: boolean;
  readyAt: number;
  ended: boolean;
}

const defaults = {
  timeoutMs: 5000,
  startTimeoutMs: 10000,
  initialDelayMs: 250,
  maxDelayMs: 10000,
  stableAfterMs: 10000,
  closeTimeoutMs: 5000,
};

/**
 * A running `veltara-dictation`, restarted when it dies. Create it with `Dictation.start()`.
 *
 * Dictated text is the user's: it goes to the helper and nowhere else, and no error message of
 * this client carries it.
 */
export class Dictation extends EventEmitter {
  /** Spawns the helper and resolves once it has said it is ready. */
  static async start(options: StartOptions = {}): Promise<Dictation> {
    const dictation = new Dictation(options);
    await dictation.launch();
    return dictation;
  }

  private readonly path: string;
  private readonly env: NodeJS.ProcessEnv | undefined;
  private readonly timeoutMs: number;
  private readonly startTimeoutMs: number;
  private readonly restart: Required<RestartOptions> | undefined;

  private run: Run | undefined;
  private readonly pending = new Map<string, Pending>();
  private nextId = 0;
  private watched: string | undefined;
  private tapState: boolean | undefined;
  private restarts = 0;
  private restartTimer: NodeJS.Timeout | undefined;
  private closing: Promise<void> | undefined;
  private everReady = false;

  private constructor(options: StartOptions) {
    super();
    this.path = programPath(options.path, "VELTARA_DICTATION", "dictation/veltara-dictation");
    this.env = options.env;
    this.timeoutMs = options.timeoutMs ?? defaults.timeoutMs;
    this.startTimeoutMs = options.startTimeoutMs ?? defaults.startTimeoutMs;
    const restart = options.restart ?? true;
    if (restart !== false) {
      const given = restart === true ? {} : restart;
      this.restart = {
        initialDelayMs: given.initialDelayMs ?? defaults.initialDelayMs,
        maxDelayMs: given.maxDelayMs ?? defaults.maxDelayMs,
        stableAfterMs: given.stableAfterMs ?? defaults.stableAfterMs,
      };
    }
  }

  /** The process id of the running helper, if one runs. */
  get pid(): number | undefined {
    return this.run !== undefined && !this.run.ended ? this.run.child.pid : undefined;
  }

  /** The tap state the running helper last reported, or undefined before it has. */
  get tap(): boolean | undefined {
    return this.tapState;
  }

  /** Arms `key` as the trigger; the helper answers with `tap` (or `error` for an unknown key). */
  watch(key: TriggerKey = "rightOption"): void {
    this.checkOpen();
    this.watched = key;
    this.send({ cmd: "watch", key });
  }

  /** Disarms the trigger and removes the tap. */
  unwatch(): void {
    this.checkOpen();
    this.watched = undefined;
    this.tapState = undefined;
    this.send({ cmd: "unwatch" });
  }

  frontmost(options: RequestOptions = {}): Promise<FrontmostApplication> {
    return this.request<FrontmostApplication>("frontmost", {}, options.timeoutMs);
  }

  /** Pastes `text` into the frontmost application. */
  insert(text: string, options: InsertOptions = {}): Promise<InsertResult> {
    const command: Record<string, unknown> = { text };
    if (options.restoreMs !== undefined) {
      command["restoreMs"] = options.restoreMs;
    }
    if (options.expectBundleId !== undefined) {
      command["expectBundleId"] = options.expectBundleId;
    }
    return this.request<InsertResult>("insert", command, options.timeoutMs);
  }

  /**
   * Ends the helper's input once everything queued is written, and resolves when it has exited.
   * No restart follows. Requests still waiting then reject with `closed`.
   */
  close(options: CloseOptions = {}): Promise<void> {
    if (this.closing !== undefined) {
      return this.closing;
    }
    clearTimeout(this.restartTimer);
    this.restartTimer = undefined;
    const run = this.run;
    if (run === undefined || run.ended) {
      this.closing = Promise.resolve();
      return this.closing;
    }
    this.closing = new Promise<void>((resolve) => {
      const timeoutMs = options.timeoutMs ?? defaults.closeTimeoutMs;
      let kill: NodeJS.Timeout | undefined;
      const terminate = setTimeout(() => {
        run.child.kill("SIGTERM");
        kill = setTimeout(() => run.child.kill("SIGKILL"), 2000);
      }, timeoutMs);
      run.child.once("close", () => {
        clearTimeout(terminate);
        clearTimeout(kill);
        resolve();
      });
      run.endInput = true;
      this.pump(run);
    });
    return this.closing;
  }

  private checkOpen(): void {
    if (this.closing !== undefined) {
      throw new DictationError("closed", "the dictation client is closed");
    }
  }

  private launch(): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      const settle = (error?: DictationError) => {
        if (settled) {
          return;
        }
        settled = true;
        clearTimeout(startTimer);
        if (error === undefined) {
          resolve();
        } else {
          reject(error);
        }
      };
      const child = spawn(this.path, [], {
        stdio: ["pipe", "pipe", "inherit"],
        ...(this.env !== undefined ? { env: this.env } : {}),
      });
      const run: Run = {
        child,
        queue: [],
        waitingForDrain: false,
        endInput: false,
        ready: false,
        readyAt: 0,
        ended: false,
      };
      this.run = run;
      const startTimer = setTimeout(() => {
        settle(new DictationError("timeout", `${this.path} was not ready within ${this.startTimeoutMs} ms`));
        child.kill("SIGKILL");
      }, this.startTimeoutMs);

      // A helper that dies leaves writes failing with EPIPE; its end is handled on "close".
      child.stdin?.on("error", () => {});
      child.on("error", (error) => {
        if (child.pid === undefined) {
          settle(new DictationError("spawn-failed", `cannot start ${this.path}: ${error.message}`, { cause: error }));
          this.ended(run, null, null);
        }
      });
      child.on("close", (code, signal) => {
        settle(new DictationError("exited", `${this.path} ended before it was ready (${describe(code, signal)})`));
        this.ended(run, code, signal);
      });
      if (child.stdout !== null) {
        const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
        lines.on("line", (line) => this.received(run, line, () => settle()));
      }
    });
  }

  private received(run: Run, line: string, onReady: () => void): void {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null || Array.isArray(message)) {
      return;
    }
    const event = message as Record<string, unknown>;
    switch (event["event"]) {
      case "ready":
        if (!run.ready) {
          run.ready = true;
          run.readyAt = Date.now();
          this.everReady = true;
          onReady();
        }
        return;
      case "tap":
        if (typeof event["ok"] === "boolean") {
          this.tapState = event["ok"];
          this.emit("tap", event["ok"]);
        }
        return;
      case "error":
        // An unhandled "error" would throw out of this stream callback and take the host down.
        if (this.listenerCount("error") > 0) {
          this.emit("error", typeof event["message"] === "string" ? event["message"] : "");
        }
        return;
      case "down":
      case "up":
      case "chord":
      case "escape":
        this.emit(event["event"]);
        return;
      case "frontmost":
        this.settle(event["id"], {
          kind: "frontmost",
          value: { name: stringOr(event["name"]), bundleId: stringOr(event["bundleId"]) },
        });
        return;
      case "inserted":
        this.settle(event["id"], {
          kind: "inserted",
          value:
            event["ok"] === true
              ? { ok: true }
              : { ok: false, error: event["error"] === "focus-changed" ? "focus-changed" : "accessibility" },
        });
        return;
      default:
        return;
    }
  }

  private settle(id: unknown, reply: Reply): void {
    if (typeof id !== "string") {
      return;
    }
    const pending = this.pending.get(id);
    // A late reply to a request that timed out finds nothing here and is dropped.
    if (pending === undefined || pending.kind !== reply.kind) {
      return;
    }
    this.pending.delete(id);
    clearTimeout(pending.timer);
    pending.resolve(reply.value);
  }

  private request<T extends Reply["value"]>(
    cmd: "frontmost" | "insert",
    members: Record<string, unknown>,
    timeoutMs?: number,
  ): Promise<T> {
    if (this.closing !== undefined) {
      return Promise.reject(new DictationError("closed", "the dictation client is closed"));
    }
    const run = this.run;
    if (run === undefined || run.ended) {
      return Promise.reject(new DictationError("not-running", "veltara-dictation is not running"));
    }
    const id = String(++this.nextId);
    const outgoing: Outgoing = { line: JSON.stringify({ cmd, id, ...members }) + "\n", written: false };
    const limit = timeoutMs ?? this.timeoutMs;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        // Not written yet: it never will be, so a late insert cannot paste after its caller gave up.
        const waiting = run.queue.indexOf(outgoing);
        if (waiting >= 0) {
          run.queue.splice(waiting, 1);
        }
        reject(new DictationError("timeout", `no reply to ${cmd} within ${limit} ms`));
      }, limit);
      this.pending.set(id, {
        kind: cmd === "insert" ? "inserted" : "frontmost",
        timer,
        resolve: resolve as (value: Reply["value"]) => void,
        reject,
      });
      run.queue.push(outgoing);
      this.pump(run);
    });
  }

  private send(command: Record<string, unknown>): void {
    const run = this.run;
    // While the helper is down, the watched key is remembered and armed on the next start.
    if (run === undefined || run.ended) {
      return;
    }
    run.queue.push({ line: JSON.stringify(command) + "\n", written: false });
    this.pump(run);
  }

  // Writes queued lines until the pipe says it is full, then waits for it to drain: a stuck
  // helper makes the lines wait here, where a timeout can still take them back.
  private pump(run: Run): void {
    const stdin = run.child.stdin;
    if (stdin === null || run.ended) {
      return;
    }
    while (run.queue.length > 0 && !run.waitingForDrain) {
      const outgoing = run.queue.shift() as Outgoing;
      outgoing.written = true;
      if (!stdin.write(outgoing.line)) {
        run.waitingForDrain = true;
        stdin.once("drain", () => {
          run.waitingForDrain = false;
          this.pump(run);
        });
      }
    }
    if (run.endInput && run.queue.length === 0 && !run.waitingForDrain) {
      stdin.end();
    }
  }

  private ended(run: Run, code: number | null, signal: NodeJS.Signals | null): void {
    if (run.ended) {
      return;
    }
    run.ended = true;
    run.queue.length = 0;
    const wasReady = run.ready;
    const expected = this.closing !== undefined;
    for (const [id, pending] of this.pending) {
      clearTimeout(pending.timer);
      this.pending.delete(id);
      pending.reject(
        expected
          ? new DictationError("closed", "the dictation client was closed before the reply came")
          : new DictationError("exited", `veltara-dictation ended before it replied (${describe(code, signal)})`),
      );
    }
    this.tapState = undefined;
    // A failed first start is the caller's rejection, not a supervised exit.
    if (!this.everReady) {
      return;
    }
    let restartInMs: number | null = null;
    if (!expected && this.restart !== undefined) {
      if (wasReady && Date.now() - run.readyAt >= this.restart.stableAfterMs) {
        this.restarts = 0;
      }
      restartInMs = Math.min(this.restart.initialDelayMs * 2 ** this.restarts, this.restart.maxDelayMs);
      this.restarts += 1;
      this.restartTimer = setTimeout(() => this.relaunch(), restartInMs);
    }
    this.emit("exit", { code, signal, expected, restartInMs });
  }

  private relaunch(): void {
    this.restartTimer = undefined;
    this.launch().then(
      () => {
        if (this.watched !== undefined) {
          this.send({ cmd: "watch", key: this.watched });
        }
      },
      // The failed start has ended its run, which scheduled the next attempt.
      () => {},
    );
  }
}

function stringOr(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function describe(code: number | null, signal: NodeJS.Signals | null): string {
  return signal !== null ? `signal ${signal}` : `status ${code}`;
}
