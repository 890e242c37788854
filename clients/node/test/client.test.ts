// The client's own logic against stand-in helpers (stand-in.ts and small scripts): where it
// finds the programs, what it writes for each request, how it gives requests up, and what a host
// hears while it supervises the helper.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import {
  AbortError,
  Dictation,
  DictationError,
  transcribe,
  type DictationEvent,
  type StartOptions,
} from "../dist/esm/index.js";
import { logged, next, patience, running, scratch, script, standIn } from "./support.js";

type Context = { after: (fn: () => unknown) => void };

const monotonic = () => Number(process.hrtime.bigint() / 1000000n);

async function start(t: Context, options: StartOptions): Promise<Dictation> {
  const dictation = await Dictation.start(options);
  t.after(() => dictation.close({ timeoutMs: 1000 }));
  return dictation;
}

/** Sets environment variables (undefined removes one) and Electron's resourcesPath for one test. */
function setting(t: Context, variables: Record<string, string | undefined>, resourcesPath?: string): void {
  const before = Object.fromEntries(Object.keys(variables).map((name) => [name, process.env[name]]));
  const put = (values: Record<string, string | undefined>) => {
    for (const [name, value] of Object.entries(values)) {
      if (value === undefined) {
        delete process.env[name];
      } else {
        process.env[name] = value;
      }
    }
  };
  put(variables);
  const host = process as { resourcesPath?: string };
  if (resourcesPath !== undefined) {
    host.resourcesPath = resourcesPath;
  }
  t.after(() => {
    put(before);
    delete host.resourcesPath;
  });
}

const checkout = fileURLToPath(new URL("../../../", import.meta.url));

/** The program a running helper was started as: stand-ins carry their settings file's path. */
function startedAs(pid: number): string {
  const args = readFileSync(`/proc/${pid}/cmdline`, "utf8")
    .split("\0")
    .filter((arg) => arg !== "");
  const last = args.at(-1) ?? "";
  return last.endsWith(".json") ? last.slice(0, -".json".length) : last;
}

describe("finding the programs", () => {
  it("takes the path option, the variable, the Electron resources, PATH, then the checkout's build", async (t) => {
    const directory = scratch(t);
    // Each place holds a stand-in under the program's name.
    const place = (relative: string) => {
      const dir = join(directory, relative);
      mkdirSync(dir, { recursive: true });
      return standIn(dir, {}, "veltara-dictation");
    };
    const option = place("option");
    const variable = place("variable");
    const extra = place("app/resources/bin");
    const unpacked = place("other/resources/app.asar.unpacked/bin");
    const onPath = place("on-path");
    place("relative");
    const built = join(checkout, "build/linux/dictation/veltara-dictation");
    const cases: {
      name: string;
      path?: string;
      env: Record<string, string | undefined>;
      resources?: string;
      started: string;
    }[] = [
      { name: "option", path: option, env: { VELTARA_DICTATION: variable }, started: option },
      {
        name: "variable",
        env: { VELTARA_DICTATION: variable },
        resources: `${directory}/app/resources`,
        started: variable,
      },
      {
        name: "extraResources",
        env: { VELTARA_DICTATION: "" },
        resources: `${directory}/app/resources`,
        started: extra,
      },
      {
        name: "asarUnpack",
        env: { VELTARA_DICTATION: undefined, PATH: `${directory}/on-path` },
        resources: `${directory}/other/resources`,
        started: unpacked,
      },
      {
        name: "PATH, without its relative entries",
        env: { VELTARA_DICTATION: undefined, PATH: `relative::${directory}/on-path` },
        started: onPath,
      },
      { name: "the checkout's build", env: { VELTARA_DICTATION: undefined, PATH: "/nonexistent" }, started: built },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        setting(t, c.env, c.resources);
        // A relative PATH entry would be found from here.
        const cwd = process.cwd();
        process.chdir(directory);
        t.after(() => process.chdir(cwd));
        if (c.started === built && !existsSync(built)) {
          await assert.rejects(Dictation.start(), (error: DictationError) => error.message.endsWith(built));
          return;
        }
        const dictation = await start(
          t,
          c.path !== undefined ? { path: c.path, env: process.env } : { env: process.env },
        );
        assert.equal(startedAs(dictation.pid as number), c.started);
      });
    }
  });
});

