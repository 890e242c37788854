// The C face of Analyzer.swift: the macOS 26 analyzer engine (SpeechAnalyzer, SpeechTranscriber,
// AssetInventory) exists only as a Swift API, so the Swift shim exports these plain C functions
// with @_cdecl and analyzer.mm calls them.
//
// Objects cross as opaque handles that the caller owns one reference of and gives back with
// veltara_analyzer_release. Every asynchronous step runs in a detached Swift task and completes
// once through its callback, on a thread of the Swift concurrency pool, never inside the call
// that starts it. `context` is handed back unchanged and the shim never frees it. Strings are
// zero-terminated UTF-8 and valid only during the callback. An error argument is the error's
// localizedDescription, or null when there is no error.
//
// On systems before macOS 26 each step reports that the engine is unavailable: no supported
// locale, or an error. A build whose SDK lacks the engine links analyzer_unavailable.cpp instead
// of the Swift shim, which does the same on every system.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*veltara_locale_done)(void* context, const char* locale_identifier);
typedef void (*veltara_error_done)(void* context, const char* error);
typedef void (*veltara_request_done)(void* context, void* request, const char* error);
typedef void (*veltara_analysis_done)(void* context, int has_last_sample_time,
                                      double last_sample_seconds, const char* error);
typedef void (*veltara_done)(void* context);
typedef void (*veltara_result)(void* context, const char* text);

// Gives back one reference of a handle returned by this shim. Null is ignored.
void veltara_analyzer_release(void* handle);

// SpeechTranscriber.supportedLocale(equivalentTo:). `done` gets the identifier of the supported
// equivalent locale, or null when there is none.
void veltara_transcriber_supported_locale(const char* locale_identifier, void* context,
                                          veltara_locale_done done);

// SpeechTranscriber(locale:preset: .transcription). Returns a transcriber handle, or null when
// the engine is unavailable.
void* veltara_transcriber_make(const char* supported_locale_identifier);

// AssetInventory.assetInstallationRequest(supporting:) for `count` transcriber handles. `done`
// gets a request handle (the caller owns it) when assets are missing, null when they are in
// place, or an error.
void veltara_asset_installation_request(void* const* transcribers, size_t count, void* context,
                                        veltara_request_done done);

// AssetInstallationRequest.downloadAndInstall(). `done` gets null once installed, or the error.
void veltara_asset_download_and_install(void* request, void* context, veltara_error_done done);

// Iterates SpeechTranscriber.results: `on_result` gets each result's plain text, one call at a
// time in arrival order; then `on_end` is called once, with null when the sequence ended or with
// its error. Both get the same `context`.
void veltara_transcriber_results(void* transcriber, void* context, veltara_result on_result,
                                 veltara_error_done on_end);

// SpeechAnalyzer(modules:) with the `count` transcriber handles and no options. Returns an
// analyzer handle, or null when the engine is unavailable.
void* veltara_analyzer_make(void* const* transcribers, size_t count);

// SpeechAnalyzer.analyzeSequence(from:) over the file that the open AVAudioFile `audio_file` (an
// unretained AVAudioFile pointer) reads: the shim opens a reader of its own for the analysis, so
// that no object crosses into the analyzer while the caller still holds it. `done` gets the last
// sample time in seconds when there is one, or the error. The analyzer keeps the exact time for
// veltara_analyzer_finalize_and_finish.
void veltara_analyzer_analyze_sequence(void* analyzer, void* audio_file, void* context,
                                       veltara_analysis_done done);

// SpeechAnalyzer.finalizeAndFinish(through:). `through_seconds` is a time that
// veltara_analyzer_analyze_sequence reported; its exact value is used then. `done` gets null or
// the error.
void veltara_analyzer_finalize_and_finish(void* analyzer, double through_seconds, void* context,
                                          veltara_error_done done);

// SpeechAnalyzer.cancelAndFinishNow(). Cannot fail; `done` runs once the analysis has ended.
void veltara_analyzer_cancel_and_finish_now(void* analyzer, void* context, veltara_done done);

#ifdef __cplusplus
}
#endif
