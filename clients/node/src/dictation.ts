/// <reference types="node" preserve="true" />
// The declarations name NodeJS.ProcessEnv and NodeJS.Signals: they need Node's types whatever "types" a consumer lists.
import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { createInterface } from "node:readline";

import { AbortError, abortError } from "./abort.js";
import { locateProgram } from "./programs.js";
import { after, timeLimit, type Timer } from "./time.js";

/** The keys the helper can watch. */
export type TriggerKey = "rightOption" | "rightCommand" | "rightControl" | "rightShift" | "fn";

/** The application that receives keyboard input; both strings are "" when there is none. */
export interface FrontmostApplication {
  name: string;
  bundleId: string;
}

/**
 * Why the helper refused or failed an insert; nothing was pasted.
 * - `accessibility`: the helper may not post keys;
 * - `focus-changed`: another application than `expectBundleId` is (or came) in front;
 * - `deadline`: the paste could not be made within the insert's `timeoutMs`;
 * - `pasteboard`: the text could not be put on the pasteboard;
 * - `clipboard-busy`: another program kept the clipboard from being taken.
 * A newer helper may give codes not listed here; they are passed on as they come.
 */
export type InsertErrorCode = "accessibility" | "focus-changed" | "deadline" | "pasteboard" | "clipboard-busy";

export type InsertResult =
  | {
      ok: true;
      /**
       * Whether the application fetched the text, where the helper can see that (X11, Wayland,
       * macOS). false: the keystroke went out but nobody read the text, so the user may have to
       * paste by hand. Absent when the helper cannot tell.
       */
      delivered?: boolean;
    }
  | { ok: false; error: InsertErrorCode | (string & Record<never, never>) };

/**
 * Why a request, the start or the helper failed:
 * - `timeout`: no reply (or no "ready") within the time allowed;
 * - `exited`: the helper ended while the request was waiting, or before it was ready;
 * - `not-running`: the helper is down (between restarts, or for good with `restart: false`);
 * - `closed`: `close()` was called;
 * - `spawn-failed`: the program could not be started at all (not found, not executable);
 * - `unknown-key`: (the `error` event) `watch()` named a key this helper does not know;
 * - `helper-error`: (the `error` event) any other error the helper reported.
 */
export type DictationErrorCode =
  "timeout" | "exited" | "not-running" | "closed" | "spawn-failed" | "unknown-key" | "helper-error";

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

/** What the `restart` event tells: why the helper is started again, and when. */
export type RestartInfo = {
  /** Milliseconds until the next start. */
  delayMs: number;
  /** 1 for the first restart after a helper that ran well, counting up while starts keep failing. */
  attempt: number;
} & (
  | { reason: "exit"; code: number | null; signal: NodeJS.Signals | null }
  | { reason: "spawn-failed"; errno: string | undefined; error: DictationError }
  | { reason: "timeout" }
);

export interface DownInfo {
  /** The user is typing into a secure text field (macOS): dictating into it is not possible. */
  secureInput: boolean;
}

export interface UpInfo {
  /**
   * True when the helper did not see the key go up: it ended (crashed, was restarted or closed)
   * while the key was down. The client sends this so that a recording tied to the key stops.
   */
  synthetic: boolean;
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
  /**
   * The program. Without it: `VELTARA_DICTATION`, then `bin/` in a packaged Electron app's
   * resources, then PATH, then the build of the source checkout this package is part of.
   */
  path?: string;
  /** The helper's whole environment (as for child_process.spawn); default this process's. */
  env?: NodeJS.ProcessEnv;
  /** Default time each request may take, 0 for no limit. Default 5000. */
  timeoutMs?: number;
  /** Time to wait for {"event":"ready"}, 0 for no limit. Default 10000. */
  startTimeoutMs?: number;
  /** Restart the helper when it ends unexpectedly (default true), and how fast. */
  restart?: boolean | RestartOptions;
  /** Aborting it gives up the start: the helper is ended and `start()` rejects with an AbortError. */
  signal?: AbortSignal;
}

export interface RequestOptions {
  /** How long this request may take, 0 for no limit; default the client's `timeoutMs`. */
  timeoutMs?: number;
  /** Aborting it rejects the request with an AbortError. */
  signal?: AbortSignal;
}

