// The main flow on the fake: every outcome, the engine choice and the analyzer's fallback.
#include "../main_flow.h"
#include "fake_speech.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using speech::AuthorizationStatus;
using speech::Error;
using speech::RecognitionResult;

// Drives the main flow from an argument list to the JSON line it writes and the status it exits
// with, on a scripted fake of the system calls. A test changes the fake's script, runs the flow,
// then checks the outcome through result() or searches the call log for what was called, in which
// order and on which thread. The fake's state is shared, so a test with several runs has to reset
// and script it again before each further one. The MainFlow tests exercise the recognizer; those
// of AnalyzerFlow put the analyzer in front of it.
const std::vector<std::string> englishFile = {"veltara-transcriber", "/audio/a.wav", "en-US"};

// The one object written, checked to be one line and to carry the exit status its shape
// demands.
json result() {
    // The exit status is empty until the flow ends, so result() suits only runs that are expected
    // to finish.
    const auto& state = fake::state();
    EXPECT_TRUE(state.exitStatus) << "the flow never ended";
    EXPECT_EQ(state.writes.size(), 1u);
    // find gives the first line feed, so equality with the last index means there is exactly one
    // and it ends the text: {"text":""} plus its line feed is 12 bytes, with the line feed at
    // index 11.
    EXPECT_EQ(state.written.find('\n'), state.written.size() - 1);
    json object = json::parse(state.written);
    EXPECT_EQ(state.exitStatus, object.contains("text") ? 0 : 1);
    return object;
}

// The doubled braces matter: nlohmann::json turns a list of pairs that each start with a string
// into an object, here {"text": transcript}.
json text(const std::string& transcript) {
    return {{"text", transcript}};
}

json error(const std::string& code, const std::string& message) {
    return {{"error", code}, {"message", message}};
}

// Holds the fake for one test. GoogleTest calls SetUp once per test, not once per table row, so
// loops over cases reset the fake themselves.
class MainFlow : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // Looks the script up in the fake's current state at each call, so it can be used again after
    // a reset.
    fake::Script& script() { return fake::state().script; }
};

