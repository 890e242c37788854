// The macOS 26 analyzer engine behind plain C entry points (declared in analyzer_shim.h).
// SpeechAnalyzer, SpeechTranscriber and AssetInventory are Swift-only APIs, so this shim turns
// each asynchronous step into a detached task that reports once through a C callback.
//
// Built with `swiftc -emit-object -parse-as-library` (see the transcriber's CMakeLists.txt); it
// has no main and no mutable global state.
//
// Written against the engine's documented shape; these points could not be checked against an
// SDK here and are the first to look at when it fails to compile:
// - SpeechAnalyzer(modules:) is assumed to exist with the options left at their default (nil);
// - SpeechTranscriber.results is assumed to be an AsyncSequence that can throw, each element
//   with `text` as an AttributedString;
// - AssetInventory.assetInstallationRequest(supporting:) is assumed to take [any SpeechModule]
//   and to return an optional request;
// - analyzeSequence(from:) is assumed to return CMTime? and finalizeAndFinish(through:) to take
//   a CMTime;
// - AssetInventory.reservedLocales is assumed to be an async [Locale], maximumReservedLocales an
//   Int, and release(reservedLocale:) an async call whose Bool result may be ignored.
// It compiles in the Swift 5 and the Swift 6 language mode (VELTARA_SWIFT_LANGUAGE_VERSION; 5
// until 6 has been tried against a real SDK): every value that crosses into a task is Sendable,
// or a box (Unchecked) of a value that only that task uses, and no non-Sendable object is handed to
// the analyzer actor while anything else can still reach it.
// Only built with an SDK whose Speech module declares SpeechAnalyzer (the transcriber's
// CMakeLists.txt checks the SDK; analyzer_unavailable.cpp stands in otherwise). The deployment
// target is older, so every use is behind #available and reports the engine as unavailable on
// systems before macOS 26.

import AVFoundation
import CoreMedia
import Foundation
import Speech

public typealias LocaleDone = @convention(c) (UnsafeMutableRawPointer?, UnsafePointer<CChar>?) ->
    Void
public typealias ErrorDone = @convention(c) (UnsafeMutableRawPointer?, UnsafePointer<CChar>?) ->
    Void
public typealias RequestDone = @convention(c) (
    UnsafeMutableRawPointer?, UnsafeMutableRawPointer?, UnsafePointer<CChar>?
) -> Void
public typealias AnalysisDone = @convention(c) (
    UnsafeMutableRawPointer?, Int32, Double, UnsafePointer<CChar>?
) -> Void
public typealias Done = @convention(c) (UnsafeMutableRawPointer?) -> Void
public typealias ResultCallback = @convention(c) (UnsafeMutableRawPointer?, UnsafePointer<CChar>?)
    -> Void

private let unavailableMessage = "The speech analyzer is not available on this system."

// The caller's context and callbacks, carried into a task. The C side owns the context and
// promises that it stays valid until the callback has run; nothing else touches it.
private struct Callback<Function>: @unchecked Sendable {
    let context: UnsafeMutableRawPointer?
    let function: Function
}

// Any other value that crosses into a task and is used there by that task alone.
private struct Unchecked<Value>: @unchecked Sendable {
    let value: Value
}

// Every handle handed to C is one retained ShimObject.
class ShimObject: @unchecked Sendable {}

private func retained(_ object: ShimObject) -> UnsafeMutableRawPointer {
    return Unmanaged.passRetained(object).toOpaque()
}

private func borrowed<T: ShimObject>(_ handle: UnsafeMutableRawPointer?, as type: T.Type) -> T? {
    guard let handle = handle else { return nil }
    return Unmanaged<ShimObject>.fromOpaque(handle).takeUnretainedValue() as? T
}

@_cdecl("veltara_analyzer_release")
public func veltaraAnalyzerRelease(_ handle: UnsafeMutableRawPointer?) {
    guard let handle = handle else { return }
    Unmanaged<ShimObject>.fromOpaque(handle).release()
}


// The subclasses restate the unchecked conformance: Swift does not let a subclass inherit an
// @unchecked Sendable silently.
@available(macOS 26, *)
final class TranscriberHandle: ShimObject, @unchecked Sendable {
    let transcriber: SpeechTranscriber
    let locale: Locale
    init(_ transcriber: SpeechTranscriber, locale: Locale) {
        self.transcriber = transcriber
        self.locale = locale
    }
}

@available(macOS 26, *)
final class RequestHandle: ShimObject, @unchecked Sendable {
    let request: AssetInstallationRequest
    init(_ request: AssetInstallationRequest) { self.request = request }
}

@available(macOS 26, *)
final class AnalyzerHandle: ShimObject, @unchecked Sendable {
    let analyzer: SpeechAnalyzer
    // The exact CMTime behind the seconds the C side was given, for finalizeAndFinish.
    private var lastSampleTime: CMTime?
    private let lock = NSLock()
    init(_ analyzer: SpeechAnalyzer) { self.analyzer = analyzer }

