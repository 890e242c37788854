// transcribe() against the built veltara-transcriber: a LibriVox recording from Debian's
// pocketsphinx-testdata, and each error code the program can give on Linux.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, statSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, it } from "node:test";

import { transcribe, TranscriberError, type TranscribeOptions } from "../dist/esm/index.js";
import { scratch, script, transcriberPath } from "./support.js";

const librivox = "/usr/share/pocketsphinx/test/data/librivox";
const clip = `${librivox}/sense_and_sensibility_01_austen_64kb-0880.wav`;
const modelRoot = "/usr/share/pocketsphinx/model";
const missingData = !existsSync(clip)
  ? "Debian's pocketsphinx-testdata is not installed"
  : !existsSync(`${modelRoot}/en-us`)
    ? "Debian's pocketsphinx-en-us model is not installed"
    : false;

// What the program itself prints for these arguments, to hold the client's answer against.
function direct(args: string[], env: NodeJS.ProcessEnv = process.env): Record<string, unknown> {
  const run = spawnSync(transcriberPath, args, { env, encoding: "utf8" });
  return JSON.parse(run.stdout) as Record<string, unknown>;
}

// A model root made of links to Debian's model, with one of its files damaged.
function damagedModel(directory: string): string {
  const root = join(directory, "model");
  const copy = (from: string) => {
    for (const name of readdirSync(from)) {
      const source = join(from, name);
      const target = join(root, relative(modelRoot, source));
      if (statSync(source).isDirectory()) {
        mkdirSync(target, { recursive: true });
        copy(source);
      } else {
        symlinkSync(source, target);
      }
    }
  };
  mkdirSync(join(root, "en-us"), { recursive: true });
  copy(join(modelRoot, "en-us"));
  const means = join(root, "en-us", "en-us", "means");
  unlinkSync(means);
  writeFileSync(means, "not a model file");
  return root;
}

describe("transcribe", { skip: missingData }, () => {
  it("gives the program's transcript of a LibriVox recording", async () => {
    const transcript = await transcribe(clip, { locale: "en-US", path: transcriberPath });
    assert.deepEqual(transcript, { text: direct([clip, "en-US"])["text"] });
    // The reference is "he was not an ill disposed young man"; the model hears most of it.
    assert.match(transcript.text, /^he was not an .* young man$/);
  });

  it("rejects with the program's code and message for each error it can give here", async (t) => {
    const directory = scratch(t);
    // Drops its arguments: the only way to reach the program without an audio path.
    const bare = script(directory, "bare", `exec "${transcriberPath}"`);
    const model = damagedModel(directory);
    const cases: { code: string; file: string; options: TranscribeOptions; args: string[]; message?: string }[] = [
      {
        code: "usage",
        file: clip,
        options: { path: bare },
        args: [],
        message: "veltara-transcriber <audio-file> [locale]",
      },
      {
        code: "unreadable-audio",
        file: join(directory, "absent.wav"),
        options: {},
        args: [join(directory, "absent.wav")],
      },
      { code: "unreadable-audio", file: directory, options: { locale: "en-US" }, args: [directory, "en-US"] },
      {
        code: "unsupported-locale",
        file: clip,
        options: { locale: "fr-FR" },
        args: [clip, "fr-FR"],
        message: "On-device dictation does not support fr-FR",
      },
      {
        code: "failed",
        file: clip,
        options: { locale: "en-US", env: { ...process.env, VELTARA_POCKETSPHINX_MODELS: model } },
        args: [clip, "en-US"],
      },
    ];
    for (const c of cases) {
      const expected = direct(c.args, c.options.env);
      assert.equal(expected["error"], c.code, `the program itself gives ${c.code}`);
      if (c.message !== undefined) {
        assert.equal(expected["message"], c.message);
      }
      await assert.rejects(transcribe(c.file, { path: transcriberPath, ...c.options }), (error: unknown) => {
        assert.ok(error instanceof TranscriberError, c.code);
        assert.equal(error.code, c.code);
        assert.equal(error.message, expected["message"]);
        return true;
      });
    }
  });

  it("ends a run that takes too long or is aborted", async (t) => {
    await assert.rejects(transcribe(clip, { path: transcriberPath, locale: "en-US", timeoutMs: 50 }), {
      name: "TranscriberError",
      code: "timeout",
    });
    // A program that would take half a minute: the rejections come only once it has ended.
    const slow = script(scratch(t), "slow", "exec sleep 30");
    const started = Date.now();
    await assert.rejects(transcribe(clip, { path: slow, timeoutMs: 50 }), { code: "timeout" });
    const controller = new AbortController();
    const run = transcribe(clip, { path: slow, signal: controller.signal });
    setTimeout(() => controller.abort(), 50);
    await assert.rejects(run, { name: "AbortError" });
    assert.ok(Date.now() - started < 10000, `${Date.now() - started} ms`);
    await assert.rejects(transcribe(clip, { path: slow, signal: AbortSignal.abort() }), { name: "AbortError" });
  });

  it("reports a run that ends without a result as failed (one that cannot start as spawn-failed), without repeating what it wrote", async (t) => {
    const directory = scratch(t);
    const cases = [
      { name: "killed", body: `printf '{"text":"half a private sent'; kill -KILL $$`, how: /SIGKILL/ },
      { name: "garbled", body: `echo 'private words'`, how: /status 0/ },
      { name: "mismatched", body: `echo '{"text":"private words"}'; exit 1`, how: /status 1/ },
      { name: "missing", body: null, how: /cannot start/ },
    ];
    for (const c of cases) {
      const path = c.body === null ? join(directory, c.name) : script(directory, c.name, c.body);
      await assert.rejects(transcribe(clip, { path }), (error: unknown) => {
        assert.ok(error instanceof TranscriberError, c.name);
        assert.equal(error.code, c.body === null ? "spawn-failed" : "failed", c.name);
        assert.match(error.message, c.how, c.name);
        assert.doesNotMatch(error.message, /private/, c.name);
        return true;
      });
    }
  });
});
