export { AbortError } from "./abort.js";
export {
  Dictation,
  DictationError,
  type CloseOptions,
  type DictationErrorCode,
  type DictationEvent,
  type DictationEvents,
  type DownInfo,
  type EventsOptions,
  type ExitInfo,
  type FrontmostApplication,
  type InsertErrorCode,
  type InsertOptions,
  type InsertResult,
  type RequestOptions,
  type RestartInfo,
  type RestartOptions,
  type StartOptions,
  type TriggerKey,
  type UpInfo,
} from "./dictation.js";
export {
  transcribe,
  TranscriberError,
  type TranscribeOptions,
  type TranscriberErrorCode,
  type Transcript,
} from "./transcriber.js";
