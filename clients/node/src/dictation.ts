/// <reference types="node" preserve="true" />
// The declarations name NodeJS.ProcessEnv and NodeJS.Signals: they need Node's types whatever "types" a consumer lists.
import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { createInterface } from "node:readline";

import { AbortError, abortError } from "./abort.js";
import {
  checkOptionalBoolean,
  checkOptionalMilliseconds,
  checkOptionalSignal,
  checkOptionalString,
  checkOptions,
  checkString,
  invalidArgType,
  invalidArgValue,
} from "./arguments.js";
import { EventQueue } from "./event-queue.js";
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
 * - `focus-changed`: another application than `expectBundleId` is (or came) in front, or
 *   another program holds the keyboard (a menu, a launcher, a locked screen);
 * - `deadline`: the paste could not be made within the insert's `timeoutMs`;
 * - `pasteboard`: the text could not be put on the pasteboard;
 * - `clipboard-busy`: another program kept the clipboard from being taken;
 * - `stopped`: the helper was ending (its input closed, a signal to stop) before the insert
 *   could run whole;
 * - `invalid-command`: the helper found no string text in the command (the client's own checks
 *   keep this from happening).
 * A newer helper may give codes not listed here; they are passed on as they come.
 */
export type InsertErrorCode =
  | "accessibility"
  | "focus-changed"
  | "deadline"
  | "pasteboard"
  | "clipboard-busy"
  | "stopped"
  | "invalid-command";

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
 * - `timeout`: no reply (or no "ready") within the time allowed; the message says whether the
 *   request had been sent to the helper at all;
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

/**
 * When a key event happened: the desktop's time of the event, in milliseconds of the monotonic
 * clock (Linux CLOCK_MONOTONIC, macOS uptime), the clock of `process.hrtime` on the same machine.
 * An event that comes long after its `time` (a helper that was stopped and continued) is stale:
 * `Number(process.hrtime.bigint() / 1000000n) - time` is its age. Absent from a helper too old to
 * say; for a synthetic `up`, when the client saw the helper end.
 */
export interface KeyInfo {
  time?: number;
}

export interface DownInfo extends KeyInfo {
  /** The user is typing into a secure text field (macOS): dictating into it is not possible. */
  secureInput: boolean;
}

export interface UpInfo extends KeyInfo {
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
  /** How long the user's clipboard stays away after the paste, in milliseconds. Default 400. */
  restoreMs?: number;
  /** The bundle identifier (X11: the application id or WM_CLASS) that must be in front. */
  expectBundleId?: string;
  /**
   * Where `timeoutMs` counts from: `"send"` (the default), from when the client hands the insert
   * to the helper, which is after the inserts queued before it have been answered; `"call"`,
   * from this call, so that an insert still queued in the client when the time is up is never
   * sent and rejects with `timeout`.
   */
  timeoutFrom?: "send" | "call";
}

export interface CloseOptions {
  /** How long the helper may take to end after its input closes before it is terminated; 0 waits. Default 5000. */
  timeoutMs?: number;
  /**
   * Refuse the inserts still queued in the client (they reject with `closed` and are never
   * sent) instead of sending them first. The one the helper has already got still gets its answer.
   */
  dropQueued?: boolean;
  /** Aborting it terminates the helper at once and rejects `close()` with an AbortError. */
  signal?: AbortSignal;
}

/**
 * The rejection of an insert whose `signal` was aborted. `sent` says whether the helper had got
 * it: when false, nothing was or will be pasted. When true, the helper may still paste it (an
 * abort cannot call a paste back; the insert's deadline still holds), and `outcome` resolves
 * with the helper's answer once it comes, as the insert itself would have, so that a host does
 * not offer the text again when it was pasted. `outcome` resolves with undefined when no answer
 * will come (never sent, the helper ended, or it said nothing within the insert's time); it never
 * rejects.
 */
export class InsertAbortError extends AbortError {
  readonly sent: boolean;
  readonly outcome: Promise<InsertResult | undefined>;