/** Reads `events()` of `dictation` from now on, a stretch at a time. */
function recorder(dictation: Dictation) {
  const iterator = dictation.events({ signal: AbortSignal.timeout(patience) });
  return {
    async until(stop: (event: DictationEvent) => boolean): Promise<DictationEvent[]> {
      const seen: DictationEvent[] = [];
      for (;;) {
        const result = await iterator.next();
        if (result.done === true) {
          return seen;
        }
        seen.push(result.value);
        if (stop(result.value)) {
          return seen;
        }
      }
    },
  };
}

const down = '{"event":"down"}';
const up = '{"event":"up"}';
// Printed last on each watch, so a test knows the stand-in's events have all come.
const chord = '{"event":"chord"}';

describe("supervision", () => {
  it("sends up, marked synthetic, before exit when the helper ends with the trigger down", async (t) => {
    const cases = [
      {
        name: "down, then killed",
        onWatch: ['{"event":"down","secureInput":true}', chord],
        end: "kill",
        synthetic: true,
      },
      {
        name: "timed down and chord, then killed",
        onWatch: ['{"event":"down","time":5500}', '{"event":"chord","time":5600}'],
        end: "kill",
        synthetic: true,
      },
      { name: "down and up, then killed", onWatch: [down, up, chord], end: "kill", synthetic: false },
      { name: "down, then closed", onWatch: [down, chord], end: "close", synthetic: true },
      { name: "never down, then closed", onWatch: [chord], end: "close", synthetic: false },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const path = standIn(scratch(t), { onWatch: c.onWatch });
        const dictation = await start(t, { path, restart: { initialDelayMs: 30 } });
        const events = recorder(dictation);
        dictation.watch("fn");
        const before = await events.until((e) => e.type === "chord");
        const reported = c.onWatch.map((line) => {
          const { event, ...rest } = JSON.parse(line) as { event: string; secureInput?: boolean; time?: number };
          const time = rest.time !== undefined ? { time: rest.time } : {};
          return event === "down"
            ? { type: event, secureInput: rest.secureInput === true, ...time }
            : event === "up"
              ? { type: event, synthetic: false, ...time }
              : { type: event, ...time };
        });
        assert.deepEqual(before, reported);
        if (c.end === "kill") {
          process.kill(dictation.pid as number, "SIGKILL");
        } else {
          void dictation.close();
        }
        const ended = monotonic();
        const until = await events.until((e) => e.type === "restart");
        // A synthetic up is timed when the client saw the helper end.
        const after = until.map((e) => {
          if (e.type !== "up") return e;
          const { time, ...rest } = e;
          assert.ok(typeof time === "number" && time >= ended && time <= monotonic(), String(time));
          return rest;
        });
        const exit = {
          type: "exit",
          code: c.end === "kill" ? null : 0,
          signal: c.end === "kill" ? "SIGKILL" : null,
          expected: c.end === "close",
          restartInMs: c.end === "kill" ? 30 : null,
        };
        // After close() the iteration ends with the exit; after a kill a restart follows.
        const expected: unknown[] = [
          ...(c.synthetic ? [{ type: "up", synthetic: true }] : []),
          exit,
          ...(c.end === "kill"
            ? [{ type: "restart", reason: "exit", code: null, signal: "SIGKILL", delayMs: 30, attempt: 1 }]
            : []),
        ];
        assert.deepEqual(after, expected);
        if (c.end === "kill") {
          // The new helper is armed again and reports its own state; a real up then is not synthetic.
          const again = await events.until((e) => e.type === "chord");
          assert.deepEqual(again, reported);
        }
      });
    }
  });

  it("starts nothing again once a listener of the dying helper's events has closed the client", async (t) => {
    for (const event of ["up", "exit"] as const) {
      await t.test(event, async (t) => {
        const directory = scratch(t);
        const log = join(directory, "log");
        const dictation = await start(t, {
          path: standIn(directory, { log, onWatch: [down, chord] }),
          restart: { initialDelayMs: 10 },
        });
        dictation.watch("fn");
        await next(dictation, "chord");
        const restarts: unknown[] = [];
        dictation.on("restart", (info) => restarts.push(info));
        dictation.once(event, () => void dictation.close());
        const exit = next<[{ restartInMs: number | null }]>(dictation, "exit");
        process.kill(dictation.pid as number, "SIGKILL");
        await exit;
        await sleep(200);
        const leaked = dictation.pid;
        if (leaked !== undefined) {
          process.kill(leaked, "SIGKILL");
        }
        assert.deepEqual(restarts, []);
        assert.equal(leaked, undefined);
        // A second helper would have logged the watch it is armed with.
        assert.equal(logged(log).length, 1);
      });
    }
  });

  it("tells why and when it restarts: an exit status, a signal, a start that timed out, a program gone", async (t) => {
    const directory = scratch(t);
    const helper = standIn(directory, { onWatch: ['{"event":"tap","ok":true}'] });
    // The first start runs the stand-in, the second ends with status 3, the third never gets
    // ready and removes the script, so that the fourth cannot be spawned.
    const body = `n=$(($(cat "${directory}/count" 2>/dev/null || echo 0) + 1)); echo $n > "${directory}/count"
[ $n -eq 2 ] && exit 3
[ $n -eq 3 ] && { rm -f "$0"; exec sleep 30; }
exec "${helper}"`;
    const path = script(directory, "flaky", body);
    const dictation = await start(t, {
      path,
      startTimeoutMs: 2000,
      restart: { initialDelayMs: 20, maxDelayMs: 80 },
    });
    dictation.watch("rightShift");
    await next(dictation, "tap");
    const events = recorder(dictation);
    // Once the program is gone, it comes back for the next attempt.
    dictation.on("restart", (info) => {
      if (info.reason === "spawn-failed") {
        script(directory, "flaky", body);
      }
    });
    process.kill(dictation.pid as number, "SIGKILL");
    const seen = await events.until((e) => e.type === "tap");
    const spawnFailed = seen.find((e) => e.type === "restart" && e.reason === "spawn-failed");
    assert.ok(spawnFailed?.type === "restart" && spawnFailed.reason === "spawn-failed");
    assert.ok(spawnFailed.error instanceof DictationError);
    assert.equal(spawnFailed.error.code, "spawn-failed");
    assert.deepEqual(
      seen.map((e) => (e.type === "restart" && e.reason === "spawn-failed" ? { ...e, error: "…" } : e)),
      [
        { type: "exit", code: null, signal: "SIGKILL", expected: false, restartInMs: 20 },
        { type: "restart", reason: "exit", code: null, signal: "SIGKILL", delayMs: 20, attempt: 1 },
        { type: "exit", code: 3, signal: null, expected: false, restartInMs: 40 },
        { type: "restart", reason: "exit", code: 3, signal: null, delayMs: 40, attempt: 2 },
        { type: "exit", code: null, signal: "SIGKILL", expected: false, restartInMs: 80 },
        { type: "restart", reason: "timeout", delayMs: 80, attempt: 3 },
        { type: "restart", reason: "spawn-failed", errno: "ENOENT", error: "…", delayMs: 80, attempt: 4 },
        { type: "tap", ok: true },
      ],
    );
  });

  it("ends events() when the client closes, and closes on leaving an `await using` block", async (t) => {
    const path = standIn(scratch(t), {});
    let pid: number;
    let iteration: Promise<DictationEvent[]>;
    {
      await using dictation = await Dictation.start({ path });
      pid = dictation.pid as number;
      const seen: DictationEvent[] = [];
      iteration = (async () => {
        for await (const event of dictation.events()) {
          seen.push(event);
        }
        return seen;
      })();
    }
    assert.equal(running(pid), false);
    assert.deepEqual(await iteration, [{ type: "exit", code: 0, signal: null, expected: true, restartInMs: null }]);
  });
});