    func remember(_ time: CMTime) {
        lock.lock()
        lastSampleTime = time
        lock.unlock()
    }

    func time(forSeconds seconds: Double) -> CMTime {
        lock.lock()
        defer { lock.unlock() }
        if let time = lastSampleTime, CMTimeGetSeconds(time) == seconds {
            return time
        }
        return CMTime(seconds: seconds, preferredTimescale: 1_000_000_000)
    }
}

@available(macOS 26, *)
private func modules(_ handles: UnsafePointer<UnsafeMutableRawPointer?>?, _ count: Int)
    -> [any SpeechModule]?
{
    guard let handles = handles else { return count == 0 ? [] : nil }
    var list: [any SpeechModule] = []
    for index in 0..<count {
        guard let handle = borrowed(handles[index], as: TranscriberHandle.self) else {
            return nil
        }
        list.append(handle.transcriber)
    }
    return list
}

// The locales of the transcriber handles, as modules() reads them.
@available(macOS 26, *)
private func locales(_ handles: UnsafePointer<UnsafeMutableRawPointer?>?, _ count: Int) -> [Locale] {
    guard let handles = handles else { return [] }
    return (0..<count).compactMap { borrowed(handles[$0], as: TranscriberHandle.self)?.locale }
}

// AssetInventory keeps at most maximumReservedLocales locales reserved, and an installation
// request reserves the locales of its modules: once the limit is reached every new locale would
// get no assets, and the analyzer path would fall back for it for good. Reserved locales that
// this run does not need are released, oldest first, until the new ones fit.
@available(macOS 26, *)
private func makeRoom(for wanted: [Locale]) async {
    let key = { (locale: Locale) in locale.identifier(.bcp47) }
    let wantedKeys = Set(wanted.map(key))
    var reserved = await AssetInventory.reservedLocales
    let missing = wantedKeys.subtracting(reserved.map(key)).count
    while !reserved.isEmpty && reserved.count + missing > AssetInventory.maximumReservedLocales {
        guard let index = reserved.firstIndex(where: { !wantedKeys.contains(key($0)) }) else {
            return
        }
        _ = await AssetInventory.release(reservedLocale: reserved.remove(at: index))
    }
}


@_cdecl("veltara_transcriber_supported_locale")
public func veltaraTranscriberSupportedLocale(
    _ localeIdentifier: UnsafePointer<CChar>, _ context: UnsafeMutableRawPointer?,
    _ done: LocaleDone
) {
    let callback = Callback(context: context, function: done)
    let identifier = String(cString: localeIdentifier)
    if #available(macOS 26, *) {
        Task.detached {
            let supported = await SpeechTranscriber.supportedLocale(
                equivalentTo: Locale(identifier: identifier))
            if let supported = supported {
                supported.identifier.withCString { callback.function(callback.context, $0) }
            } else {
                callback.function(callback.context, nil)
            }
        }
        return
    }
    _ = identifier
    Task.detached { callback.function(callback.context, nil) }
}

@_cdecl("veltara_transcriber_make")
public func veltaraTranscriberMake(_ supportedLocaleIdentifier: UnsafePointer<CChar>)
    -> UnsafeMutableRawPointer?
{
    if #available(macOS 26, *) {
        let locale = Locale(identifier: String(cString: supportedLocaleIdentifier))
        return retained(
            TranscriberHandle(
                SpeechTranscriber(locale: locale, preset: .transcription), locale: locale))
    }
    return nil
}

@_cdecl("veltara_asset_installation_request")
public func veltaraAssetInstallationRequest(
    _ transcribers: UnsafePointer<UnsafeMutableRawPointer?>?, _ count: Int,
    _ context: UnsafeMutableRawPointer?, _ done: RequestDone
) {
    let callback = Callback(context: context, function: done)
    if #available(macOS 26, *), let list = modules(transcribers, count) {
        let moduleList = Unchecked(value: list)
        let wanted = locales(transcribers, count)
        Task.detached {
            await makeRoom(for: wanted)
            do {
                if let request = try await AssetInventory.assetInstallationRequest(
                    supporting: moduleList.value)
                {
                    callback.function(callback.context, retained(RequestHandle(request)), nil)
                } else {
                    callback.function(callback.context, nil, nil)
                }
            } catch {
                error.localizedDescription.withCString {
                    callback.function(callback.context, nil, $0)
                }
            }
        }
        return
    }
    Task.detached {
        unavailableMessage.withCString { callback.function(callback.context, nil, $0) }
    }
}

@_cdecl("veltara_asset_download_and_install")
public func veltaraAssetDownloadAndInstall(
    _ request: UnsafeMutableRawPointer?, _ context: UnsafeMutableRawPointer?, _ done: ErrorDone
) {
    let callback = Callback(context: context, function: done)
    if #available(macOS 26, *), let handle = borrowed(request, as: RequestHandle.self) {
        // The task holds the handle, so the request lives until it has finished.
        Task.detached {
            do {
                try await handle.request.downloadAndInstall()
                callback.function(callback.context, nil)
            } catch {
                error.localizedDescription.withCString { callback.function(callback.context, $0) }
            }
        }
        return
    }
    Task.detached { unavailableMessage.withCString { callback.function(callback.context, $0) } }
}