  constructor(signal: AbortSignal, sent: boolean, outcome: Promise<InsertResult | undefined>) {
    super("The operation was aborted", { cause: signal.reason });
    this.sent = sent;
    this.outcome = outcome;
  }
}

export interface EventsOptions {
  /** Aborting it ends the iteration with an AbortError. */
  signal?: AbortSignal;
}

export interface DictationEvents {
  tap: [ok: boolean];
  down: [info: DownInfo];
  up: [info: UpInfo];
  chord: [info: KeyInfo];
  escape: [info: KeyInfo];
  error: [error: DictationError];
  exit: [info: ExitInfo];
  restart: [info: RestartInfo];
}

/** One event as `events()` yields it: its name in `type`, and what its listeners get. */
export type DictationEvent =
  | { type: "tap"; ok: boolean }
  | ({ type: "down" } & DownInfo)
  | ({ type: "up" } & UpInfo)
  | ({ type: "chord" } & KeyInfo)
  | ({ type: "escape" } & KeyInfo)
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
  /** The request's id, for the lines that ask for a reply. */
  id?: string;
  /** The watch this line carries. */
  watch?: WatchSent;
}

// A watch the helper has not answered yet: it refuses an unknown key with an "error" that names
// it and accepts any other without a word (a "tap" comes only when the tap's state changes).
// `seq` is the place of its line among those written to the current helper, once written.
interface WatchSent {
  key: string;
  seq: number | undefined;
}

type Reply = { kind: "frontmost"; value: FrontmostApplication } | { kind: "inserted"; value: InsertResult };

interface Pending {
  id: string;
  kind: Reply["kind"];
  outgoing: Outgoing;
  timer: Timer;
  /** The helper's reply. */
  answer: (value: Reply["value"]) => void;
  /** No reply will come (or none is awaited any more). */
  fail: (error: Error) => void;
  /** An insert's turn has come: its line is made, and with `timeoutFrom` "send" its clock starts. */
  release?: () => void;
}

// One helper process, from spawn to its end.
interface Run {
  child: ChildProcess | undefined;
  queue: Outgoing[];
  waitingForDrain: boolean;
  /** close() asks for the input to end once every insert has been answered. */
  endInput: boolean;
  /** Called once the input has ended. */
  inputEnded: (() => void) | undefined;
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
  /** Lines written so far, and the place of each request's line among them. */
  written: number;
  writtenAt: Map<string, number>;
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
 * `close()` it, or let `await using` do that (TypeScript 5.2+, or Node 24+ without a compiler).
 *
 * Listeners are called after the client has done what the event asks of it (a restart is
 * already scheduled when `exit` is heard); one that throws does not keep the others from being
 * called and changes nothing the client does: its exception is thrown again on its own, as an
 * uncaught exception, as Node does with errors it cannot hand back. An `error` event that nobody
 * listens to is dropped, not thrown as a plain EventEmitter would: it would end the host for a
 * helper's report; `events()` yields it as well.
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
  /** The last key the helper accepted, and the watches it has not answered yet, in order. */
  private armed: string | undefined;
  private watches: WatchSent[] = [];
  private tapState: boolean | undefined;
  private restarts = 0;
  private restartTimer: NodeJS.Timeout | undefined;
  private closed: Promise<void> | undefined;
  private terminate: (() => void) | undefined;
  private everReady = false;
  private finished = false;
  private referenced = true;
  private readonly iterators = new Set<EventQueue>();

