// The client against the built veltara-dictation with no X display: the helper is then not
// trusted, so the tap is refused, inserts are refused and no application is frontmost.
import assert from "node:assert/strict";
import { once } from "node:events";
import { describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { Dictation, DictationError, type ExitInfo, type StartOptions, type TriggerKey } from "../dist/esm/index.js";
import { dictationPath, next, running, scratch, script, stop, withoutDisplay, helperInOwnSession } from "./support.js";

const env = withoutDisplay();

async function start(t: { after: (fn: () => Promise<void>) => void }, options: StartOptions = {}): Promise<Dictation> {
  const dictation = await Dictation.start({ path: dictationPath, env, ...options });
  t.after(() => dictation.close());
  return dictation;
}

function helperPid(dictation: Dictation): number {
  const pid = dictation.pid;
  assert.ok(pid !== undefined, "the helper runs");
  return pid;
}

describe("Dictation without a display", () => {
  it("reports the refused tap, refused inserts and no frontmost application, each reply to its request", async (t) => {
    const dictation = await start(t);
    const tap = next<[boolean]>(dictation, "tap");
    dictation.watch("rightOption");
    assert.deepEqual(await tap, [false]);
    assert.equal(dictation.tap, false);

    const requests = Array.from({ length: 12 }, (_, i) =>
      i % 3 === 0 ? dictation.frontmost() : dictation.insert(`text ${i}`, { restoreMs: 0, expectBundleId: "x" }),
    );
    const replies = await Promise.all(requests);
    replies.forEach((reply, i) =>
      assert.deepEqual(reply, i % 3 === 0 ? { name: "", bundleId: "" } : { ok: false, error: "accessibility" }),
    );
  });

  it("passes an unknown key on as an error event, and without a listener drops it", async (t) => {
    const dictation = await start(t);
    const error = next<[DictationError]>(dictation, "error");
    const iterator = dictation.events();
    dictation.watch("leftOption" as TriggerKey);
    const [reported] = await error;
    assert.ok(reported instanceof DictationError);
    assert.equal(reported.code, "unknown-key");
    assert.equal(reported.message, "unknown key leftOption");
    assert.deepEqual(await iterator.next(), { value: { type: "error", error: reported }, done: false });
    await iterator.return?.();
    // events.once() rejects with what "error" carries: an Error, as Node's conventions have it.
    const rejected = once(dictation, "tap");
    dictation.watch("ümlaut" as TriggerKey);
    await assert.rejects(rejected, { name: "DictationError", code: "unknown-key", message: "unknown key ümlaut" });
    // EventEmitter throws an "error" nobody listens to; here it would come out of a stream callback.
    dictation.watch("" as TriggerKey);
    assert.deepEqual(await dictation.frontmost(), { name: "", bundleId: "" });
  });

  it("times a request out, drops its late reply, and keeps unwritten lines back from a stuck helper", async (t) => {
    const dictation = await start(t, { path: helperInOwnSession(scratch(t)) });
    const pid = helperPid(dictation);
    await stop(pid);
    t.after(() => {
      if (running(pid)) process.kill(pid, "SIGCONT");
    });
    await assert.rejects(dictation.frontmost({ timeoutMs: 200 }), (error: unknown) => {
      assert.ok(error instanceof DictationError);
      assert.equal(error.code, "timeout");
      return true;
    });

    // Far more than the pipe holds: the client stops writing once the pipe is full, and sends
    // the helper one insert at a time.
    const big = "x".repeat(1 << 20);
    const inserts = Array.from({ length: 8 }, () => dictation.insert(big, { timeoutMs: 1000, timeoutFrom: "call" }));
    const frontmost = Array.from({ length: 64 }, () => dictation.frontmost({ timeoutMs: 1000 }));
    await sleep(200);
    const stdin = (dictation as unknown as { run: { child: { stdin: { writableLength: number } } } }).run.child.stdin;
    assert.ok(stdin.writableLength <= big.length + 100, `${stdin.writableLength} bytes wait in the stream`);
    for (const outcome of await Promise.allSettled([...inserts, ...frontmost])) {
      assert.equal(outcome.status, "rejected");
      assert.equal((outcome.reason as DictationError).code, "timeout");
    }
    // The error says what timed out, never what was to be inserted.
    await assert.rejects(dictation.insert("private words", { timeoutMs: 50 }), (error: Error) => {
      assert.doesNotMatch(error.message, /private/);
      return true;
    });

    process.kill(pid, "SIGCONT");
    // The replies to the requests that timed out come now; they must not answer this one.
    assert.deepEqual(await dictation.frontmost(), { name: "", bundleId: "" });
    assert.deepEqual(await dictation.insert("y"), { ok: false, error: "accessibility" });
  });

  it("restarts a helper that died, rejects what waited for it, and arms the watched key again", async (t) => {
    const dictation = await start(t, { path: helperInOwnSession(scratch(t)), restart: { initialDelayMs: 50 } });
    const firstTap = next<[boolean]>(dictation, "tap");
    dictation.watch("rightControl");
    assert.deepEqual(await firstTap, [false]);
    const first = helperPid(dictation);

    await stop(first);
    const waiting = dictation.frontmost({ timeoutMs: 10000 });
    const exit = next<[ExitInfo]>(dictation, "exit");
    const tapAgain = next<[boolean]>(dictation, "tap");
    process.kill(first, "SIGKILL");
    await assert.rejects(waiting, { name: "DictationError", code: "exited" });
    const [info] = await exit;
    assert.deepEqual(info, { code: null, signal: "SIGKILL", expected: false, restartInMs: 50 });
    // The new helper's report comes even though it is the same value as before the crash.
    assert.deepEqual(await tapAgain, [false]);
    assert.equal(dictation.tap, false);
    assert.notEqual(helperPid(dictation), first);
    assert.deepEqual(await dictation.frontmost(), { name: "", bundleId: "" });
  });

  it("backs off while the helper keeps dying, and comes back with the key armed", async (t) => {
    const directory = scratch(t);
    // Starts the real helper the first time and the fifth; the three starts between fail.
    const flaky = script(
      directory,
      "flaky-helper",
      `n=$(($(cat "$COUNTER" 2>/dev/null || echo 0) + 1)); echo $n > "$COUNTER"
[ $n -ge 2 ] && [ $n -le 4 ] && exit 3
exec "$HELPER"`,
    );
    const dictation = await start(t, {
      path: flaky,
      env: { ...env, COUNTER: `${directory}/count`, HELPER: dictationPath },
      restart: { initialDelayMs: 20, maxDelayMs: 70 },
    });
    dictation.watch("rightShift");
    await next(dictation, "tap");
    const exits: ExitInfo[] = [];
    dictation.on("exit", (info) => exits.push(info));
    const back = next<[boolean]>(dictation, "tap");
    process.kill(helperPid(dictation), "SIGKILL");
    assert.deepEqual(await back, [false]);
    assert.deepEqual(
      exits.map((e) => [e.code, e.restartInMs]),
      [
        [null, 20],
        [3, 40],
        [3, 70],
        [3, 70],
      ],
    );
  });

  it("after a helper that ran long enough, the delay starts over", async (t) => {
    const dictation = await start(t, { restart: { initialDelayMs: 20, stableAfterMs: 0 } });
    for (let round = 0; round < 3; ++round) {
      const exit = next<[ExitInfo]>(dictation, "exit");
      const ready = next<[boolean]>(dictation, "tap");
      process.kill(helperPid(dictation), "SIGKILL");
      assert.equal((await exit)[0].restartInMs, 20, `round ${round}`);
      // The restarted helper is ready once it answers the watch the client arms it with.
      dictation.watch("fn");
      await ready;
    }
  });

  it("with restarts off, stays down and says so", async (t) => {
    const dictation = await start(t, { restart: false });
    const exit = next<[ExitInfo]>(dictation, "exit");
    process.kill(helperPid(dictation), "SIGTERM");
    const [info] = await exit;
    assert.deepEqual(info, { code: null, signal: "SIGTERM", expected: false, restartInMs: null });
    assert.equal(dictation.pid, undefined);
    await assert.rejects(dictation.frontmost(), { code: "not-running" });
  });

  it("close ends the input, resolves once the helper has exited, and nothing restarts", async (t) => {
    const dictation = await start(t, { restart: { initialDelayMs: 10 } });
    dictation.watch("fn");
    const pid = helperPid(dictation);
    const exits: ExitInfo[] = [];
    dictation.on("exit", (info) => exits.push(info));
    const waiting = dictation.frontmost();
    await dictation.close();
    assert.equal(running(pid), false);
    assert.deepEqual(exits, [{ code: 0, signal: null, expected: true, restartInMs: null }]);
    // The helper ends at once when its input ends, so the reply may or may not have come.
    await waiting.then(
      (reply) => assert.deepEqual(reply, { name: "", bundleId: "" }),
      (error: unknown) => assert.equal((error as DictationError).code, "closed"),
    );
    await sleep(100);
    assert.equal(dictation.pid, undefined);
    assert.equal(exits.length, 1);
    await assert.rejects(dictation.frontmost(), { code: "closed" });
    assert.throws(() => dictation.watch("fn"), { code: "closed" });
    await dictation.close();
  });

  it("close gives a helper that does not end a deadline, then terminates it", async (t) => {
    const directory = scratch(t);
    // Says it is ready, then ignores the end of its input.
    const stubborn = script(directory, "stubborn", `echo '{"event":"ready"}'; exec sleep 60 < /dev/null`);
    const dictation = await start(t, { path: stubborn });
    const exit = next<[ExitInfo]>(dictation, "exit");
    await dictation.close({ timeoutMs: 100 });
    const [info] = await exit;
    assert.equal(info.signal, "SIGTERM");
  });

  it("start rejects for a program that cannot start, ends early or never gets ready", async (t) => {
    const directory = scratch(t);
    const cases: { path: string; code: DictationError["code"] }[] = [
      { path: `${directory}/missing`, code: "spawn-failed" },
      { path: script(directory, "quits", "exit 1"), code: "exited" },
      { path: script(directory, "silent", "exec sleep 60"), code: "timeout" },
    ];
    for (const c of cases) {
      await assert.rejects(Dictation.start({ path: c.path, env, startTimeoutMs: 300 }), (error: unknown) => {
        assert.ok(error instanceof DictationError, c.path);
        assert.equal(error.code, c.code, c.path);
        return true;
      });
    }
  });
});
