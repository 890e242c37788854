// A stand-in for veltara-dictation that the supervision tests steer: it writes every line it
// receives to a log, prints given events when a key is watched, answers frontmost at once and
// inserts as told. Started through a script that `standIn()` (support.ts) writes.
//   argv[2]: a JSON file with the settings below.
import { appendFileSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";

export interface StandInSettings {
  /** Where each line read goes, one per line. */
  log?: string;
  /** Lines printed (as they are) when a "watch" comes. */
  onWatch?: string[];
  /** The keys it knows; a watch of another is refused with "unknown key". Default: any. */
  keys?: string[];
  /**
   * How inserts are answered: "ok" at once, "hold" not until SIGUSR1 (then all held ones, each
   * refused with "deadline" when its deadline has passed), "never" not at all.
   */
  inserts?: "ok" | "hold" | "never";
}

const settings = JSON.parse(readFileSync(process.argv[2] as string, "utf8")) as StandInSettings;
const held: Record<string, unknown>[] = [];

function print(event: Record<string, unknown>): void {
  process.stdout.write(JSON.stringify(event) + "\n");
}

function answer(command: Record<string, unknown>): void {
  const late = typeof command["deadline"] === "number" && Date.now() > command["deadline"];
  print(
    late
      ? { event: "inserted", id: command["id"], ok: false, error: "deadline" }
      : { event: "inserted", id: command["id"], ok: true, delivered: true },
  );
}

process.on("SIGUSR1", () => held.splice(0).forEach(answer));
print({ event: "ready" });
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  if (settings.log !== undefined) {
    appendFileSync(settings.log, line + "\n");
  }
  const command = JSON.parse(line) as Record<string, unknown>;
  switch (command["cmd"]) {
    case "watch":
      if (settings.keys !== undefined && !settings.keys.includes(command["key"] as string)) {
        print({ event: "error", message: `unknown key ${String(command["key"])}` });
        break;
      }
      for (const event of settings.onWatch ?? []) {
        process.stdout.write(event + "\n");
      }
      break;
    case "frontmost":
      print({ event: "frontmost", id: command["id"], name: "stand-in", bundleId: "" });
      break;
    case "insert":
      if (settings.inserts === "hold") {
        held.push(command);
      } else if (settings.inserts !== "never") {
        answer(command);
      }
      break;
  }
});
lines.on("close", () => process.exit(0));