  private constructor(options: StartOptions) {
    super();
    checkOptions(options);
    checkOptionalString(options.path, "options.path");
    if (options.env !== undefined && (typeof options.env !== "object" || options.env === null)) {
      throw invalidArgType("options.env", "of type object", options.env);
    }
    checkOptionalSignal(options.signal, "options.signal");
    this.path = options.path;
    this.env = options.env;
    this.timeoutMs = timeLimit(options.timeoutMs, defaults.timeoutMs, "options.timeoutMs");
    this.startTimeoutMs = timeLimit(options.startTimeoutMs, defaults.startTimeoutMs, "options.startTimeoutMs");
    const restart = options.restart ?? true;
    if (typeof restart !== "boolean") {
      checkOptions(restart, "options.restart");
      for (const name of ["initialDelayMs", "maxDelayMs", "stableAfterMs"] as const) {
        checkOptionalMilliseconds(restart[name], `options.restart.${name}`);
      }
    }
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

  /**
   * Arms `key` as the trigger. The helper reports `tap` when the tap's state changes (so always
   * for the first watch after the start, a restart or `unwatch()`, and not for a watch that only
   * changes the key), or `error` for a key it does not know, which leaves the key armed before it
   * armed. After a restart the client arms the last key the helper accepted.
   */
  watch(key: TriggerKey = "rightOption"): void {
    checkString(key, "key");
    this.checkOpen();
    const watch: WatchSent = { key, seq: undefined };
    this.watches.push(watch);
    this.send({ cmd: "watch", key }, watch);
  }

  /** Disarms the trigger and removes the tap. */
  unwatch(): void {
    this.checkOpen();
    this.armed = undefined;
    this.watches = [];
    this.tapState = undefined;
    this.send({ cmd: "unwatch" });
  }

  frontmost(options: RequestOptions = {}): Promise<FrontmostApplication> {
    try {
      checkRequestOptions(options);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.request<FrontmostApplication>("frontmost", {}, options);
  }

  /**
   * Pastes `text` into the frontmost application. The paste is made within `timeoutMs` of
   * sending it to the helper (see `timeoutFrom`) or not at all: the helper is given that moment
   * as the insert's deadline and refuses (`deadline`) once it has passed, so an insert whose
   * promise has rejected with `timeout` does not paste later. Inserts go to the helper one at a
   * time, each once the one before is answered; one that is aborted while it waits for its turn
   * is never sent. An abort cannot call back an insert the helper already has: its
   * `InsertAbortError` tells the outcome.
   */
  insert(text: string, options: InsertOptions = {}): Promise<InsertResult> {
    try {
      checkString(text, "text");
      checkRequestOptions(options);
      checkOptionalMilliseconds(options.restoreMs, "options.restoreMs");
      checkOptionalString(options.expectBundleId, "options.expectBundleId");
      if (options.timeoutFrom !== undefined && options.timeoutFrom !== "send" && options.timeoutFrom !== "call") {
        throw invalidArgValue("options.timeoutFrom", 'must be "send" or "call"', options.timeoutFrom);
      }
    } catch (error) {
      return Promise.reject(error);
    }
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
    checkOptions(options);
    checkOptionalSignal(options.signal, "options.signal");
    const queue = new EventQueue(options.signal, () => this.iterators.delete(queue));
    if (this.finished) {
      queue.finish();
    } else if (!queue.done) {
      this.iterators.add(queue);
    }
    return queue;
  }

  /**
   * Lets the process exit while the helper runs, as `unref()` does for a socket or a child
   * process: a script that forgets `close()` ends, and the helper with it (its input closes). A
   * request still waiting keeps the process alive until it settles. Returns the client.
   */
  unref(): this {
    this.referenced = false;
    this.applyReference();
    return this;
  }

  /** Undoes `unref()`. Returns the client. */
  ref(): this {
    this.referenced = true;
    this.applyReference();
    return this;
  }

  /**
   * Sends the inserts still queued, one after another as always, then ends the helper's input
   * and resolves once it has exited; no restart follows. Each insert settles with the helper's
   * answer (or `timeout`, `exited` as usual); `dropQueued` refuses those not sent yet instead.
   * Other requests still waiting when the helper ends reject with `closed`. `timeoutMs` counts
   * from the end of the input.
   */
  close(options: CloseOptions = {}): Promise<void> {
    let timeoutMs: number;
    try {
      checkOptions(options);
      checkOptionalBoolean(options.dropQueued, "options.dropQueued");
      checkOptionalSignal(options.signal, "options.signal");
      timeoutMs = timeLimit(options.timeoutMs, defaults.closeTimeoutMs, "options.timeoutMs");
    } catch (error) {
      return Promise.reject(error);
    }
    if (options.dropQueued === true && this.run !== undefined) {
      for (const pending of this.run.inserts.splice(0)) {
        this.pending.delete(pending.id);
        pending.timer.cancel();
        pending.fail(new DictationError("closed", "the dictation client was closed before the insert was sent"));
      }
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

  /** `close()` with its defaults, for `await using`. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  private beginClose(timeoutMs: number): Promise<void> {
    if (this.closed !== undefined) {
      this.pumpCurrent();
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
      let grace: Timer | undefined;
      this.terminate = () => {
        this.terminate = undefined;
        grace?.cancel();
        child.kill("SIGTERM");
        kill = setTimeout(() => child.kill("SIGKILL"), killAfterMs);
      };
      run.inputEnded = () => {
        grace = after(timeoutMs, () => this.terminate?.());
      };
      child.once("close", () => {
        this.terminate = undefined;
        grace?.cancel();
        clearTimeout(kill);
        resolve();
      });
      run.endInput = true;
      this.pump(run);
    });
    return this.closed;
  }

  private pumpCurrent(): void {
    if (this.run !== undefined) {
      this.pump(this.run);
    }
  }

  private checkOpen(): void {
    if (this.closed !== undefined) {
      throw new DictationError("closed", "the dictation client is closed");
    }
  }

  private applyReference(): void {
    const child = this.run?.child;
    if (child !== undefined && !this.run?.ended) {
      for (const handle of [child, child.stdin, child.stdout]) {
        const referable = handle as { ref?: () => void; unref?: () => void } | null;
        if (this.referenced) {
          referable?.ref?.();
        } else {
          referable?.unref?.();
        }
      }
    }
    if (this.referenced) {
      this.restartTimer?.ref();
    } else {
      this.restartTimer?.unref();
    }
  }

  private dispatch(event: DictationEvent): void {
    for (const queue of this.iterators) {
      queue.push(event);
    }
    switch (event.type) {
      case "tap":
        this.deliver("tap", event.ok);
        return;
      case "down":
      case "up":
      case "chord":
      case "escape": {
        const { type, ...info } = event;
        this.deliver(type, info as DownInfo & UpInfo);
        return;
      }
      case "error":
        this.deliver("error", event.error);
        return;
      case "exit": {
        const { type: _, ...info } = event;
        this.deliver("exit", info);
        return;
      }
      case "restart": {
        const { type: _, ...info } = event;
        this.deliver("restart", info as RestartInfo);
        return;
      }
    }
  }

  // Calls each listener on its own: one that throws neither keeps the next from its event nor
  // stops the client halfway through what it was doing. Its exception comes back as an uncaught
  // one once the client's work is done, where the host's own handler (Electron's, say) sees it.
  private deliver<E extends EventName>(name: E, ...args: DictationEvents[E]): void {
    for (const listener of this.rawListeners(name)) {
      try {
        Reflect.apply(listener as (...a: unknown[]) => unknown, this, args);
      } catch (error) {
        process.nextTick(() => {
          throw error;
        });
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
        inputEnded: undefined,
        ready: false,
        readyAt: 0,
        ended: false,
        abandoned: undefined,
        triggerDown: false,
        inserts: [],
        insertInFlight: undefined,
        written: 0,
        writtenAt: new Map(),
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
      // A start that fails names the setting that chose the program, which is what to mend.
      const shown = located.from !== undefined ? `${path} (from ${located.from})` : path;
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
      this.applyReference();
      const startTimer = after(this.startTimeoutMs, () =>
        abandon("timeout", new DictationError("timeout", `${shown} was not ready within ${this.startTimeoutMs} ms`)),
      );
      signal?.addEventListener("abort", onAbort, { once: true });

      // A helper that dies leaves writes failing with EPIPE; its end is handled on "close".
      child.stdin?.on("error", () => {});
      child.on("error", (cause: NodeJS.ErrnoException) => {
        if (child.pid === undefined) {
          const error = new DictationError("spawn-failed", `cannot start ${shown}: ${cause.message}`, { cause });
          settle(error);
          this.ended(run, null, null, error);
        }
      });
      child.on("close", (code, exitSignal) => {
        settle(new DictationError("exited", `${shown} ended before it was ready (${describe(code, exitSignal)})`));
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
        const unknownKey = text.startsWith("unknown key ");
        if (unknownKey) {
          this.refused(text.slice("unknown key ".length));
        }
        this.dispatch({ type: "error", error: new DictationError(unknownKey ? "unknown-key" : "helper-error", text) });
        return;
      }
      case "down":
        run.triggerDown = true;
        this.dispatch({ type: "down", secureInput: event["secureInput"] === true, ...keyTime(event) });
        return;
      case "up":
        run.triggerDown = false;
        this.dispatch({ type: "up", synthetic: false, ...keyTime(event) });
        return;
      case "chord":
      case "escape":
        this.dispatch({ type: event["event"], ...keyTime(event) });
        return;
      case "frontmost":
        this.answered(run, event["id"]);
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
        this.answered(run, event["id"]);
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

  // The helper answers in order: every watch written before the request it answers now was
  // accepted, since a refusal would have come first.
  private answered(run: Run, id: unknown): void {
    const seq = typeof id === "string" ? run.writtenAt.get(id) : undefined;
    if (seq === undefined) {
      return;
    }
    run.writtenAt.delete(id as string);
    while (this.watches[0]?.seq !== undefined && this.watches[0].seq < seq) {
      this.armed = (this.watches.shift() as WatchSent).key;
    }
  }

  // The helper refused the watch of `key`; those written before it were accepted.
  private refused(key: string): void {
    const at = this.watches.findIndex((watch) => watch.key === key && watch.seq !== undefined);
    if (at < 0) {
      return;
    }
    const accepted = this.watches.slice(0, at).at(-1);
    if (accepted !== undefined) {
      this.armed = accepted.key;
    }
    this.watches.splice(0, at + 1);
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
    pending.answer(reply.value);
  }

  private request<T extends Reply["value"]>(
    cmd: "frontmost" | "insert",
    members: Record<string, unknown>,
    options: InsertOptions,
  ): Promise<T> {
    let limit: number;
    try {
      limit = options.timeoutMs === undefined ? this.timeoutMs : timeLimit(options.timeoutMs, 0, "options.timeoutMs");
    } catch (error) {
      return Promise.reject(error);
    }
    const { signal } = options;
    if (signal?.aborted) {
      return Promise.reject(
        cmd === "insert" ? new InsertAbortError(signal, false, Promise.resolve(undefined)) : abortError(signal),
      );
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
    const calledAt = Date.now();
    const fromCall = !isInsert || options.timeoutFrom === "call";
    const command: Record<string, unknown> = { cmd, id, ...members };
    const outgoing: Outgoing = { line: "", written: false, id };
    // The line is made when it is sent, with the deadline counted from then (or from the call).
    const compose = () => {
      if (isInsert && limit !== Infinity) {
        command["deadline"] = (fromCall ? calledAt : Date.now()) + limit;
      }
      outgoing.line = JSON.stringify(command) + "\n";
    };
    return new Promise<T>((resolve, reject) => {
      const unlisten = () => signal?.removeEventListener("abort", onAbort);
      const onAbort = () => {
        unlisten();
        if (!isInsert || !outgoing.written) {
          this.withdraw(run, pending);
          const aborted = signal as AbortSignal;
          reject(isInsert ? new InsertAbortError(aborted, false, Promise.resolve(undefined)) : abortError(aborted));
          return;
        }
        // The helper has it: its answer becomes the error's outcome.
        const outcome = new Promise<InsertResult | undefined>((settleOutcome) => {
          pending.answer = (value) => settleOutcome(value as InsertResult);
          pending.fail = () => settleOutcome(undefined);
        });
        reject(new InsertAbortError(signal as AbortSignal, true, outcome));
      };
      const timedOut = () => {
        if (!outgoing.written) {
          // Ahead of it: the insert the helper works on, and those queued before it.
          const ahead = run.inserts.indexOf(pending) + 1;
          this.withdraw(run, pending);
          const behind = ahead === 1 ? "1 earlier insert" : `${ahead} earlier inserts`;
          pending.fail(
            new DictationError(
              "timeout",
              isInsert && ahead > 0
                ? `insert was still queued in the client after ${limit} ms, behind ${behind}; it was never sent`
                : `${cmd} could not be sent within ${limit} ms: the helper reads nothing`,
            ),
          );
          return;
        }
        this.pending.delete(id);
        const since = isInsert && !fromCall ? "sending it" : "the call";
        pending.fail(new DictationError("timeout", `no reply to ${cmd} within ${limit} ms of ${since}`));
        // The next insert goes; the helper runs inserts in order anyway, each within its deadline.
        if (run.insertInFlight === id) {
          run.insertInFlight = undefined;
          this.releaseInsert(run);
        }
      };
      const pending: Pending = {
        id,
        kind: isInsert ? "inserted" : "frontmost",
        outgoing,
        timer: { cancel: () => {} },
        answer: (value) => {
          unlisten();
          resolve(value as T);
        },
        fail: (error) => {
          unlisten();
          reject(error);
        },
      };
      const startClock = (ms: number) => {
        pending.timer = after(ms, () => {
          // The helper has the insert: its answer (done, or refused for the deadline) may still
          // be on its way.
          if (isInsert && outgoing.written) {
            pending.timer = after(insertReplyGraceMs, timedOut);
          } else {
            timedOut();
          }
        });
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.pending.set(id, pending);
      if (isInsert) {
        if (fromCall) {
          startClock(limit);
        }
        pending.release = () => {
          compose();
          if (!fromCall) {
            startClock(limit);
          }
        };
        run.inserts.push(pending);
        this.releaseInsert(run);
      } else {
        compose();
        startClock(limit);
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
    }
    if (run.insertInFlight === pending.id && !pending.outgoing.written) {
      run.insertInFlight = undefined;
      this.releaseInsert(run);
    }
    this.pump(run);
  }

  // Hands the helper the next insert once it has answered the one before. The helper works on
  // inserts one after the other anyway; held here, a queued insert can still be taken back.
  private releaseInsert(run: Run): void {
    if (run.insertInFlight !== undefined || run.ended) {
      return;
    }
    const next = run.inserts.shift();
    if (next === undefined) {
      this.pump(run);
      return;
    }
    run.insertInFlight = next.id;
    next.release?.();
    run.queue.push(next.outgoing);
    this.pump(run);
  }

  private send(command: Record<string, unknown>, watch?: WatchSent): void {
    const run = this.run;
    // While the helper is down, the watched key is remembered and armed on the next start.
    if (run === undefined || run.ended) {
      return;
    }
    run.queue.push({ line: JSON.stringify(command) + "\n", written: false, ...(watch !== undefined ? { watch } : {}) });
    this.pump(run);
  }

  // Writes queued lines until the pipe says it is full, then waits for it to drain: a stuck
  // helper makes the lines wait here, where a timeout can still take them back. The input ends
  // once close() has asked for it and every insert has been answered.
  private pump(run: Run): void {
    const stdin = run.child?.stdin;
    if (stdin === null || stdin === undefined || run.ended || stdin.writableEnded) {
      return;
    }
    while (run.queue.length > 0 && !run.waitingForDrain) {
      const outgoing = run.queue.shift() as Outgoing;
      outgoing.written = true;
      run.written += 1;
      if (outgoing.id !== undefined) {
        run.writtenAt.set(outgoing.id, run.written);
      }
      if (outgoing.watch !== undefined) {
        outgoing.watch.seq = run.written;
      }
      if (!stdin.write(outgoing.line)) {
        run.waitingForDrain = true;
        stdin.once("drain", () => {
          run.waitingForDrain = false;
          this.pump(run);
        });
      }
    }
    const settled = run.queue.length === 0 && run.inserts.length === 0 && run.insertInFlight === undefined;
    if (run.endInput && settled && !run.waitingForDrain) {
      stdin.end();
      run.inputEnded?.();
    }
  }

  private ended(run: Run, code: number | null, signal: NodeJS.Signals | null, spawnError?: DictationError): void {
    if (run.ended) {
      return;
    }
    run.ended = true;
    run.queue.length = 0;
    run.inserts.length = 0;
    // Watches this helper did not answer go to the next one.
    for (const watch of this.watches) {
      watch.seq = undefined;
    }
    const wasReady = run.ready;
    const expected = this.closed !== undefined;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const pending of waiting) {
      pending.timer.cancel();
      pending.fail(
        expected
          ? new DictationError("closed", "the dictation client was closed before the reply came")
          : new DictationError(
              "exited",
              pending.outgoing.written
                ? `veltara-dictation ended before it replied (${describe(code, signal)})`
                : `veltara-dictation ended (${describe(code, signal)}) while the ` +
                  `${pending.kind === "inserted" ? "insert" : "request"} was still queued in the client; it was never sent`,
            ),
      );
    }
    this.tapState = undefined;
    // A failed first start is the caller's rejection, not a supervised exit.
    if (!this.everReady) {
      return;
    }
    // The client's own work first: listeners hear of it afterwards, and may undo it by closing.
    let delayMs: number | null = null;
    if (this.closed === undefined && this.restart !== undefined) {
      if (wasReady && Date.now() - run.readyAt >= this.restart.stableAfterMs) {
        this.restarts = 0;
      }
      delayMs = Math.min(this.restart.initialDelayMs * 2 ** this.restarts, this.restart.maxDelayMs);
      this.restarts += 1;
      this.restartTimer = setTimeout(() => this.relaunch(), delayMs);
      this.applyReference();
    }
    const restarting = () => this.restartTimer !== undefined;
    if (run.triggerDown) {
      this.dispatch({ type: "up", synthetic: true, time: monotonicNow() });
    }
    if (spawnError === undefined) {
      this.dispatch({ type: "exit", code, signal, expected, restartInMs: restarting() ? delayMs : null });
    }
    if (!restarting() || delayMs === null) {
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
    // The new helper is armed as the old one was: the key it accepted last, then the watches it
    // had not answered. They go ahead of any request made from now on, and stay remembered when
    // this start fails.
    this.watches = [...(this.armed !== undefined ? [this.armed] : []), ...this.watches.map((watch) => watch.key)].map(
      (key) => ({ key, seq: undefined }),
    );
    this.armed = undefined;
    // A failed start has ended its run, which scheduled the next attempt.
    this.launch().catch(() => {});
    for (const watch of this.watches) {
      this.send({ cmd: "watch", key: watch.key }, watch);
    }
  }
}

function checkRequestOptions(options: unknown): void {
  checkOptions(options);
  const { signal } = options as RequestOptions;
  checkOptionalSignal(signal, "options.signal");
}

function keyTime(event: Record<string, unknown>): KeyInfo {
  const time = event["time"];
  return typeof time === "number" && Number.isFinite(time) ? { time } : {};
}

function monotonicNow(): number {
  return Number(process.hrtime.bigint() / 1000000n);
}

function stringOr(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function describe(code: number | null, signal: NodeJS.Signals | null): string {
  return signal !== null ? `signal ${signal}` : `status ${code}`;
}
