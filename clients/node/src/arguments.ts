// Argument checks with the errors Node's own functions throw: a TypeError with the code
// ERR_INVALID_ARG_TYPE (or ERR_INVALID_ARG_VALUE for a value outside a fixed set) and a
// RangeError with ERR_OUT_OF_RANGE, worded as Node words them. A string argument's value is
// never shown: it may be the user's dictated text.

type NodeError<E extends Error> = E & { code: string };

function withCode<E extends Error>(error: E, code: string): NodeError<E> {
  (error as NodeError<E>).code = code;
  return error as NodeError<E>;
}

function received(value: unknown): string {
  if (value === null || value === undefined) {
    return `Received ${String(value)}`;
  }
  if (typeof value === "function") {
    return `Received function ${value.name || "<anonymous>"}`;
  }
  if (typeof value === "object") {
    const name = (value as { constructor?: { name?: unknown } }).constructor?.name;
    return typeof name === "string" && name !== "" ? `Received an instance of ${name}` : "Received an object";
  }
  if (typeof value === "string") {
    return "Received type string";
  }
  return `Received type ${typeof value} (${String(value as number)})`;
}

// "text" argument, or "options.timeoutMs" property, as Node names them.
function what(name: string): string {
  return name.includes(".") ? `The "${name}" property` : `The "${name}" argument`;
}

export function invalidArgType(name: string, expected: string, value: unknown): NodeError<TypeError> {
  return withCode(new TypeError(`${what(name)} must be ${expected}. ${received(value)}`), "ERR_INVALID_ARG_TYPE");
}

export function outOfRange(name: string, range: string, value: unknown): NodeError<RangeError> {
  return withCode(
    new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${String(value)}`),
    "ERR_OUT_OF_RANGE",
  );
}

export function invalidArgValue(name: string, reason: string, value: unknown): NodeError<TypeError> {
  const shown = typeof value === "string" ? `'${value}'` : String(value);
  return withCode(new TypeError(`${what(name)} ${reason}. Received ${shown}`), "ERR_INVALID_ARG_VALUE");
}

export function checkString(value: unknown, name: string): asserts value is string {
  if (typeof value !== "string") {
    throw invalidArgType(name, "of type string", value);
  }
}

export function checkOptionalString(value: unknown, name: string): asserts value is string | undefined {
  if (value !== undefined) {
    checkString(value, name);
  }
}

/** `options` itself: undefined or an object (not null, not an array). */
export function checkOptions(value: unknown, name = "options"): asserts value is object | undefined {
  if (value !== undefined && (typeof value !== "object" || value === null || Array.isArray(value))) {
    throw invalidArgType(name, "of type object", value);
  }
}

export function checkOptionalSignal(value: unknown, name: string): asserts value is AbortSignal | undefined {
  if (value !== undefined && !(value instanceof AbortSignal)) {
    throw invalidArgType(name, "an instance of AbortSignal", value);
  }
}

export function checkOptionalBoolean(value: unknown, name: string): asserts value is boolean | undefined {
  if (value !== undefined && typeof value !== "boolean") {
    throw invalidArgType(name, "of type boolean", value);
  }
}

/** A count of milliseconds: a finite number >= 0. */
export function checkOptionalMilliseconds(value: unknown, name: string): asserts value is number | undefined {
  if (value === undefined) {
    return;
  }
  if (typeof value !== "number") {
    throw invalidArgType(name, "of type number", value);
  }
  if (!Number.isFinite(value) || value < 0) {
    throw outOfRange(name, "a finite number >= 0", value);
  }
}