export interface InsertOptions extends RequestOptions {
  restoreMs?: number;
  expectBundleId?: string;
}

export interface CloseOptions {
  /** How long the helper may take to end after its input closes before it is terminated; 0 waits. Default 5000. */
  timeoutMs?: number;
  /** Aborting it terminates the helper at once and rejects `close()` with an AbortError. */
  signal?: AbortSignal;
}

export interface EventsOptions {
  /** Aborting it ends the iteration with an AbortError. */
  signal?: AbortSignal;
}

export interface DictationEvents {
  tap: [ok: boolean];
  down: [info: DownInfo];
  up: [info: UpInfo];
  chord: [];
  escape: [];
  error: [error: DictationError];
  exit: [info: ExitInfo];
  restart: [info: RestartInfo];
}

/** One event as `events()` yields it: its name in `type`, and what its listeners get. */
export type DictationEvent =
  | { type: "tap"; ok: boolean }
  | ({ type: "down" } & DownInfo)
  | ({ type: "up" } & UpInfo)
  | { type: "chord" }
  | { type: "escape" }
  | { type: "error"; error: DictationError }
  | ({ type: "exit" } & ExitInfo)
  | ({ type: "restart" } & RestartInfo);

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
  id: string;
  kind: Reply["kind"];
  outgoing: Outgoing;
  timer: Timer;
  resolve: (value: Reply["value"]) => void;
  reject: (error: Error) => void;
}

// One helper process, from spawn to its end.
interface Run {
  child: ChildProcess | undefined;
  queue: Outgoing[];
  waitingForDrain: boolean;
  endInput: boolean;
  ready: boolean;
  readyAt: number;
  ended: boolean;
  /** Why the client ended it before it was ready. */
  abandoned: "timeout" | "aborted" | undefined;
  /** The helper reported the trigger down and not up again. */
  triggerDown: boolean;
  /** Inserts wait here while the helper works on an earlier one (see `releaseInsert`). */
  inserts: Pending[];
  insertInFlight: string | undefined;
}

const defaults = {
  timeoutMs: 5000,
  startTimeoutMs: 10000,
  initialDelayMs: 250,
  maxDelayMs: 10000,
  stableAfterMs: 10000,
  closeTimeoutMs: 5000,
};

// How long after an insert's deadline its reply is still awaited: the helper answers once the
// target has read the text, which may trail the keystroke by the helper's read bound. A reply in
// that time tells the caller what happened; only a helper that says nothing at all (stopped,
// hung) makes the insert reject with `timeout`, and its deadline keeps it from pasting later.
const insertReplyGraceMs = 2500;

// Delay between SIGTERM and SIGKILL for a helper that does not end.
const killAfterMs = 2000;

/**
 * A running `veltara-dictation`, restarted when it dies. Create it with `Dictation.start()`;
 * `close()` it, or let `await using` do that.
 *
 * Dictated text is the user's: it goes to the helper and nowhere else, and no error message of
 * this client carries it.
 */
export class Dictation extends EventEmitter {
  /** Spawns the helper and resolves once it has said it is ready. */
  static async start(options: StartOptions = {}): Promise<Dictation> {
    const dictation = new Dictation(options);
    await dictation.launch(options.signal);
    return dictation;
  }

  private readonly path: string | undefined;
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
  private closed: Promise<void> | undefined;
  private terminate: (() => void) | undefined;
  private everReady = false;
  private finished = false;
  private readonly iterators = new Set<EventQueue>();

  private constructor(options: StartOptions) {
    super();
    this.path = options.path;
    this.env = options.env;
    this.timeoutMs = timeLimit(options.timeoutMs, defaults.timeoutMs, "timeoutMs");
    this.startTimeoutMs = timeLimit(options.startTimeoutMs, defaults.startTimeoutMs, "startTimeoutMs");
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
    return this.run !== undefined && !this.run.ended ? this.run.child?.pid : undefined;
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
    return this.request<FrontmostApplication>("frontmost", {}, options);
  }

