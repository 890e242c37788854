// The analyzer shim's C functions for an SDK without the macOS 26 engine, built in place of
// Analyzer.swift (see the transcriber's CMakeLists.txt): every step reports the engine as
// unavailable, so the main flow falls back to the classic recognizer. As analyzer_shim.h
// promises, each callback runs once, on a dispatch worker, never inside the call that takes it.
#include "analyzer_shim.h"

#include <dispatch/dispatch.h>

#include <memory>
#include <utility>

namespace {

const char* const unavailable = "The speech analyzer is not available on this system.";

template <typename Body> void later(Body body) {
    dispatch_async_f(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0),
                     new Body(std::move(body)), [](void* context) {
                         const std::unique_ptr<Body> run(static_cast<Body*>(context));
                         (*run)();
                     });
}

} // namespace

extern "C" {

void veltara_analyzer_release(void*) {}

void veltara_transcriber_supported_locale(const char*, void* context, veltara_locale_done done) {
    later([context, done] { done(context, nullptr); });
}

void* veltara_transcriber_make(const char*) {
    return nullptr;
}

void veltara_asset_installation_request(void* const*, size_t, void* context,
                                        veltara_request_done done) {
    later([context, done] { done(context, nullptr, unavailable); });
}

void veltara_asset_download_and_install(void*, void* context, veltara_error_done done) {
    later([context, done] { done(context, unavailable); });
}

void veltara_transcriber_results(void*, void* context, veltara_result, veltara_error_done on_end) {
    later([context, on_end] { on_end(context, unavailable); });
}

void* veltara_analyzer_make(void* const*, size_t) {
    return nullptr;
}

void veltara_analyzer_analyze_sequence(void*, void*, void* context, veltara_analysis_done done) {
    later([context, done] { done(context, 0, 0, unavailable); });
}

void veltara_analyzer_finalize_and_finish(void*, double, void* context, veltara_error_done done) {
    later([context, done] { done(context, unavailable); });
}

void veltara_analyzer_cancel_and_finish_now(void*, void* context, veltara_done done) {
    later([context, done] { done(context); });
}

} // extern "C"
