/// <reference types="node" preserve="true" />
// The declarations name NodeJS.ProcessEnv and NodeJS.Signals: they need Node's types whatever "types" a consumer lists.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

import { abortError } from "./abort.js";
import { checkOptionalSignal, checkOptionalString, checkOptions, invalidArgType } from "./arguments.js";
import { locateProgram } from "./programs.js";
import { after, timeLimit } from "./time.js";

/**
 * The program's own error codes; `timeout` when it did not finish within `timeoutMs`, and
 * `spawn-failed` when it could not be started (not found, not executable). A run that ends
 * without a result object (a crash, a signal) counts as `failed`.
 */
export type TranscriberErrorCode =
  "usage" | "unreadable-audio" | "not-authorized" | "unsupported-locale" | "failed" | "timeout" | "spawn-failed";

const programCodes: ReadonlySet<string> = new Set([
  "usage",
  "unreadable-audio",
  "not-authorized",
  "unsupported-locale",
  "failed",
]);

export class TranscriberError extends Error {
  readonly code: TranscriberErrorCode;

  constructor(code: TranscriberErrorCode, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "TranscriberError";
    this.code = code;
  }
}

export interface Transcript {
  text: string;
}

export interface TranscribeOptions {
  /** A locale identifier such as "en-US"; without it the program uses the user's locale. */
  locale?: string;
  /**
   * The program. Without it: `VELTARA_TRANSCRIBER`, then `bin/` in a packaged Electron app's
   * resources, then PATH, then the build of the source checkout this package is part of.
   */
  path?: string;
  /** The program's whole environment (as for child_process.spawn); default this process's. */
  env?: NodeJS.ProcessEnv;
  /** Ends the run and rejects with a `timeout` error after this long; 0 or none: no limit. */
  timeoutMs?: number;
  /** Aborting ends the run and rejects with an AbortError. */
  signal?: AbortSignal;
}

/** Runs `veltara-transcriber` once on `file` (a path, or a `file:` URL) and resolves with the transcript. */
export function transcribe(file: string | URL, options: TranscribeOptions = {}): Promise<Transcript> {
  let limit: number;
  let audio: string;
  try {
    audio = audioPath(file);
    checkOptions(options);
    checkOptionalString(options.locale, "options.locale");
    checkOptionalString(options.path, "options.path");
    checkOptionalSignal(options.signal, "options.signal");
    limit = timeLimit(options.timeoutMs, 0, "options.timeoutMs");
  } catch (error) {
    return Promise.reject(error);
  }
  const { signal } = options;
  if (signal?.aborted) {
    return Promise.reject(abortError(signal));
  }
  const located = locateProgram("veltara-transcriber", options.path);
  if ("error" in located) {
    return Promise.reject(new TranscriberError("spawn-failed", located.error.message, { cause: located.error }));
  }
  const path = located.path;
  const shown = located.from !== undefined ? `${path} (from ${located.from})` : path;
  return new Promise<Transcript>((resolve, reject) => {
    const child = spawn(path, options.locale !== undefined ? [audio, options.locale] : [audio], {
      stdio: ["ignore", "pipe", "inherit"],
      ...(options.env !== undefined ? { env: options.env } : {}),
    });
    let outcome: Error | undefined;
    const stop = (error: Error) => {
      outcome ??= error;
      child.kill("SIGKILL");
    };
    const timer = after(limit, () =>
      stop(new TranscriberError("timeout", `${path} did not finish within ${limit} ms`)),
    );
    const onAbort = () => stop(abortError(signal as AbortSignal));
    signal?.addEventListener("abort", onAbort, { once: true });

    const chunks: Buffer[] = [];
    child.stdout?.on("data", (chunk: Buffer) => chunks.push(chunk));
    child.on("error", (error) => {
      if (child.pid === undefined) {
        outcome ??= new TranscriberError("spawn-failed", `cannot start ${shown}: ${error.message}`, { cause: error });
      }
    });
    child.on("close", (code, exitSignal) => {
      timer.cancel();
      signal?.removeEventListener("abort", onAbort);
      if (outcome !== undefined) {
        reject(outcome);
        return;
      }
      const result = parseResult(Buffer.concat(chunks).toString("utf8"));
      if (result !== undefined && typeof result["error"] === "string") {
        const errorCode = programCodes.has(result["error"]) ? (result["error"] as TranscriberErrorCode) : "failed";
        reject(new TranscriberError(errorCode, typeof result["message"] === "string" ? result["message"] : ""));
      } else if (result !== undefined && typeof result["text"] === "string" && code === 0) {
        resolve({ text: result["text"] });
      } else {
        // What it did write may be part of a transcript: it stays out of the message.
        const how = exitSignal !== null ? `was ended by ${exitSignal}` : `ended with status ${code}`;
        reject(new TranscriberError("failed", `${path} ${how} without a result`));
      }
    });
  });
}

// A path as given, or the path of a file: URL (as the fs functions take them).
function audioPath(file: unknown): string {
  if (typeof file === "string") {
    return file;
  }
  if (file instanceof URL) {
    // Throws Node's own TypeError (ERR_INVALID_URL_SCHEME) for another scheme.
    return fileURLToPath(file);
  }
  throw invalidArgType("file", "of type string or an instance of URL", file);
}

function parseResult(output: string): Record<string, unknown> | undefined {
  try {
    const value: unknown = JSON.parse(output);
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}