  /**
   * Pastes `text` into the frontmost application. The paste is made within `timeoutMs` or not at
   * all: the helper is given that moment as the insert's deadline and refuses (`deadline`) once
   * it has passed, so an insert whose promise has rejected does not paste later. Inserts go to
   * the helper one at a time; one that is aborted or times out while it waits for its turn is
   * never sent. An abort cannot call back an insert the helper is already working on; its
   * deadline still holds.
   */
  insert(text: string, options: InsertOptions = {}): Promise<InsertResult> {
    const command: Record<string, unknown> = { text };
    if (options.restoreMs !== undefined) {
      command["restoreMs"] = options.restoreMs;
    }
    if (options.expectBundleId !== undefined) {
      command["expectBundleId"] = options.expectBundleId;
    }
    return this.request<InsertResult>("insert", command, options);
  }

  /**
   * Yields every event from now on, in order, until the client is closed (or the helper has
   * ended for good with `restart: false`). Leaving the loop stops the buffering.
   */
  events(options: EventsOptions = {}): AsyncIterableIterator<DictationEvent> {
    const queue = new EventQueue(options.signal, () => this.iterators.delete(queue));
    if (this.finished) {
      queue.finish();
    } else if (!queue.done) {
      this.iterators.add(queue);
    }
    return queue;
  }

  /**
   * Ends the helper's input once everything queued is written, and resolves when it has exited.
   * No restart follows. Requests still waiting then reject with `closed`.
   */
  close(options: CloseOptions = {}): Promise<void> {
    let timeoutMs: number;
    try {
      timeoutMs = timeLimit(options.timeoutMs, defaults.closeTimeoutMs, "timeoutMs");
    } catch (error) {
      return Promise.reject(error);
    }
    const closed = this.beginClose(timeoutMs);
    const { signal } = options;
    if (signal === undefined) {
      return closed;
    }
    if (signal.aborted) {
      this.terminate?.();
      return Promise.reject(abortError(signal));
    }
    return new Promise<void>((resolve, reject) => {
      const onAbort = () => {
        this.terminate?.();
        reject(abortError(signal));
      };
      signal.addEventListener("abort", onAbort, { once: true });
      void closed.then(() => {
        signal.removeEventListener("abort", onAbort);
        resolve();
      });
    });
  }

  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  private beginClose(timeoutMs: number): Promise<void> {
    if (this.closed !== undefined) {
      return this.closed;
    }
    clearTimeout(this.restartTimer);
    this.restartTimer = undefined;
    const run = this.run;
    const child = run?.child;
    if (run === undefined || run.ended || child === undefined) {
      this.closed = Promise.resolve();
      this.finish();
      return this.closed;
    }
    this.closed = new Promise<void>((resolve) => {
      let kill: NodeJS.Timeout | undefined;
      this.terminate = () => {
        this.terminate = undefined;
        grace.cancel();
        child.kill("SIGTERM");
        kill = setTimeout(() => child.kill("SIGKILL"), killAfterMs);
      };
      const grace = after(timeoutMs, () => this.terminate?.());
      child.once("close", () => {
        this.terminate = undefined;
        grace.cancel();
        clearTimeout(kill);
        resolve();
      });
      run.endInput = true;
      this.pump(run);
    });
    return this.closed;
  }

  private checkOpen(): void {
    if (this.closed !== undefined) {
      throw new DictationError("closed", "the dictation client is closed");
    }
  }

  private dispatch(event: DictationEvent): void {
    for (const queue of this.iterators) {
      queue.push(event);
    }
    switch (event.type) {
      case "tap":
        this.emit("tap", event.ok);
        return;
      case "down":
        this.emit("down", { secureInput: event.secureInput });
        return;
      case "up":
        this.emit("up", { synthetic: event.synthetic });
        return;
      case "chord":
      case "escape":
        this.emit(event.type);
        return;
      case "error":
        // An unhandled "error" would throw out of a stream callback and take the host down.
        if (this.listenerCount("error") > 0) {
          this.emit("error", event.error);
        }
        return;
      case "exit": {
        const { type: _, ...info } = event;
        this.emit("exit", info);
        return;
      }
      case "restart": {
        const { type: _, ...info } = event;
        this.emit("restart", info as RestartInfo);
        return;
      }
    }
  }

