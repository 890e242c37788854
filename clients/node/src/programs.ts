import { accessSync, constants, existsSync, statSync } from "node:fs";
import { basename, delimiter, dirname, isAbsolute, join } from "node:path";

import { packageRoot } from "./package-root.cjs";

export type ProgramName = "veltara-dictation" | "veltara-transcriber";

const variables: Record<ProgramName, string> = {
  "veltara-dictation": "VELTARA_DICTATION",
  "veltara-transcriber": "VELTARA_TRANSCRIBER",
};

const inBuild: Record<ProgramName, string> = {
  "veltara-dictation": "dictation/veltara-dictation",
  "veltara-transcriber": "transcriber/veltara-transcriber",
};

/**
 * A program found, with where it was found when the caller did not name it (so that a failed
 * start can say which setting to mend), or the error that names every place it was looked for.
 */
export type Located = { path: string; from: string | undefined } | { error: NodeJS.ErrnoException };

// The programs exist for these platforms only. The package installs anywhere (an app that runs
// elsewhere may still depend on it); a start elsewhere fails with this.
const platforms: readonly string[] = ["linux", "darwin"];

/**
 * Where `name` is started from, in this order: the caller's `path`; the environment variable
 * (VELTARA_DICTATION, VELTARA_TRANSCRIBER); beside a packaged Electron app (its resources
 * directory, as extraResources or asarUnpack put it there); the name on PATH (the Debian package's
 * /usr/bin); and last the build of the source checkout this package lies in, for its own tests.
 * The first two are taken as given; the others only where an executable file exists.
 */
export function locateProgram(name: ProgramName, explicit: string | undefined): Located {
  if (!platforms.includes(process.platform)) {
    const error: NodeJS.ErrnoException = new Error(
      `${name} runs on Linux and macOS only; this is ${process.platform}`,
    );
    error.code = "ENOTSUP";
    return { error };
  }
  if (explicit !== undefined && explicit !== "") {
    return { path: explicit, from: undefined };
  }
  const variable = variables[name];
  const fromEnvironment = process.env[variable];
  if (fromEnvironment !== undefined && fromEnvironment !== "") {
    return { path: fromEnvironment, from: variable };
  }
  const candidates: string[] = [];
  const resources = (process as { resourcesPath?: unknown }).resourcesPath;
  if (typeof resources === "string" && resources !== "") {
    candidates.push(join(resources, "bin", name), join(resources, "app.asar.unpacked", "bin", name));
  }
  // A relative entry would make the program depend on the host's working directory.
  for (const directory of (process.env["PATH"] ?? "").split(delimiter)) {
    if (isAbsolute(directory)) {
      candidates.push(join(directory, name));
    }
  }
  const checkout = dirname(dirname(packageRoot));
  if (basename(dirname(packageRoot)) === "clients" && existsSync(join(checkout, "CMakePresets.json"))) {
    candidates.push(join(checkout, "build", "linux", inBuild[name]));
  }
  const found = candidates.find(executable);
  if (found !== undefined) {
    return { path: found, from: undefined };
  }
  const tried = [`the "path" option (not given)`, `${variable} (not set)`, ...candidates];
  const error: NodeJS.ErrnoException = new Error(`${name} was not found; tried ${tried.join(", ")}`);
  error.code = "ENOENT";
  error.path = name;
  return { error };
}

function executable(path: string): boolean {
  try {
    accessSync(path, constants.X_OK);
    return statSync(path).isFile();
  } catch {
    return false;
  }
}