// Runs each row from a fresh fake and compares the whole object, so an extra field fails as well
// as a wrong one. The rows also pin precedence: with access denied and the locale xx-YY, the
// answer is not-authorized, so authorization is settled before the locale is looked at.
TEST_F(MainFlow, Outcomes) {
    struct Case {
        const char* name;
        std::function<void(fake::Script&)> arrange;
        std::vector<std::string> arguments;
        json expected;
    };
    const Case cases[] = {
        {"no audio path",
         {},
         {"veltara-transcriber"},
         error("usage", "veltara-transcriber <audio-file> [locale]")},
        {"no arguments at all",
         {},
         {},
         error("usage", "veltara-transcriber <audio-file> [locale]")},
        {"unreadable audio", [](auto& s) { s.openError = "Format not recognised."; }, englishFile,
         error("unreadable-audio", "Format not recognised.")},
        {"no memory to open the audio",
         [](auto& s) {
             s.openError = "The transcriber ran out of memory opening the audio file.";
             // Without this flag an open error is reported as unreadable-audio, as in the row
             // above; with it the code becomes failed, since the file itself may be fine.
             s.openOutOfMemory = true;
         },
         englishFile, error("failed", "The transcriber ran out of memory opening the audio file.")},
        {"transcript is trimmed",
         [](auto& s) {
             s.handlerCalls = {{RecognitionResult{true, "  Hello there.\n"}, {}}};
         },
         englishFile, text("Hello there.")},
        {"whitespace-only transcript",
         [](auto& s) {
             s.handlerCalls = {{RecognitionResult{true, " \n\t "}, {}}};
         },
         englishFile, text("")},
        {"not determined", [](auto& s) { s.authorization = AuthorizationStatus::notDetermined; },
         englishFile, error("not-authorized", "Speech recognition is not allowed")},
        {"denied", [](auto& s) { s.authorization = AuthorizationStatus::denied; }, englishFile,
         error("not-authorized", "Speech recognition is not allowed")},
        {"restricted", [](auto& s) { s.authorization = AuthorizationStatus::restricted; },
         englishFile, error("not-authorized", "Speech recognition is not allowed")},
        {"denied comes before an unsupported locale",
         [](auto& s) { s.authorization = AuthorizationStatus::denied; },
         {"veltara-transcriber", "a.wav", "xx-YY"},
         error("not-authorized", "Speech recognition is not allowed")},
        {"no recognizer for the locale",
         {},
         {"veltara-transcriber", "a.wav", "fr-FR"},
         error("unsupported-locale", "On-device dictation does not support fr-FR")},
        {"a recognizer that needs the network",
         [](auto& s) { s.recognizers["de-DE"] = false; },
         {"veltara-transcriber", "a.wav", "de-DE"},
         error("unsupported-locale", "On-device dictation does not support de-DE")},
        {"empty locale is kept empty",
         [](auto& s) { s.currentLocale = "en-US"; },
         {"veltara-transcriber", "a.wav", ""},
         error("unsupported-locale", "On-device dictation does not support ")},
        {"recognition error",
         [](auto& s) {
             s.handlerCalls = {{{}, Error{"No speech detected"}}};
         },
         englishFile, error("failed", "No speech detected")},
        {"a message with a solidus",
         [](auto& s) {
             s.handlerCalls = {{{}, Error{"cannot read /tmp/a.wav"}}};
         },
         englishFile, error("failed", "cannot read /tmp/a.wav")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // Rows that need no arranging leave the function empty, and calling an empty std::function
        // throws std::bad_function_call.
        if (c.arrange) {
            c.arrange(script());
        }
        fake::runMainFlowWith(c.arguments);
        EXPECT_EQ(result(), c.expected);
    }
}

TEST_F(MainFlow, SolidusIsEscapedOnTheWire) {
    script().handlerCalls = {{{}, Error{"cannot read /tmp/a.wav"}}};
    fake::runMainFlowWith(englishFile);
    // Compares the raw bytes because parsing hides the escape: \/ and / both decode to a solidus,
    // so the similar row in Outcomes passes either way.
    EXPECT_EQ(fake::state().written,
              "{\"error\":\"failed\",\"message\":\"cannot read \\/tmp\\/a.wav\"}\n");
}

TEST_F(MainFlow, UsageAndUnreadableAudioStopBeforeAnyEngine) {
    fake::runMainFlowWith({"veltara-transcriber"});
    // An empty log means that not even the audio file was opened: the arguments are checked first.
    EXPECT_TRUE(fake::state().calls.empty());

    fake::reset();
    script().openError = "Cannot open the audio file \"/audio/a.wav\": No such file or directory.";
    fake::runMainFlowWith(englishFile);
    // The log is compared whole, so a failed open must be followed by no call to an engine.
    EXPECT_EQ(fake::state().calls,
              (std::vector<std::string>{"openAudioFileForReading /audio/a.wav @main"}));
}

// A relative path is resolved against the working directory, /cwd here, and an absolute one is
// kept. A missing locale takes the system's en_GB, while an empty one is passed on empty, and
// arguments after the locale are ignored.
TEST_F(MainFlow, LocaleAndUrlComeFromTheArgumentsAsGiven) {
    struct Case {
        std::vector<std::string> arguments;
        const char* openedPath;
        const char* recognizerLocale;
    };
    // The last row's text has two spaces before the @: the empty locale stands between them, so a
    // locale put in its place would not match.
    const Case cases[] = {
        {{"p", "a.wav", "en-US"}, "/cwd/a.wav", "recognizerWithLocale en-US"},
        {{"p", "/abs/b.wav"}, "/abs/b.wav", "recognizerWithLocale en_GB"},
        {{"p", "c.wav", "de-DE", "ignored", "also"}, "/cwd/c.wav", "recognizerWithLocale de-DE"},
        {{"p", "d.wav", ""}, "/cwd/d.wav", "recognizerWithLocale  @"},
    };
    for (const auto& c : cases) {
        fake::reset();
        script().currentLocale = "en_GB";
        fake::runMainFlowWith(c.arguments);
        EXPECT_TRUE(fake::called(std::string("openAudioFileForReading ") + c.openedPath));
        EXPECT_TRUE(fake::called(c.recognizerLocale)) << c.recognizerLocale;
        EXPECT_EQ(url.path, c.openedPath);
    }
}

TEST_F(MainFlow, RequestSettingsFollowTheSystemVersion) {
    struct Case {
        std::optional<std::array<int, 3>> version;
        const char* task;
    };
    // The closing " @" is where the thread name begins. Without it the rows for 12.7.6 and for an
    // unknown version would also match a call that goes on with punctuation=1.
    const Case cases[] = {
        {std::array<int, 3>{12, 7, 6}, "recognitionTask /audio/a.wav onDevice=1 partial=0 @"},
        {std::array<int, 3>{13, 0, 0},
         "recognitionTask /audio/a.wav onDevice=1 partial=0 punctuation=1 @"},
        {std::array<int, 3>{15, 1, 0},
         "recognitionTask /audio/a.wav onDevice=1 partial=0 punctuation=1 @"},
        {std::nullopt, "recognitionTask /audio/a.wav onDevice=1 partial=0 @"},
    };
    for (const auto& c : cases) {
        fake::reset();
        script().macOSVersion = c.version;
        fake::runMainFlowWith(englishFile);
        EXPECT_TRUE(fake::called(c.task)) << c.task;
        // Looking up a locale is the analyzer's first step, so its absence shows that these
        // versions go directly to the recognizer.
        EXPECT_FALSE(fake::called("transcriberSupportedLocale"));
        EXPECT_EQ(result(), text("recognized"));
    }
}

TEST_F(MainFlow, EnginesRunOffTheMainThreadAndTheFlowDoesNotWaitForThem) {
    script().handlerCalls = {{RecognitionResult{true, "fine"}, {}}};
    std::vector<std::string> callsWhenTheFlowReturned;
    // Queues the flow itself instead of using runMainFlowWith, so that a second item can be queued
    // behind it before the loop runs.
    speech::dispatchMain([] { runMainFlow(englishFile); });
    // The next main-loop item runs as soon as the flow hands the main thread back.
    speech::dispatchMain([&] { callsWhenTheFlowReturned = fake::state().calls; });
    fake::run();
    // Only the opening of the file may be logged by then. A flow that waited for the engine would
    // have requestAuthorization in the log too.
    EXPECT_EQ(callsWhenTheFlowReturned,
              (std::vector<std::string>{"openAudioFileForReading /audio/a.wav @main"}));
    const auto& calls = fake::state().calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "openAudioFileForReading /audio/a.wav @main");
    EXPECT_EQ(calls[1], "requestAuthorization @worker");
    // Starts at 1 because opening the file is the one call allowed on the main thread.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].find("@main"), std::string::npos) << calls[i];
    }
    // The transcript is written back on the main thread.
    EXPECT_EQ(fake::state().exitThread, "main");
    EXPECT_EQ(result(), text("fine"));

    // The recognizer path's own refusals end the run where they happen, off the main thread.
    fake::reset();
    script().authorization = AuthorizationStatus::denied;
    fake::runMainFlowWith(englishFile);
    EXPECT_NE(fake::state().exitThread, "main");
}