describe("requests", () => {
  it("sends the deadline from the moment it sends, one insert at a time, and never one given up before its turn", async (t) => {
    const directory = scratch(t);
    const log = join(directory, "log");
    const path = standIn(directory, { log, inserts: "hold" });
    const dictation = await start(t, { path });
    const pid = dictation.pid as number;
    const inserts = () => logged(log).filter((line) => line["cmd"] === "insert");

    const first = dictation.insert("one", { timeoutMs: 0 });
    const controller = new AbortController();
    const aborted = dictation.insert("two", { signal: controller.signal });
    // Counted from the call, its time runs out while it waits for its turn.
    const timedOut = dictation.insert("three", { timeoutMs: 100, timeoutFrom: "call" });
    const fourth = dictation.insert("four", { timeoutMs: 3000, restoreMs: 0, expectBundleId: "org.example" });
    // The helper answers frontmost while its insert waits.
    assert.deepEqual(await dictation.frontmost(), { name: "stand-in", bundleId: "" });
    const reason = new Error("the user left");
    controller.abort(reason);
    await assert.rejects(aborted, { name: "AbortError", code: "ABORT_ERR", cause: reason });
    await assert.rejects(timedOut, {
      name: "DictationError",
      code: "timeout",
      message: "insert was still queued in the client after 100 ms, behind 1 earlier insert; it was never sent",
    });
    assert.deepEqual(inserts(), [{ cmd: "insert", id: "1", text: "one" }]);

    // The fourth's 3 s count from when it goes, once the first is answered.
    await sleep(500);
    const before = Date.now();
    process.kill(pid, "SIGUSR1");
    assert.deepEqual(await first, { ok: true, delivered: true });
    const sent = Date.now();
    await sleep(100);
    const [, next] = inserts();
    assert.ok(next !== undefined, "the next insert goes once the first is answered");
    const { deadline, ...rest } = next;
    assert.deepEqual(rest, { cmd: "insert", id: "4", text: "four", restoreMs: 0, expectBundleId: "org.example" });
    assert.ok(typeof deadline === "number" && deadline >= before + 3000 && deadline <= sent + 3000, String(deadline));
    process.kill(pid, "SIGUSR1");
    assert.deepEqual(await fourth, { ok: true, delivered: true });
    assert.equal(inserts().length, 2);
  });

  it("waits a little past an insert's deadline for the helper's answer, then times out", async (t) => {
    const directory = scratch(t);
    const path = standIn(directory, { inserts: "hold" });
    const dictation = await start(t, { path });
    // The helper answers 300 ms after a 100 ms deadline: too late to paste, and it says so.
    const refused = dictation.insert("late", { timeoutMs: 100 });
    await sleep(300);
    process.kill(dictation.pid as number, "SIGUSR1");
    assert.deepEqual(await refused, { ok: false, error: "deadline" });
    // A helper that does not answer at all.
    const started = Date.now();
    await assert.rejects(dictation.insert("never", { timeoutMs: 100 }), { code: "timeout" });
    assert.ok(Date.now() - started >= 100 + 2000, `${Date.now() - started} ms`);
  });

  it("rejects every operation whose signal is aborted with Node's AbortError", async (t) => {
    const directory = scratch(t);
    // Ready, then reads nothing and ignores the end of its input.
    const deaf = script(directory, "deaf", `echo '{"event":"ready"}'; exec sleep 30 < /dev/null`);
    const silent = script(directory, "silent", "exec sleep 30");
    const dictation = await start(t, { path: deaf, restart: false });
    const operations: { name: string; run: (signal: AbortSignal) => Promise<unknown> }[] = [
      { name: "start", run: (signal) => Dictation.start({ path: silent, signal }) },
      { name: "frontmost", run: (signal) => dictation.frontmost({ signal }) },
      { name: "insert", run: (signal) => dictation.insert("text", { signal }) },
      { name: "transcribe", run: (signal) => transcribe("x.wav", { path: silent, signal }) },
    ];
    for (const { name, run } of operations) {
      for (const when of ["before", "while waiting"]) {
        const reason = new Error(`${name} ${when}`);
        const controller = new AbortController();
        if (when === "before") {
          controller.abort(reason);
        }
        const operation = run(controller.signal);
        if (when !== "before") {
          setTimeout(() => controller.abort(reason), 50);
        }
        await assert.rejects(operation, (error: unknown) => {
          assert.ok(error instanceof AbortError, `${name} ${when}`);
          assert.equal(error.name, "AbortError");
          assert.equal(error.code, "ABORT_ERR");
          assert.equal(error.cause, reason);
          return true;
        });
      }
    }
    // Aborting close() ends the helper at once instead of waiting for it.
    const exit = next<[{ signal: string | null }]>(dictation, "exit");
    const controller = new AbortController();
    const closing = dictation.close({ timeoutMs: 0, signal: controller.signal });
    await sleep(100);
    controller.abort();
    await assert.rejects(closing, { name: "AbortError", code: "ABORT_ERR" });
    assert.equal((await exit)[0].signal, "SIGTERM");
  });

  it("takes 0 as no limit, waits out limits longer than a timer holds, and refuses negative ones", async (t) => {
    const directory = scratch(t);
    const deaf = script(directory, "deaf", `echo '{"event":"ready"}'; exec sleep 30 < /dev/null`);
    // Answers after 300 ms: longer than any limit taken for "fire at once".
    const slow = script(directory, "slow", `sleep 0.3; echo '{"text":"done"}'`);
    const dictation = await start(t, { path: deaf, startTimeoutMs: 0, timeoutMs: 0 });
    const waiting = [0, Infinity, 2 ** 31 + 1000].flatMap((timeoutMs) => [
      dictation.frontmost({ timeoutMs }),
      dictation.insert("x", { timeoutMs }),
    ]);
    waiting.push(dictation.frontmost());
    let settled = 0;
    for (const request of waiting) {
      request.then(
        () => ++settled,
        () => ++settled,
      );
    }
    assert.deepEqual(await transcribe("x.wav", { path: slow, timeoutMs: 0 }), { text: "done" });
    assert.equal(settled, 0);
    for (const timeoutMs of [-1, NaN]) {
      const outOfRange = { name: "RangeError", code: "ERR_OUT_OF_RANGE" };
      await assert.rejects(dictation.frontmost({ timeoutMs }), outOfRange);
      await assert.rejects(transcribe("x.wav", { path: slow, timeoutMs }), outOfRange);
      await assert.rejects(Dictation.start({ path: deaf, timeoutMs }), outOfRange);
    }
  });
});

