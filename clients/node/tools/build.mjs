// Compiles the package into dist/esm (ES module) and dist/cjs (CommonJS), each with its own
// declarations, and the tests into test-dist/. dist/ holds nothing but what the package ships.
import { spawnSync } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");

for (const directory of ["dist", "test-dist"]) {
  rmSync(new URL(`../${directory}`, import.meta.url), { recursive: true, force: true });
}
for (const project of ["tsconfig.json", "tsconfig.cjs.json", "test/tsconfig.json"]) {
  const run = spawnSync(process.execPath, [tsc, "-p", project], { cwd: root, stdio: "inherit" });
  if (run.status !== 0) {
    process.exit(run.status ?? 1);
  }
  if (project === "tsconfig.cjs.json") {
    // The package says "type": "module"; this makes Node (and TypeScript) take dist/cjs as CommonJS.
    writeFileSync(new URL("../dist/cjs/package.json", import.meta.url), '{ "type": "commonjs" }\n');
  }
}
