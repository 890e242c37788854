// One insertion of 100 KB of text on the fake backend: from the "insert" line handed to `handle`
// to the "inserted" event serialised (the fake's output queue writes inline). Reports the median,
// and the same for the two halves of that span: decoding the line, and `insert` itself.
#include "dispatcher.h"
#include "fake_desktop.h"
#include "insertion.h"
#include "protocol.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Dictation-like text with characters that need escaping in JSON and some beyond ASCII.
std::string dictatedText(std::size_t size) {
    const std::string sentence =
        "Sure, \"let's\" meet at caf\xc3\xa9 Z\xc3\xbcrich at 10 \xe2\x80\x94 ok?\n";
    std::string text;
    while (text.size() + sentence.size() <= size) {
        text += sentence;
    }
    text.append(size - text.size(), 'x');
    return text;
}

void setUpDesktop() {
    fake::reset();
    createOutputQueue();
    fake::state().frontmost = desktop::RunningApplication{"Notes", "com.example.notes"};
    fake::state().layout = fake::Layout{{{{9, 0}, u"v"}, {{9, 1}, u"v"}}, {}};
    fake::state().pasteboard = {
        fake::Item{{{desktop::pasteboardTypeString(), "what the user had copied"}}}};
}

const std::string& commandLine() {
    static const std::string line = nlohmann::json{
        {"cmd", "insert"},
        {"id", "bench"},
        {"text", dictatedText(100 * 1024)},
        {"expectBundleId",
         "com.example.notes"}}.dump();
    return line;
}

const std::string reply = R"({"event":"inserted","id":"bench","ok":true})";

// Times `step` alone per iteration; `check` and the restore run outside the measured span.
template <class Step, class Check> void measure(benchmark::State& state, Step step, Check check) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        step();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);
        if (!check()) {
            state.SkipWithError("unexpected result");
            break;
        }
        fake::state().output.clear();
        fake::state().calls.clear();
        fake::state().posted.clear();
        fake::advance(1);
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["median_us"] = micros[micros.size() / 2];
    }
}

bool replied() {
    return fake::state().output == std::vector<std::string>{reply};
}

// The whole span: `handle` decodes the line and inserts.
void HandleInsertLine(benchmark::State& state) {
    setUpDesktop();
    const std::string& line = commandLine();
    state.counters["line_bytes"] = static_cast<double>(line.size());
    Insertions insertions;
    measure(
        state,
        [&] {
            handle(line, insertions);
            fake::runMain(); // the snapshot arrives on a later turn of the main loop
        },
        replied);
}
BENCHMARK(HandleInsertLine)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The first half: the dispatcher's decoding of the line.
void DecodeInsertLine(benchmark::State& state) {
    setUpDesktop();
    const std::string& line = commandLine();
    std::optional<Command> command;
    measure(
        state, [&] { command = decodeCommand(line); },
        [&] {
            const auto* request = command ? std::get_if<InsertRequest>(&*command) : nullptr;
            return request && request->text.size() >= 100 * 1024;
        });
}
BENCHMARK(DecodeInsertLine)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The second half: `insert` with the decoded request, up to the serialised reply. The request
// is copied for each iteration, inside the measured span, as the queue used to copy it.
void InsertDecodedCommand(benchmark::State& state) {
    setUpDesktop();
    const auto request = std::get<InsertRequest>(*decodeCommand(commandLine()));
    Insertions insertions;
    measure(
        state,
        [&] {
            insertions.insert(request);
            fake::runMain();
        },
        replied);
}
BENCHMARK(InsertDecodedCommand)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
