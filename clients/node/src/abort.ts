/**
 * The rejection of an operation whose `signal` was aborted, shaped like Node's own: name
 * "AbortError", code "ABORT_ERR", and the signal's reason as its cause.
 */
export class AbortError extends Error {
  readonly code = "ABORT_ERR";

  constructor(message = "The operation was aborted", options?: { cause?: unknown }) {
    super(message, options);
    this.name = "AbortError";
  }
}

export function abortError(signal: AbortSignal): AbortError {
  return new AbortError("The operation was aborted", { cause: signal.reason });
}
