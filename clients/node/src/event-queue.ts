// What one `events()` iteration of a Dictation client has not taken yet.
import { abortError, type AbortError } from "./abort.js";
import type { DictationEvent } from "./dictation.js";

export class EventQueue implements AsyncIterableIterator<DictationEvent> {
  private readonly buffered: DictationEvent[] = [];
  private waiter:
    { resolve: (result: IteratorResult<DictationEvent>) => void; reject: (error: Error) => void } | undefined;
  private failure: AbortError | undefined;
  done = false;

  constructor(
    private readonly signal: AbortSignal | undefined,
    private readonly detach: () => void,
  ) {
    if (signal?.aborted) {
      this.fail(abortError(signal));
    } else {
      signal?.addEventListener("abort", this.onAbort, { once: true });
    }
  }

  private readonly onAbort = () => this.fail(abortError(this.signal as AbortSignal));

  push(event: DictationEvent): void {
    if (this.done) {
      return;
    }
    if (this.waiter !== undefined) {
      const { resolve } = this.waiter;
      this.waiter = undefined;
      resolve({ value: event, done: false });
    } else {
      this.buffered.push(event);
    }
  }

  // The events already buffered are still yielded; then the iteration ends.
  finish(): void {
    this.stop();
    if (this.waiter !== undefined) {
      const { resolve } = this.waiter;
      this.waiter = undefined;
      resolve({ value: undefined, done: true });
    }
  }

  private fail(error: AbortError): void {
    if (this.done) {
      return;
    }
    this.stop();
    this.buffered.length = 0;
    if (this.waiter !== undefined) {
      const { reject } = this.waiter;
      this.waiter = undefined;
      reject(error);
    } else {
      this.failure = error;
    }
  }

  private stop(): void {
    this.done = true;
    this.signal?.removeEventListener("abort", this.onAbort);
    this.detach();
  }

  next(): Promise<IteratorResult<DictationEvent>> {
    const event = this.buffered.shift();
    if (event !== undefined) {
      return Promise.resolve({ value: event, done: false });
    }
    if (this.failure !== undefined) {
      const failure = this.failure;
      this.failure = undefined;
      return Promise.reject(failure);
    }
    if (this.done) {
      return Promise.resolve({ value: undefined, done: true });
    }
    return new Promise((resolve, reject) => {
      this.waiter = { resolve, reject };
    });
  }

  return(): Promise<IteratorResult<DictationEvent>> {
    this.buffered.length = 0;
    this.failure = undefined;
    this.finish();
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<DictationEvent> {
    return this;
  }
}
