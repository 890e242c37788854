export {
  Dictation,
  DictationError,
  type CloseOptions,
  type DictationErrorCode,
  type DictationEvents,
  type ExitInfo,
  type FrontmostApplication,
  type InsertOptions,
  type InsertResult,
  type RequestOptions,
  type RestartOptions,
  type StartOptions,
  type TriggerKey,
} from "./dictation.js";
export {
  transcribe,
  TranscriberError,
  type TranscribeOptions,
  type TranscriberErrorCode,
  type Transcript,
} from "./transcriber.js";