/**
 * Takes the uncaught exceptions of the test's time, as an Electron app's handler would (it logs
 * them and goes on), and gives the test runner's handler back afterwards.
 */
function uncaught(t: Context): unknown[] {
  const runner = process.listeners("uncaughtException");
  process.removeAllListeners("uncaughtException");
  const caught: unknown[] = [];
  const take = (error: unknown) => caught.push(error);
  process.on("uncaughtException", take);
  t.after(() => {
    process.off("uncaughtException", take);
    for (const listener of runner) {
      process.on("uncaughtException", listener);
    }
  });
  return caught;
}

describe("a host's habits", () => {
  it("a listener that throws, on any event, changes nothing the client does", async (t) => {
    const names = ["tap", "down", "up", "chord", "escape", "error", "exit", "restart"] as const;
    for (const name of names) {
      await t.test(name, async (t) => {
        const caught = uncaught(t);
        const path = standIn(scratch(t), {
          onWatch: ['{"event":"tap","ok":true}', down, '{"event":"escape"}', '{"event":"error","message":"odd"}', chord],
        });
        const dictation = await start(t, { path, restart: { initialDelayMs: 20 } });
        const thrown = new Error(`the host's ${name} listener`);
        dictation.on(name, () => {
          throw thrown;
        });
        // A listener after the one that throws still hears the event.
        let heard = 0;
        dictation.on(name, () => ++heard);
        // Not events.once(), which would reject with the error event.
        const armed = new Promise<void>((resolve) => dictation.once("chord", () => resolve()));
        dictation.watch("fn");
        await armed;
        const first = dictation.pid as number;
        // Killed with the key down: a synthetic up, the exit and the restart, then the new
        // helper armed again.
        const rearmed = new Promise<void>((resolve) => {
          dictation.on("chord", () => {
            if (dictation.pid !== first) resolve();
          });
        });
        process.kill(first, "SIGKILL");
        await rearmed;
        assert.notEqual(dictation.pid, undefined);
        assert.deepEqual(await dictation.frontmost(), { name: "stand-in", bundleId: "" });
        assert.ok(heard >= 1, `${name} heard ${heard} times`);
        // Each exception comes back on its own, after the client's work.
        await sleep(10);
        assert.ok(caught.length >= 1);
        for (const error of caught) {
          assert.equal(error, thrown);
        }
        // The close at the end ends the helper with an exit and the key down.
        dictation.removeAllListeners(name);
      });
    }
  });

  it("arms the last key the helper accepted again after a restart, not one it refused", async (t) => {
    const cases: { name: string; watched: (string | null)[]; armed: string[] }[] = [
      { name: "a refused key after an accepted one", watched: ["fn", "leftOption"], armed: ["fn"] },
      { name: "two accepted keys", watched: ["fn", "rightShift"], armed: ["rightShift"] },
      { name: "only a refused key", watched: ["leftOption"], armed: [] },
      { name: "a refused key between accepted ones", watched: ["rightShift", "leftOption", "fn"], armed: ["fn"] },
      { name: "unwatched at the end", watched: ["fn", null], armed: [] },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const directory = scratch(t);
        const log = join(directory, "log");
        const path = standIn(directory, { log, keys: ["fn", "rightShift"] });
        const dictation = await start(t, { path, restart: { initialDelayMs: 20 } });
        dictation.on("error", () => {});
        for (const key of c.watched) {
          if (key === null) {
            dictation.unwatch();
          } else {
            dictation.watch(key as "fn");
          }
        }
        // Answered after every watch before it.
        await dictation.frontmost();
        const before = logged(log).length;
        const restarted = next(dictation, "restart");
        process.kill(dictation.pid as number, "SIGKILL");
        await restarted;
        await new Promise<void>((resolve) => {
          const poll = () => (dictation.pid !== undefined ? resolve() : setTimeout(poll, 10));
          poll();
        });
        await dictation.frontmost();
        const sent = logged(log).slice(before).filter((line) => line["cmd"] === "watch");
        assert.deepEqual(
          sent.map((line) => line["key"]),
          c.armed,
        );
      });
    }
  });

  it("rejects arguments of the wrong type as Node does, and sends nothing for them", async (t) => {
    const directory = scratch(t);
    const log = join(directory, "log");
    const dictation = await start(t, { path: standIn(directory, { log }) });
    const type = (name: string) => ({ name: "TypeError", code: "ERR_INVALID_ARG_TYPE", message: new RegExp(`^The "${name}" `) });
    const range = (name: string) => ({ name: "RangeError", code: "ERR_OUT_OF_RANGE", message: new RegExp(`"${name}"`) });
    const cases: { name: string; call: () => Promise<unknown>; error: object }[] = [
      ...[undefined, null, 42, true, { text: "a" }, ["a"], new String("a"), Buffer.from("a")].map((text) => ({
        name: `text ${Object.prototype.toString.call(text)}`,
        call: () => dictation.insert(text as string),
        error: type("text"),
      })),
      { name: "options a string", call: () => dictation.insert("a", "fast" as unknown as object), error: type("options") },
      { name: "options null", call: () => dictation.insert("a", null as unknown as object), error: type("options") },
      { name: "restoreMs a string", call: () => dictation.insert("a", { restoreMs: "250" as unknown as number }), error: type("options.restoreMs") },
      { name: "restoreMs negative", call: () => dictation.insert("a", { restoreMs: -1 }), error: range("options.restoreMs") },
      { name: "restoreMs NaN", call: () => dictation.insert("a", { restoreMs: NaN }), error: range("options.restoreMs") },
      { name: "expectBundleId a number", call: () => dictation.insert("a", { expectBundleId: 5 as unknown as string }), error: type("options.expectBundleId") },
      { name: "timeoutMs a string", call: () => dictation.insert("a", { timeoutMs: "100" as unknown as number }), error: type("options.timeoutMs") },
      { name: "signal not a signal", call: () => dictation.insert("a", { signal: {} as AbortSignal }), error: type("options.signal") },
      {
        name: "timeoutFrom unknown",
        call: () => dictation.insert("a", { timeoutFrom: "later" as "send" }),
        error: { name: "TypeError", code: "ERR_INVALID_ARG_VALUE" },
      },
      { name: "frontmost's signal", call: () => dictation.frontmost({ signal: 1 as unknown as AbortSignal }), error: type("options.signal") },
      { name: "close's dropQueued", call: () => dictation.close({ dropQueued: "yes" as unknown as boolean }), error: type("options.dropQueued") },
      { name: "transcribe's file", call: () => transcribe(42 as unknown as string), error: type("file") },
      {
        name: "transcribe's file an http URL",
        call: () => transcribe(new URL("https://example.org/a.wav")),
        error: { name: "TypeError", code: "ERR_INVALID_URL_SCHEME" },
      },
    ];
    for (const c of cases) {
      await assert.rejects(c.call(), (error: Error) => {
        assert.ok(error instanceof Error, c.name);
        for (const [key, value] of Object.entries(c.error)) {
          const actual = (error as unknown as Record<string, unknown>)[key];
          if (value instanceof RegExp) {
            assert.match(String(actual), value, c.name);
          } else {
            assert.equal(actual, value, c.name);
          }
        }
        // A string given where it does not belong may be dictated text: it is never shown.
        assert.doesNotMatch(error.message, /"a"|'a'|\[object/, c.name);
        return true;
      });
    }
    assert.throws(() => dictation.watch(5 as unknown as "fn"), type("key"));
    assert.deepEqual(await dictation.frontmost(), { name: "stand-in", bundleId: "" });
    assert.deepEqual(
      logged(log).map((line) => line["cmd"]),
      ["frontmost"],
    );
  });

  it("lets the process exit while the helper runs once unref() is called, and ref() undoes it", async (t) => {
    const directory = scratch(t);
    const helper = standIn(directory, {});
    const index = fileURLToPath(new URL("../dist/esm/index.js", import.meta.url));
    for (const calls of [["unref"], ["unref", "ref"]]) {
      await t.test(calls.join(", then "), async () => {
        const host = script(
          directory,
          "host",
          `exec "${process.execPath}" --input-type=module -e '
import { Dictation } from "${index}";
const dictation = await Dictation.start({ path: "${helper}" });
${calls.map((call) => `dictation.${call}();`).join(" ")}
console.log(dictation.pid);'`,
        );
        const { spawn } = await import("node:child_process");
        const child = spawn(host, [], { stdio: ["ignore", "pipe", "inherit"] });
        let output = "";
        child.stdout.on("data", (chunk: Buffer) => (output += chunk.toString()));
        const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
        const outcome = await Promise.race([exited, sleep(3000).then(() => "running" as const)]);
        const helperPid = Number(output.trim());
        if (outcome === "running") {
          child.kill("SIGKILL");
          process.kill(helperPid, "SIGKILL");
        }
        assert.equal(outcome, calls.at(-1) === "unref" ? 0 : "running");
        if (outcome === 0) {
          // The helper's input closed with the host: it ends too.
          for (let i = 0; i < 100 && running(helperPid); ++i) await sleep(20);
          assert.equal(running(helperPid), false);
        }
      });
    }
  });

  it("names the variable that chose a program that cannot start, and takes a file: URL to transcribe", async (t) => {
    const directory = scratch(t);
    setting(t, { VELTARA_DICTATION: `${directory}/gone`, VELTARA_TRANSCRIBER: `${directory}/gone-too` });
    await assert.rejects(Dictation.start(), {
      code: "spawn-failed",
      message: `cannot start ${directory}/gone (from VELTARA_DICTATION): spawn ${directory}/gone ENOENT`,
    });
    await assert.rejects(transcribe("a.wav"), {
      code: "spawn-failed",
      message: `cannot start ${directory}/gone-too (from VELTARA_TRANSCRIBER): spawn ${directory}/gone-too ENOENT`,
    });
    const echo = script(directory, "echo-transcriber", `printf '{"text":"%s"}' "$1"`);
    const audio = join(directory, "a recording ü.wav");
    const { pathToFileURL } = await import("node:url");
    assert.deepEqual(await transcribe(pathToFileURL(audio), { path: echo }), { text: audio });
  });
});
