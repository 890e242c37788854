// Time limits as child_process takes them: a number of milliseconds, where 0 (and Infinity)
// means no limit.
import { invalidArgType, outOfRange } from "./arguments.js";

/** Checks a time limit and returns it, with "no limit" as Infinity. */
export function timeLimit(value: unknown, fallback: number, name: string): number {
  const limit = value ?? fallback;
  if (typeof limit !== "number") {
    throw invalidArgType(name, "of type number", limit);
  }
  if (Number.isNaN(limit) || limit < 0) {
    throw outOfRange(name, "a number >= 0", limit);
  }
  return limit === 0 ? Infinity : limit;
}

export interface Timer {
  cancel(): void;
}

// setTimeout fires at once for a delay it cannot hold (more than 2^31 - 1 ms, about 24.8 days),
// which would turn a long limit into none at all; such a delay is waited out in steps.
const longestDelay = 2 ** 31 - 1;

/** Runs `fire` once `ms` have passed; never for Infinity. */
export function after(ms: number, fire: () => void): Timer {
  if (ms === Infinity) {
    return { cancel: () => {} };
  }
  const end = Date.now() + ms;
  let handle: NodeJS.Timeout | undefined;
  const arm = (delay: number) => {
    handle = setTimeout(() => {
      const left = end - Date.now();
      if (delay === longestDelay && left > 0) {
        arm(Math.min(left, longestDelay));
      } else {
        fire();
      }
    }, delay);
  };
  arm(Math.min(ms, longestDelay));
  return { cancel: () => clearTimeout(handle) };
}