  // No more events will come: the client is closed, or the helper is down for good.
  private finish(): void {
    this.finished = true;
    for (const queue of this.iterators) {
      queue.finish();
    }
    this.iterators.clear();
  }

  private launch(signal?: AbortSignal): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortError(signal));
        return;
      }
      const run: Run = {
        child: undefined,
        queue: [],
        waitingForDrain: false,
        endInput: false,
        ready: false,
        readyAt: 0,
        ended: false,
        abandoned: undefined,
        triggerDown: false,
        inserts: [],
        insertInFlight: undefined,
      };
      this.run = run;
      const located = locateProgram("veltara-dictation", this.path);
      if ("error" in located) {
        const error = new DictationError("spawn-failed", located.error.message, { cause: located.error });
        reject(error);
        this.ended(run, null, null, error);
        return;
      }
      const path = located.path;
      let settled = false;
      const settle = (error?: Error) => {
        if (settled) {
          return;
        }
        settled = true;
        startTimer.cancel();
        signal?.removeEventListener("abort", onAbort);
        if (error === undefined) {
          resolve();
        } else {
          reject(error);
        }
      };
      const abandon = (why: "timeout" | "aborted", error: Error) => {
        run.abandoned = why;
        settle(error);
        child.kill("SIGKILL");
      };
      const onAbort = () => abandon("aborted", abortError(signal as AbortSignal));
      const child = spawn(path, [], {
        stdio: ["pipe", "pipe", "inherit"],
        ...(this.env !== undefined ? { env: this.env } : {}),
      });
      run.child = child;
      const startTimer = after(this.startTimeoutMs, () =>
        abandon("timeout", new DictationError("timeout", `${path} was not ready within ${this.startTimeoutMs} ms`)),
      );
      signal?.addEventListener("abort", onAbort, { once: true });

      // A helper that dies leaves writes failing with EPIPE; its end is handled on "close".
      child.stdin?.on("error", () => {});
      child.on("error", (cause: NodeJS.ErrnoException) => {
        if (child.pid === undefined) {
          const error = new DictationError("spawn-failed", `cannot start ${path}: ${cause.message}`, { cause });
          settle(error);
          this.ended(run, null, null, error);
        }
      });
      child.on("close", (code, exitSignal) => {
        settle(new DictationError("exited", `${path} ended before it was ready (${describe(code, exitSignal)})`));
        this.ended(run, code, exitSignal);
      });
      if (child.stdout !== null) {
        const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
        lines.on("line", (line) => this.received(run, line, () => settle()));
      }
    });
  }

  private received(run: Run, line: string, onReady: () => void): void {
    if (run.ended) {
      return;
    }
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
        if (!run.ready && run.abandoned === undefined) {
          run.ready = true;
          run.readyAt = Date.now();
          this.everReady = true;
          onReady();
        }
        return;
      case "tap":
        if (typeof event["ok"] === "boolean") {
          this.tapState = event["ok"];
          this.dispatch({ type: "tap", ok: event["ok"] });
        }
        return;
      case "error": {
        const text = typeof event["message"] === "string" ? event["message"] : "";
        const code = text.startsWith("unknown key ") ? "unknown-key" : "helper-error";
        this.dispatch({ type: "error", error: new DictationError(code, text) });
        return;
      }
      case "down":
        run.triggerDown = true;
        this.dispatch({ type: "down", secureInput: event["secureInput"] === true });
        return;
      case "up":
        run.triggerDown = false;
        this.dispatch({ type: "up", synthetic: false });
        return;
      case "chord":
      case "escape":
        this.dispatch({ type: event["event"] });
        return;
      case "frontmost":
        this.settle(event["id"], {
          kind: "frontmost",
          value: { name: stringOr(event["name"]), bundleId: stringOr(event["bundleId"]) },
        });
        return;
      case "inserted": {
        let value: InsertResult;
        if (event["ok"] === true) {
          value = typeof event["delivered"] === "boolean" ? { ok: true, delivered: event["delivered"] } : { ok: true };
        } else {
          value = { ok: false, error: typeof event["error"] === "string" ? event["error"] : "" };
        }
        this.settle(event["id"], { kind: "inserted", value });
        if (event["id"] === run.insertInFlight) {
          run.insertInFlight = undefined;
          this.releaseInsert(run);
        }
        return;
      }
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
    pending.timer.cancel();
    pending.resolve(reply.value);
  }

  private request<T extends Reply["value"]>(
    cmd: "frontmost" | "insert",
    members: Record<string, unknown>,
    options: RequestOptions,
  ): Promise<T> {
    let limit: number;
    try {
      limit = options.timeoutMs === undefined ? this.timeoutMs : timeLimit(options.timeoutMs, 0, "timeoutMs");
    } catch (error) {
      return Promise.reject(error);
    }
    const { signal } = options;
    if (signal?.aborted) {
      return Promise.reject(abortError(signal));
    }
    if (this.closed !== undefined) {
      return Promise.reject(new DictationError("closed", "the dictation client is closed"));
    }
    const run = this.run;
    if (run === undefined || run.ended) {
      return Promise.reject(new DictationError("not-running", "veltara-dictation is not running"));
    }
    const id = String(++this.nextId);
    const isInsert = cmd === "insert";
    const command: Record<string, unknown> = { cmd, id, ...members };
    if (isInsert && limit !== Infinity) {
      command["deadline"] = Date.now() + limit;
    }
    const outgoing: Outgoing = { line: JSON.stringify(command) + "\n", written: false };
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => {
        this.withdraw(run, pending);
        reject(abortError(signal as AbortSignal));
      };
      const done =
        <A extends unknown[]>(fn: (...args: A) => void) =>
        (...args: A) => {
          signal?.removeEventListener("abort", onAbort);
          fn(...args);
        };
      const pending: Pending = {
        id,
        kind: isInsert ? "inserted" : "frontmost",
        outgoing,
        timer: after(limit, () => {
          // The helper has the insert: its answer (done, or refused for the deadline) may still
          // be on its way.
          if (isInsert && outgoing.written) {
            pending.timer = after(insertReplyGraceMs, timedOut);
          } else {
            timedOut();
          }
        }),
        resolve: done(resolve as (value: Reply["value"]) => void),
        reject: done(reject),
      };
      const timedOut = () => {
        this.withdraw(run, pending);
        pending.reject(new DictationError("timeout", `no reply to ${cmd} within ${limit} ms`));
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.pending.set(id, pending);
      if (isInsert) {
        run.inserts.push(pending);
        this.releaseInsert(run);
      } else {
        run.queue.push(outgoing);
        this.pump(run);
      }
    });
  }

  // Gives up a request: its reply will be dropped, and a line not yet written is never written,
  // so an insert that timed out or was aborted before the helper got it cannot paste.
  private withdraw(run: Run, pending: Pending): void {
    this.pending.delete(pending.id);
    pending.timer.cancel();
    const held = run.inserts.indexOf(pending);
    if (held >= 0) {
      run.inserts.splice(held, 1);
    }
    const waiting = run.queue.indexOf(pending.outgoing);
    if (waiting >= 0) {
      run.queue.splice(waiting, 1);
      if (run.insertInFlight === pending.id) {
        run.insertInFlight = undefined;
        this.releaseInsert(run);
      }
    }
  }

  // Hands the helper the next insert once it has answered the one before. The helper works on
  // inserts one after the other anyway; held here, a queued insert can still be taken back.
  private releaseInsert(run: Run): void {
    if (run.insertInFlight !== undefined || run.ended) {
      return;
    }
    const next = run.inserts.shift();
    if (next === undefined) {
      return;
    }
    run.insertInFlight = next.id;
    run.queue.push(next.outgoing);
    this.pump(run);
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
    const stdin = run.child?.stdin;
    if (stdin === null || stdin === undefined || run.ended) {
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

  private ended(run: Run, code: number | null, signal: NodeJS.Signals | null, spawnError?: DictationError): void {
    if (run.ended) {
      return;
    }
    run.ended = true;
    run.queue.length = 0;
    run.inserts.length = 0;
    const wasReady = run.ready;
    const expected = this.closed !== undefined;
    for (const [id, pending] of this.pending) {
      pending.timer.cancel();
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
    if (run.triggerDown) {
      this.dispatch({ type: "up", synthetic: true });
    }
    // A listener may have closed the client just now; then nothing restarts.
    let delayMs: number | null = null;
    if (this.closed === undefined && this.restart !== undefined) {
      if (wasReady && Date.now() - run.readyAt >= this.restart.stableAfterMs) {
        this.restarts = 0;
      }
      delayMs = Math.min(this.restart.initialDelayMs * 2 ** this.restarts, this.restart.maxDelayMs);
      this.restarts += 1;
      this.restartTimer = setTimeout(() => this.relaunch(), delayMs);
    }
    if (spawnError === undefined) {
      this.dispatch({ type: "exit", code, signal, expected, restartInMs: delayMs });
    }
    if (delayMs === null || this.closed !== undefined) {
      this.finish();
      return;
    }
    const restart = { type: "restart", delayMs, attempt: this.restarts } as const;
    if (spawnError !== undefined) {
      const errno = (spawnError.cause as NodeJS.ErrnoException | undefined)?.code;
      this.dispatch({ ...restart, reason: "spawn-failed", errno, error: spawnError });
    } else if (run.abandoned === "timeout") {
      this.dispatch({ ...restart, reason: "timeout" });
    } else {
      this.dispatch({ ...restart, reason: "exit", code, signal });
    }
  }

  private relaunch(): void {
    this.restartTimer = undefined;
    this.launch().then(
      () => {
        // close() during the start has ended the new helper's input already.
        if (this.watched !== undefined && this.closed === undefined) {
          this.send({ cmd: "watch", key: this.watched });
        }
      },
      // The failed start has ended its run, which scheduled the next attempt.
      () => {},
    );
  }
}

// The events one `events()` iteration has not taken yet.
class EventQueue implements AsyncIterableIterator<DictationEvent> {
  private readonly buffered: DictationEvent[] = [];
  private waiter:
    { resolve: (result: IteratorResult<DictationEvent>) => void; reject: (error: Error) => void } | undefined;
  private failure: AbortError | undefined;
  done = false;

  constructor(
    private readonly signal: AbortSignal | undefined,
    private readonly detach: () => void,
  ) {
    if (signal?.aborted) {
      this.fail(abortError(signal));
    } else {
      signal?.addEventListener("abort", this.onAbort, { once: true });
    }
  }

  private readonly onAbort = () => this.fail(abortError(this.signal as AbortSignal));

  push(event: DictationEvent): void {
    if (this.done) {
      return;
    }
    if (this.waiter !== undefined) {
      const { resolve } = this.waiter;
      this.waiter = undefined;
      resolve({ value: event, done: false });
    } else {
      this.buffered.push(event);
    }
  }

  // The events already buffered are still yielded; then the iteration ends.
  finish(): void {
    this.stop();
    if (this.waiter !== undefined) {
      const { resolve } = this.waiter;
      this.waiter = undefined;
      resolve({ value: undefined, done: true });
    }
  }

  private fail(error: AbortError): void {
    if (this.done) {
      return;
    }
    this.stop();
    this.buffered.length = 0;
    if (this.waiter !== undefined) {
      const { reject } = this.waiter;
      this.waiter = undefined;
      reject(error);
    } else {
      this.failure = error;
    }
  }

  private stop(): void {
    this.done = true;
    this.signal?.removeEventListener("abort", this.onAbort);
    this.detach();
  }

  next(): Promise<IteratorResult<DictationEvent>> {
    const event = this.buffered.shift();
    if (event !== undefined) {
      return Promise.resolve({ value: event, done: false });
    }
    if (this.failure !== undefined) {
      const failure = this.failure;
      this.failure = undefined;
      return Promise.reject(failure);
    }
    if (this.done) {
      return Promise.resolve({ value: undefined, done: true });
    }
    return new Promise((resolve, reject) => {
      this.waiter = { resolve, reject };
    });
  }

  return(): Promise<IteratorResult<DictationEvent>> {
    this.buffered.length = 0;
    this.failure = undefined;
    this.finish();
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<DictationEvent> {
    return this;
  }
}

function stringOr(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function describe(code: number | null, signal: NodeJS.Signals | null): string {
  return signal !== null ? `signal ${signal}` : `status ${code}`;
}
