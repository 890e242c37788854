// The client against the built veltara-dictation on a private Xvfb: xdotool stands in for the
// user's keys and the paste_target fixture for the application that receives the text.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { Dictation, type ExitInfo } from "../dist/esm/index.js";
import {
  dictationPath,
  helperInOwnSession,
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

    const exit = next<[ExitInfo]>(dictation, "exit");
    const tapAgain = next<[boolean]>(dictation, "tap");
    process.kill(dictation.pid as number, "SIGKILL");
    assert.equal((await exit)[0].signal, "SIGKILL");
    assert.deepEqual(await tapAgain, [true]);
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
    assert.deepEqual(await dictation.insert(text, { expectBundleId: "Notes" }), { ok: true });
    assert.equal(await nextPaste(target.output), text);
    assert.deepEqual(await dictation.insert("not for them", { expectBundleId: "org.example.Other" }), {
      ok: false,
      error: "focus-changed",
    });
  });

  it("never pastes an insert that timed out before it was written", async (t) => {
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
    // The first fills the pipe and is written; the second waits in the client behind it.
    const written = "w".repeat(256 * 1024);
    const first = dictation.insert(written, { timeoutMs: 300 });
    const second = dictation.insert("too late", { timeoutMs: 300 });
    await assert.rejects(first, { code: "timeout" });
    await assert.rejects(second, { code: "timeout" });
    process.kill(pid, "SIGCONT");
    const pasted = await nextPaste(target.output);
    assert.ok(pasted === written, `the first paste has ${pasted.length} bytes of ${written.length}`);
    assert.deepEqual(await dictation.insert("after"), { ok: true });
    assert.equal(await nextPaste(target.output), "after");
  });
});