TEST_F(MainFlow, HandlerCallsCompleteOnceWithTheFirstErrorOrFinalResult) {
    struct Case {
        const char* name;
        std::vector<fake::HandlerCall> calls;
        json expected;
    };
    // The two results differ in text as well as in the flag, so the transcript shows which of them
    // was reported.
    const RecognitionResult partial{false, "partial"}, final{true, "final"};
    // A call with neither a result nor an error is skipped like a partial one. In the first row
    // the run passes over three such calls and ends with "final" alone, without "partial" or
    // "more" joined to it.
    const Case cases[] = {
        {"partial results are never reported",
         {{partial, {}}, {{}, {}}, {RecognitionResult{false, "more"}, {}}, {final, {}}},
         text("final")},
        {"an error beats a final result in the same call",
         {{final, Error{"both"}}},
         error("failed", "both")},
        {"calls after an error change nothing",
         {{{}, Error{"first"}}, {final, {}}, {{}, Error{"second"}}},
         error("failed", "first")},
        {"calls after a final result change nothing",
         {{final, {}}, {{}, Error{"late"}}, {RecognitionResult{true, "other"}, {}}},
         text("final")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        script().handlerCalls = c.calls;
        fake::runMainFlowWith(englishFile);
        EXPECT_EQ(result(), c.expected);
    }
}

TEST_F(MainFlow, WithoutAFinalResultOrAnErrorTheRunKeepsWaiting) {
    // One partial result and one empty call are all the handler gets. result() can't be used here,
    // as it demands an exit status and a written object.
    script().handlerCalls = {{RecognitionResult{false, "partial"}, {}}, {{}, {}}};
    fake::runMainFlowWith(englishFile);
    EXPECT_FALSE(fake::state().exitStatus);
    EXPECT_TRUE(fake::state().written.empty());
}

// ---- macOS 26 and later: the analyzer first ---------------------------------------------------

class AnalyzerFlow : public MainFlow {
protected:
    // The base class resets the fake, so it has to come first or it would wipe the version and the
    // handler call set here. The recognizer's transcript is distinctive, so a test can tell from
    // the text which engine answered.
    void SetUp() override {
        MainFlow::SetUp();
        script().macOSVersion = std::array<int, 3>{26, 0, 0};
        script().handlerCalls = {{RecognitionResult{true, "from recognizer"}, {}}};
    }
};

TEST_F(AnalyzerFlow, ResultsAreJoinedEndToEndAndTheRecognizerIsNotTried) {
    // The pieces are joined with no separator and trimmed only afterwards. Trimming each piece
    // would give "Hellothere, friend.", and joining with spaces would put one before the comma.
    script().analyzerResults = {" Hello", " there", ", friend.", "\n"};
    fake::runMainFlowWith(englishFile);
    EXPECT_EQ(result(), text("Hello there, friend."));
    EXPECT_FALSE(fake::called("requestAuthorization"));
    // The log is compared whole, so an added, missing or reordered call fails. The locale is given
    // as en-US, but the transcriber is made with en_US.
    EXPECT_EQ(fake::state().calls,
              (std::vector<std::string>{
                  "openAudioFileForReading /audio/a.wav @main",
                  "transcriberSupportedLocale en-US @worker", "makeTranscriber en_US @engine",
                  "assetInstallationRequest 1 @engine",
                  // The collector is subscribed before the analyzer exists.
                  "transcriberResults @engine", "makeAnalyzer 1 @engine", "analyzeSequence @engine",
                  "finalizeAndFinish 2.5 @engine"}));
}

TEST_F(AnalyzerFlow, AnEmptyResultIsFinal) {
    // No results at all still count as an answer. Were they taken for a failure, the text would be
    // "from recognizer".
    script().analyzerResults = {};
    fake::runMainFlowWith(englishFile);
    EXPECT_EQ(result(), text(""));
    EXPECT_FALSE(fake::called("requestAuthorization"));
}

TEST_F(AnalyzerFlow, NoSampleReadCancelsInsteadOfFinalizing) {
    // With no sample read there is no time to finalize up to, so the analysis is cancelled, and
    // the empty transcript stands as the result.
    script().lastSampleTime = std::nullopt;
    script().analyzerResults = {};
    fake::runMainFlowWith(englishFile);
    EXPECT_TRUE(fake::called("cancelAndFinishNow"));
    EXPECT_FALSE(fake::called("finalizeAndFinish"));
    EXPECT_EQ(result(), text(""));
}

TEST_F(AnalyzerFlow, MissingAssetsAreInstalledBeforeTheAnalysis) {
    script().assetsMissing = true;
    fake::runMainFlowWith(englishFile);
    EXPECT_EQ(result(), text("analyzed"));
    const auto& calls = fake::state().calls;
    // Finds the first logged call that starts with the prefix; rfind with position 0 tries a match
    // at the start only. A call that was not logged gives end(), which the assertion below rules
    // out for the download.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(calls.begin(), calls.end(),
                            [&](const auto& call) { return call.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("downloadAndInstall"), calls.end());
    EXPECT_LT(at("downloadAndInstall"), at("analyzeSequence"));

    fake::reset();
    // Brings back version 26 after the reset. At the fake's default version the analyzer is not
    // tried, and the check for no download would pass without testing anything.
    SetUp();
    fake::runMainFlowWith(englishFile);
    EXPECT_FALSE(fake::called("downloadAndInstall"));
}

TEST_F(AnalyzerFlow, NoSupportedLocaleGoesStraightToTheRecognizer) {
    // Neither engine knows fr-FR, so the run ends with the recognizer's refusal, and no analyzer
    // object or asset request may be made on the way.
    fake::runMainFlowWith({"veltara-transcriber", "a.wav", "fr-FR"});
    EXPECT_FALSE(fake::called("makeTranscriber"));
    EXPECT_FALSE(fake::called("assetInstallationRequest"));
    EXPECT_FALSE(fake::called("analyzeSequence"));
    EXPECT_TRUE(fake::called("requestAuthorization"));
    EXPECT_EQ(result(), error("unsupported-locale", "On-device dictation does not support fr-FR"));
}

TEST_F(AnalyzerFlow, AnyAnalyzerFailureFallsBackSilently) {
    struct Case {
        const char* name;
        std::function<void(fake::Script&)> arrange;
    };
    const Case cases[] = {
        {"asset request", [](auto& s) { s.assetRequestError = Error{"analyzer: no assets"}; }},
        {"download",
         [](auto& s) {
             // The assets must be missing too, or the download is not attempted and its error
             // can't occur.
             s.assetsMissing = true;
             s.downloadError = Error{"analyzer: offline"};
         }},
        {"analysis", [](auto& s) { s.analyzeError = Error{"analyzer: bad audio"}; }},
        {"finalizing", [](auto& s) { s.finalizeError = Error{"analyzer: finalize"}; }},
        {"results sequence", [](auto& s) { s.resultsError = Error{"analyzer: results"}; }},
        {"results sequence after a cancel",
         [](auto& s) {
             // Takes the cancelling path first, to show that an error from the results still
             // counts there and isn't read as an empty transcript.
             s.lastSampleTime = std::nullopt;
             s.resultsError = Error{"analyzer: results"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(script());
        fake::runMainFlowWith(englishFile);
        EXPECT_EQ(result(), text("from recognizer"));
        // Each scripted analyzer error has "analyzer" in its message, so this search catches one
        // that leaks into the output.
        EXPECT_EQ(fake::state().written.find("analyzer"), std::string::npos);

        // When the recognizer fails too, only its outcome is reported.
        SetUp();
        // SetUp has just cleared the failure, so it is arranged again, and then the recognizer's
        // success is replaced by an error.
        c.arrange(script());
        script().handlerCalls = {{{}, Error{"recognizer failed"}}};
        fake::runMainFlowWith(englishFile);
        EXPECT_EQ(result(), error("failed", "recognizer failed"));
    }
}

} // namespace
