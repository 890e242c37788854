// The client against the built veltara-dictation on a private Xvfb: xdotool stands in for the
// user's keys and the paste_target fixture for the application that receives the text.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { Dictation, InsertAbortError, type ExitInfo, type InsertResult } from "../dist/esm/index.js";
import {
  dictationPath,
  helperInOwnSession,
  Lines,
  missingX11Tools,
  next,
  nextPaste,
  running,
  scratch,
  startPasteTarget,
  startXvfb,
  stop,
  xdotool,
} from "./support.js";

/** The next object of `output` that `wanted` accepts; the others are skipped. */
async function nextEvent(output: Lines, wanted: (event: Record<string, unknown>) => boolean): Promise<void> {
  while (!wanted(await output.nextObject())) {
    // skipped
  }
}

const missing = missingX11Tools();

describe("Dictation on X11", { skip: missing ?? false }, () => {
  let server: Awaited<ReturnType<typeof startXvfb>>;
  let env: NodeJS.ProcessEnv;

  before(async () => {
    server = await startXvfb();
    env = { ...process.env, DISPLAY: server.display };
  });
  after(() => server.stop());

  async function start(t: { after: (fn: () => Promise<void>) => void }, path = dictationPath): Promise<Dictation> {
    const dictation = await Dictation.start({ path, env, restart: { initialDelayMs: 50 } });
    t.after(() => dictation.close());
    return dictation;
  }

  it("reports the watched key's down, chord, escape and up, and again after a restart", async (t) => {
    const dictation = await start(t);
    const tap = next<[boolean]>(dictation, "tap");
    dictation.watch("rightOption");
    assert.deepEqual(await tap, [true]);

    const seen: string[] = [];
    for (const name of ["down", "up", "chord", "escape"]) {
      dictation.on(name as "down", () => seen.push(name));
    }
    const upComes = () => next(dictation, "up");
    let up = upComes();
    // 108 is right Alt on Xvfb's evdev keymap, 38 the "a" key.
    xdotool(env, "keydown", "108");
    xdotool(env, "key", "38");
    xdotool(env, "key", "Escape");
    xdotool(env, "keyup", "108");
    await up;
    assert.deepEqual(seen, ["down", "chord", "escape", "up"]);

    // The helper dies with the key down: the host hears an up, marked synthetic, before the exit.
    const heard: string[] = [];
    dictation.on("up", ({ synthetic }) => heard.push(`up synthetic=${synthetic}`));
    dictation.on("exit", () => heard.push("exit"));
    const downComes = next(dictation, "down");
    xdotool(env, "keydown", "108");
    await downComes;
    const exit = next<[ExitInfo]>(dictation, "exit");
    const tapAgain = next<[boolean]>(dictation, "tap");
    process.kill(dictation.pid as number, "SIGKILL");
    assert.equal((await exit)[0].signal, "SIGKILL");
    assert.deepEqual(heard, ["up synthetic=true", "exit"]);
    assert.deepEqual(await tapAgain, [true]);
    // Lets the key go; whatever the new helper makes of that has come before the next round.
    xdotool(env, "keyup", "108");
    await sleep(300);
    seen.length = 0;
    up = upComes();
    xdotool(env, "keydown", "108");
    xdotool(env, "keyup", "108");
    await up;
    assert.deepEqual(seen, ["down", "up"]);
  });

  it("inserts into the frontmost window, and refuses when another application is in front", async (t) => {
    const dictation = await start(t);
    const target = await startPasteTarget(env, ["--class", "Notes", "--activate"]);
    t.after(() => {
      target.process.kill();
    });
    assert.deepEqual(await dictation.frontmost(), { name: "Notes", bundleId: "Notes" });

    const text = 'Grüße — "quoted" \\ back\ttab\nnext line 🎙';
    const inserted = await dictation.insert(text, { expectBundleId: "Notes" });
    assert.equal(inserted.ok, true);
    assert.equal(await nextPaste(target.output), text);
    // A helper that watches the read says the window fetched the text.
    if (inserted.ok && "delivered" in inserted) {
      assert.equal(inserted.delivered, true);
    }
    assert.deepEqual(await dictation.insert("not for them", { expectBundleId: "org.example.Other" }), {
      ok: false,
      error: "focus-changed",
    });
  });

  it("close and abort keep each insert's outcome, queued, written or pasting, as the window received it", async (t) => {
    type State = "queued" | "written" | "pasting";
    type Ending = "close" | "close, dropping the queued" | "abort";
    const delivered = { ok: true, delivered: true };
    // What the insert that meets the ending comes to ("aborted" with what its error tells), and
    // what the window got. For "queued" an insert pasting ahead of it holds it back.
    const cases: { ending: Ending; state: State; outcome: unknown; received: string[] }[] = [
      { ending: "close", state: "queued", outcome: delivered, received: ["ahead", "subject"] },
      { ending: "close", state: "written", outcome: delivered, received: ["subject"] },
      { ending: "close", state: "pasting", outcome: delivered, received: ["subject"] },
      { ending: "close, dropping the queued", state: "queued", outcome: "closed", received: ["ahead"] },
      { ending: "close, dropping the queued", state: "written", outcome: delivered, received: ["subject"] },
      { ending: "abort", state: "queued", outcome: { aborted: { sent: false, outcome: undefined } }, received: ["ahead"] },
      { ending: "abort", state: "written", outcome: { aborted: { sent: true, outcome: delivered } }, received: ["subject"] },
      { ending: "abort", state: "pasting", outcome: { aborted: { sent: true, outcome: delivered } }, received: ["subject"] },
    ];
    for (const c of cases) {
      await t.test(`${c.ending} × ${c.state}`, async (t) => {
        // The window takes its time to fetch, so that a paste can be caught halfway.
        const target = await startPasteTarget(env, ["--activate", "--report-keys", "--read-delay-ms", "400"]);
        t.after(() => {
          target.process.kill();
        });
        const dictation = await Dictation.start({ path: helperInOwnSession(scratch(t)), env, restart: false });
        t.after(() => dictation.close({ timeoutMs: 1000 }));
        const pid = dictation.pid as number;
        const pastingNow = () => nextEvent(target.output, (e) => e["event"] === "key" && e["keycode"] === 55 && e["pressed"] === true);
        const controller = new AbortController();
        let ahead: Promise<InsertResult> | undefined;
        if (c.state === "queued") {
          ahead = dictation.insert("ahead");
          await pastingNow();
        } else if (c.state === "written") {
          await stop(pid);
        }
        const subject = dictation.insert("subject", { signal: controller.signal }).then(
          (result) => result as unknown,
          async (error: unknown) => {
            if (error instanceof InsertAbortError) {
              return { aborted: { sent: error.sent, outcome: await error.outcome } };
            }
            return (error as { code: string }).code;
          },
        );
        if (c.state === "pasting") {
          await pastingNow();
        }
        const closing =
          c.ending === "abort" ? undefined : dictation.close({ dropQueued: c.ending !== "close" });
        if (c.ending === "abort") {
          controller.abort();
        }
        if (c.state === "written") {
          await sleep(100);
          process.kill(pid, "SIGCONT");
        }
        assert.deepEqual(await subject, c.outcome);
        if (ahead !== undefined) {
          assert.deepEqual(await ahead, delivered);
        }
        if (closing !== undefined) {
          await closing;
        } else {
          // Had the aborted one pasted after all, its text would come before this one.
          assert.deepEqual(await dictation.insert("after"), delivered);
        }
        const received: string[] = [];
        for (const _ of [...c.received, ...(closing === undefined ? ["after"] : [])]) {
          received.push(await nextPaste(target.output));
        }
        assert.deepEqual(received, [...c.received, ...(closing === undefined ? ["after"] : [])]);
      });
    }
  });

  it("never pastes an insert whose deadline passed while the helper was stopped, nor one queued behind it", async (t) => {
    const refused = await refusesLateInserts(env);
    if (refused !== true) {
      t.skip(`the helper does not know the insert's deadline: ${refused}`);
      return;
    }
    const dictation = await start(t, helperInOwnSession(scratch(t)));
    const target = await startPasteTarget(env, ["--class", "Notes", "--activate"]);
    t.after(() => {
      target.process.kill();
    });
    const pid = dictation.pid as number;
    await stop(pid);
    t.after(() => {
      if (running(pid)) process.kill(pid, "SIGCONT");
    });
    // The first is written to the stopped helper; the second waits in the client behind it.
    const written = dictation.insert("too late", { timeoutMs: 300 });
    const queued = dictation.insert("never sent", { timeoutMs: 300, timeoutFrom: "call" });
    await assert.rejects(queued, { code: "timeout" });
    await assert.rejects(written, { code: "timeout" });
    process.kill(pid, "SIGCONT");
    // Had either pasted, its text would be the first the window gets.
    const after = await dictation.insert("after");
    assert.equal(after.ok, true);
    assert.equal(await nextPaste(target.output), "after");
  });
});

/**
 * Whether this build of the helper refuses an insert whose deadline has passed, found by
 * behaviour: an insert with a deadline long gone, with no window to paste into. Else what it did.
 */
async function refusesLateInserts(env: NodeJS.ProcessEnv): Promise<true | string> {
  const helper = spawn(dictationPath, [], { env, stdio: ["pipe", "pipe", "inherit"] });
  try {
    const output = new Lines(helper.stdout);
    assert.equal((await output.nextObject())["event"], "ready");
    helper.stdin.write('{"cmd":"insert","id":"probe","text":"","deadline":1}\n');
    for (;;) {
      const event = await output.nextObject();
      if (event["event"] === "inserted") {
        return event["error"] === "deadline" ? true : `it answered ${JSON.stringify(event)}`;
      }
    }
  } finally {
    helper.stdin.end();
    await once(helper, "close");
  }
}
