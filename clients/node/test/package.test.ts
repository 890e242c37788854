// The package as a host gets it: packed with `npm pack`, installed into a scratch app, loaded
// with require() and import, compiled against with `tsc --strict` (module node16 and bundler),
// and run on this machine's Node and on Node 18 (npm's `node@18` package, installed into a
// directory of its own; the system's Node is left alone).
import assert from "node:assert/strict";
import { spawnSync, type SpawnSyncReturns } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, relative } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { dictationPath, scratch, withoutDisplay } from "./support.js";

const packageDir = fileURLToPath(new URL("..", import.meta.url));
const manifest = JSON.parse(readFileSync(join(packageDir, "package.json"), "utf8")) as Record<string, unknown>;
const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");
const typeRoots = join(packageDir, "node_modules", "@types");
// Node 18 is kept between runs; CTest puts it in the build tree.
const node18Dir = process.env["VELTARA_NODE18_DIR"] || join(packageDir, "node_modules", ".cache", "node18");

function run(
  command: string,
  args: string[],
  options: { cwd: string; env?: NodeJS.ProcessEnv },
): SpawnSyncReturns<string> {
  return spawnSync(command, args, { ...options, encoding: "utf8", timeout: 180000 });
}

function succeed(command: string, args: string[], options: { cwd: string; env?: NodeJS.ProcessEnv }): string {
  const result = run(command, args, options);
  assert.equal(result.status, 0, `${command} ${args.join(" ")}:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

function files(directory: string, root = directory): string[] {
  return readdirSync(directory, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? files(join(directory, entry.name), root) : [relative(root, join(directory, entry.name))],
  );
}

/** The `node` binary of npm's node@18 package, installed on first use; or why there is none. */
function node18(): { path: string } | { missing: string } {
  const path = join(node18Dir, "node_modules", "node", "bin", "node");
  if (!existsSync(path)) {
    mkdirSync(node18Dir, { recursive: true });
    const install = run(
      "npm",
      ["install", "--prefix", node18Dir, "--no-save", "--no-audit", "--no-fund", "--loglevel=error", "node@18"],
      { cwd: node18Dir },
    );
    if (install.status !== 0) {
      if (/ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH/.test(install.stderr)) {
        return { missing: `the npm registry cannot be reached to install node@18: ${install.stderr.trim()}` };
      }
      assert.fail(`npm install node@18 failed:\n${install.stderr}`);
    }
  }
  return { path };
}

// A host's code, in TypeScript: it has to compile under --strict for each module setting, the
// lines marked @ts-expect-error have to fail (so the types are not `any`), and what it prints
// is checked below.
const consumer = `
import { AbortError, Dictation, DictationError, transcribe, type DictationEvent, type InsertResult } from "@veltara/native";

export async function main(helper: string): Promise<Record<string, unknown>> {
  const out: Record<string, unknown> = {};
  let pid: number | undefined;
  {
    await using dictation = await Dictation.start({ path: helper, restart: false });
    pid = dictation.pid;
    dictation.on("up", (info) => {
      const synthetic: boolean = info.synthetic;
      void synthetic;
    });
    dictation.on("restart", (info) => {
      const errno: string | undefined = info.reason === "spawn-failed" ? info.errno : undefined;
      void errno;
    });
    // @ts-expect-error tap carries a boolean
    dictation.on("tap", (ok: string) => ok);
    // @ts-expect-error there is no such event
    dictation.on("tapped", () => {});
    const result: InsertResult = await dictation.insert("text", { timeoutMs: 5000 });
    out["insert"] = result.ok ? { ok: true, delivered: result.delivered } : { ok: false, error: result.error };
    out["frontmost"] = await dictation.frontmost({ signal: AbortSignal.timeout(5000) });
    const events: DictationEvent[] = [];
    const iteration = (async () => {
      for await (const event of dictation.events()) {
        events.push(event);
        if (event.type === "exit") {
          // @ts-expect-error an exit event has no reason
          void event.reason;
        }
      }
    })();
    await dictation.close();
    await iteration;
    out["events"] = events;
  }
  try {
    process.kill(pid as number, 0);
    out["closed"] = false;
  } catch {
    out["closed"] = true;
  }
  const failures: unknown[] = [];
  for (const attempt of [() => Dictation.start(), () => transcribe("recording.wav")]) {
    await attempt().then(
      () => failures.push("started"),
      (error: unknown) => {
        const known = error instanceof DictationError || (error instanceof Error && error.name === "TranscriberError");
        failures.push(known ? { code: (error as DictationError).code, message: (error as Error).message } : String(error));
      },
    );
  }
  out["notFound"] = failures;
  await Dictation.start({ path: helper, signal: AbortSignal.abort("gone") }).catch((error: unknown) => {
    out["aborted"] = error instanceof AbortError && { code: error.code, cause: error.cause };
  });
  return out;
}
`;

describe("the packed package", () => {
  it("holds the runtime, its declarations, README and licence, and nothing else", (t) => {
    const directory = scratch(t);
    const packed = JSON.parse(
      succeed("npm", ["pack", "--ignore-scripts", "--json", "--pack-destination", directory], { cwd: packageDir }),
    ) as { filename: string; files: { path: string }[] }[];
    const inTarball = (packed[0]?.files ?? []).map((file) => file.path).sort();
    const built = files(join(packageDir, "dist")).map((file) => `dist/${file}`);
    assert.deepEqual(inTarball, ["LICENSE", "README.md", "package.json", ...built].sort());
    // No source maps, which would point at sources the tarball does not have; no tests.
    assert.equal(inTarball.filter((file) => /\.map$|test/.test(file)).length, 0, inTarball.join(" "));
    for (const format of ["esm", "cjs"]) {
      for (const file of ["index.js", "index.d.ts", "dictation.js", "dictation.d.ts", "transcriber.js"]) {
        assert.ok(inTarball.includes(`dist/${format}/${file}`), `dist/${format}/${file}`);
      }
    }
    assert.equal(manifest["license"], "MIT");
    assert.match(
      readFileSync(join(packageDir, "LICENSE"), "utf8"),
      /^MIT License\n\nCopyright \(c\) .*the Veltara native authors\n/,
    );
    // An app built for several platforms may depend on it; a start elsewhere fails instead.
    assert.equal(manifest["os"], undefined);
    assert.deepEqual(manifest["peerDependenciesMeta"], { "@types/node": { optional: true } });
  });

  it("loads with require and import, compiles under tsc --strict, and runs on this Node and Node 18", async (t) => {
    const directory = scratch(t);
    const packed = JSON.parse(
      succeed("npm", ["pack", "--ignore-scripts", "--json", "--pack-destination", directory], { cwd: packageDir }),
    ) as { filename: string }[];
    const tarball = join(directory, (packed[0] as { filename: string }).filename);
    const app = join(directory, "app");
    mkdirSync(app);
    writeFileSync(join(app, "package.json"), JSON.stringify({ name: "scratch-app", version: "1.0.0", private: true }));
    // The package has no dependencies: nothing is fetched.
    succeed("npm", ["install", "--offline", "--no-audit", "--no-fund", "--loglevel=error", tarball], { cwd: app });

    const common = {
      strict: true,
      target: "ES2022",
      lib: ["ES2022", "ESNext.Disposable"],
      types: ["node"],
      typeRoots: [typeRoots],
      skipLibCheck: false,
      exactOptionalPropertyTypes: true,
    };
    const main = (load: string) =>
      `${load}\nmain(process.argv[2] as string).then((out) => console.log(JSON.stringify(out)));\n`;
    writeFileSync(join(app, "consumer.cts"), consumer + main(""));
    writeFileSync(join(app, "consumer.mts"), consumer + main(""));
    writeFileSync(
      join(app, "tsconfig.json"),
      JSON.stringify({
        compilerOptions: { ...common, module: "node16", moduleResolution: "node16", outDir: "out" },
        files: ["consumer.cts", "consumer.mts"],
      }),
    );
    mkdirSync(join(app, "bundled"));
    writeFileSync(join(app, "bundled", "consumer.ts"), consumer);
    writeFileSync(
      join(app, "bundled", "tsconfig.json"),
      JSON.stringify({
        compilerOptions: { ...common, module: "esnext", moduleResolution: "bundler", noEmit: true },
        files: ["consumer.ts"],
      }),
    );
    // The older setting many Electron projects still compile their main process with.
    mkdirSync(join(app, "classic"));
    writeFileSync(join(app, "classic", "consumer.ts"), consumer);
    writeFileSync(
      join(app, "classic", "tsconfig.json"),
      JSON.stringify({
        compilerOptions: { ...common, module: "commonjs", moduleResolution: "node10", noEmit: true },
        files: ["consumer.ts"],
      }),
    );
    for (const project of [".", "bundled", "classic"]) {
      succeed(process.execPath, [tsc, "-p", project], { cwd: app });
    }
    // Each build of the package answers its own condition.
    const out = join(app, "out");
    assert.match(readFileSync(join(out, "consumer.cjs"), "utf8"), /require\("@veltara\/native"\)/);
    assert.match(readFileSync(join(out, "consumer.mjs"), "utf8"), /from "@veltara\/native"/);

    const nodes: { name: string; path: string | undefined; skip?: string }[] = [
      { name: `this machine's Node ${process.version}`, path: process.execPath },
    ];
    const eighteen = node18();
    nodes.push(
      "path" in eighteen
        ? { name: "Node 18", path: eighteen.path }
        : { name: "Node 18", path: undefined, skip: eighteen.missing },
    );
    for (const node of nodes) {
      await t.test(node.name, { skip: node.skip ?? false }, () => {
        const version = succeed(node.path as string, ["--version"], { cwd: app }).trim();
        if (node.name === "Node 18") {
          assert.match(version, /^v18\./);
        }
        // The places a program is looked for from an app's node_modules: no checkout there.
        const env: NodeJS.ProcessEnv = { ...withoutDisplay(), PATH: "/nonexistent" };
        delete env["VELTARA_DICTATION"];
        delete env["VELTARA_TRANSCRIBER"];
        for (const file of ["consumer.cjs", "consumer.mjs"]) {
          const printed = JSON.parse(
            succeed(node.path as string, [join(out, file), dictationPath], { cwd: app, env }),
          ) as Record<string, unknown>;
          assert.deepEqual(
            printed,
            {
              insert: { ok: false, error: "accessibility" },
              frontmost: { name: "", bundleId: "" },
              events: [{ type: "exit", code: 0, signal: null, expected: true, restartInMs: null }],
              closed: true,
              notFound: ["veltara-dictation", "veltara-transcriber"].map((name) => ({
                code: "spawn-failed",
                message: `${name} was not found; tried the "path" option (not given), ${name === "veltara-dictation" ? "VELTARA_DICTATION" : "VELTARA_TRANSCRIBER"} (not set), /nonexistent/${name}`,
              })),
              aborted: { code: "ABORT_ERR", cause: "gone" },
            },
            `${file} on ${version}`,
          );
        }
        // Plain JavaScript, without TypeScript in between, gets the build of its own kind.
        const probe = `const viaRequire = require("@veltara/native");
const viaPath = require("./node_modules/@veltara/native/dist/cjs/index.js");
import("@veltara/native").then(async (viaImport) => {
  const esm = await import("./node_modules/@veltara/native/dist/esm/index.js");
  console.log(JSON.stringify({
    require: viaRequire.Dictation === viaPath.Dictation,
    import: viaImport.Dictation === esm.Dictation,
    names: Object.keys(viaRequire).sort().join() === Object.keys(viaImport).sort().join() ? Object.keys(viaImport).sort() : "differ",
    version: require("@veltara/native/package.json").version,
  }));
});`;
        writeFileSync(join(app, "probe.cjs"), probe);
        assert.deepEqual(JSON.parse(succeed(node.path as string, ["probe.cjs"], { cwd: app })), {
          require: true,
          import: true,
          names: ["AbortError", "Dictation", "DictationError", "InsertAbortError", "TranscriberError", "transcribe"],
          version: manifest["version"],
        });
      });
    }
  });
});
