import { fileURLToPath } from "node:url";

// Where a program is looked for when neither the caller nor the environment names it: the
// project's default (linux preset) build, beside this package in the source tree. A host that
// ships the programs elsewhere passes `path` or sets the variable.
export function programPath(
  explicit: string | undefined,
  variable: "VELTARA_DICTATION" | "VELTARA_TRANSCRIBER",
  built: string,
): string {
  if (explicit !== undefined && explicit !== "") {
    return explicit;
  }
  const fromEnvironment = process.env[variable];
  if (fromEnvironment !== undefined && fromEnvironment !== "") {
    return fromEnvironment;
  }
  // This file runs from dist/src/ of the package in clients/node/.
  return fileURLToPath(new URL(`../../../../build/linux/${built}`, import.meta.url));
}