@_cdecl("veltara_transcriber_results")
public func veltaraTranscriberResults(
    _ transcriber: UnsafeMutableRawPointer?, _ context: UnsafeMutableRawPointer?,
    _ onResult: ResultCallback, _ onEnd: ErrorDone
) {
    let result = Callback(context: context, function: onResult)
    let end = Callback(context: context, function: onEnd)
    if #available(macOS 26, *), let handle = borrowed(transcriber, as: TranscriberHandle.self) {
        // The iterator is made here, before this call returns and so before the caller makes
        // the analyzer: the earliest subscription the sequence offers (whether it buffers
        // results that come before the first next() was not checked). A task of its own, not
        // tied to the main actor, drains it alongside the analysis and holds the transcriber
        // until the sequence ends.
        let iterator = Unchecked(value: handle.transcriber.results.makeAsyncIterator())
        Task.detached {
            var results = iterator.value
            do {
                while let element = try await results.next() {
                    // The plain characters; attributes (timing, confidence) are dropped.
                    String(element.text.characters).withCString {
                        result.function(result.context, $0)
                    }
                }
                _ = handle
                end.function(end.context, nil)
            } catch {
                error.localizedDescription.withCString { end.function(end.context, $0) }
            }
        }
        return
    }
    _ = result
    Task.detached { unavailableMessage.withCString { end.function(end.context, $0) } }
}

@_cdecl("veltara_analyzer_make")
public func veltaraAnalyzerMake(
    _ transcribers: UnsafePointer<UnsafeMutableRawPointer?>?, _ count: Int
) -> UnsafeMutableRawPointer? {
    if #available(macOS 26, *), let list = modules(transcribers, count) {
        return retained(AnalyzerHandle(SpeechAnalyzer(modules: list)))
    }
    return nil
}

@_cdecl("veltara_analyzer_analyze_sequence")
public func veltaraAnalyzerAnalyzeSequence(
    _ analyzer: UnsafeMutableRawPointer?, _ audioFile: UnsafeMutableRawPointer?,
    _ context: UnsafeMutableRawPointer?, _ done: AnalysisDone
) {
    let callback = Callback(context: context, function: done)
    if #available(macOS 26, *), let handle = borrowed(analyzer, as: AnalyzerHandle.self),
        let audioFile = audioFile
    {
        // AVAudioFile is not Sendable, and the analyzer is an actor: handing it the caller's
        // file object would share one reader between the caller and the actor, which Swift 6
        // refuses and which nothing would guard. The task opens its own reader of the same file
        // instead (a URL is Sendable) and gives it up to the analyzer whole: nothing else ever
        // sees that object.
        let url = Unmanaged<AVAudioFile>.fromOpaque(audioFile).takeUnretainedValue().url
        Task.detached {
            do {
                let file = try AVAudioFile(forReading: url)
                if let last = try await handle.analyzer.analyzeSequence(from: file) {
                    handle.remember(last)
                    callback.function(callback.context, 1, CMTimeGetSeconds(last), nil)
                } else {
                    callback.function(callback.context, 0, 0, nil)
                }
            } catch {
                error.localizedDescription.withCString {
                    callback.function(callback.context, 0, 0, $0)
                }
            }
        }
        return
    }
    Task.detached {
        unavailableMessage.withCString { callback.function(callback.context, 0, 0, $0) }
    }
}

@_cdecl("veltara_analyzer_finalize_and_finish")
public func veltaraAnalyzerFinalizeAndFinish(
    _ analyzer: UnsafeMutableRawPointer?, _ throughSeconds: Double,
    _ context: UnsafeMutableRawPointer?, _ done: ErrorDone
) {
    let callback = Callback(context: context, function: done)
    if #available(macOS 26, *), let handle = borrowed(analyzer, as: AnalyzerHandle.self) {
        let through = handle.time(forSeconds: throughSeconds)
        Task.detached {
            do {
                try await handle.analyzer.finalizeAndFinish(through: through)
                callback.function(callback.context, nil)
            } catch {
                error.localizedDescription.withCString { callback.function(callback.context, $0) }
            }
        }
        return
    }
    _ = throughSeconds
    Task.detached { unavailableMessage.withCString { callback.function(callback.context, $0) } }
}

@_cdecl("veltara_analyzer_cancel_and_finish_now")
public func veltaraAnalyzerCancelAndFinishNow(
    _ analyzer: UnsafeMutableRawPointer?, _ context: UnsafeMutableRawPointer?, _ done: Done
) {
    let callback = Callback(context: context, function: done)
    if #available(macOS 26, *), let handle = borrowed(analyzer, as: AnalyzerHandle.self) {
        Task.detached {
            await handle.analyzer.cancelAndFinishNow()
            callback.function(callback.context)
        }
        return
    }
    Task.detached { callback.function(callback.context) }
}
