// Benchmarks of the built helper over pipes: start-up, command throughput, round-trip latency
// and resident memory.
#include "child_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Spawns the built helper and talks to it in lines of JSON over its pipes, so the figures include
// process and pipe costs as a host would see them. Each benchmark first reads the ready line,
// because otherwise it would be taken for the first reply, and ends by closing the helper's input
// and waiting for it to exit. Some figures come from the library's timer, others from samples or
// counters gathered here.
ChildProcess startHelper() {
    return ChildProcess({VELTARA_DICTATION});
}

// From spawning the process to reading its "ready" line; reports the median.
void StartupToReady(benchmark::State& state) {
    // Samples are kept here because a median needs each of them, while the library's own timer
    // gives a total over the iterations.
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = Clock::now();
        ChildProcess helper = startHelper();
        const auto line = helper.readLine();
        // Taken before PauseTiming, so neither the check nor the shutdown enters the sample.
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.PauseTiming();
        if (line != R"({"event":"ready"})") {
            state.SkipWithError("no ready line");
        }
        helper.closeInput();
        helper.wait();
        state.ResumeTiming();
    }
    std::sort(millis.begin(), millis.end());
    // With 200 samples this is index 100, the upper of the two middle values.
    state.counters["median_ms"] = millis[millis.size() / 2];
}
// Wall-clock time, because the work happens in another process and this one's CPU time would miss
// it.
BENCHMARK(StartupToReady)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Ids run from "0" to count - 1 in the order written, which lets a reader check the order of
// replies. Each command ends in a line feed.
std::string frontmostCommands(int count) {
    std::string commands;
    for (int i = 0; i < count; ++i) {
        commands += "{\"cmd\":\"frontmost\",\"id\":\"" + std::to_string(i) + "\"}\n";
    }
    return commands;
}

// A host that writes commands without waiting and reads every reply, checking their order.
void FrontmostThroughput(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string commands = frontmostCommands(count);
    for (auto _ : state) {
        // Start-up and the ready line fall inside the timed part, spread over the whole batch of
        // commands.
        ChildProcess helper = startHelper();
        helper.readLine();
        // Writing needs its own thread: a pipe holds a limited amount, so writing everything
        // before reading could leave both processes blocked on full pipes.
        std::thread writer([&] { helper.write(commands); });
        int inOrder = 0;
        for (int i = 0; i < count; ++i) {
            const auto line = helper.readLine();
            // The closing quotation mark is part of the match, so id 1 does not match 10. A
            // missing line counts as a mismatch.
            if (line && line->find("\"id\":\"" + std::to_string(i) + "\"") != std::string::npos) {
                ++inOrder;
            }
        }
        writer.join();
        state.PauseTiming();
        if (inOrder != count) {
            state.SkipWithError("replies missing or out of order");
        }
        helper.closeInput();
        helper.wait();
        state.ResumeTiming();
    }
    // The library divides this total by the elapsed time: 3 iterations of 100,000 commands in 1.5
    // s give 200,000 per second.
    state.counters["commands_per_s"] = benchmark::Counter(
        static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(FrontmostThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One command, one reply, one after another; reports the median and the 99th percentile.
void FrontmostRoundTrip(benchmark::State& state) {
    ChildProcess helper = startHelper();
    helper.readLine();
    const std::string command = "{\"cmd\":\"frontmost\",\"id\":\"rt\"}\n";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        helper.write(command);
        helper.readLine();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    // Multiplying first matters in integer arithmetic, as 99 / 100 alone is 0. With 20,000 samples
    // the index is 19,800.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    helper.closeInput();
    helper.wait();
}
BENCHMARK(FrontmostRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident memory when idle, after the first 100,000 commands and after 1,000,000: the last two
// should match, since nothing is kept per command.
void ResidentMemory(benchmark::State& state) {
    const std::string batch = frontmostCommands(10000);
    const auto settledRss = [](const ChildProcess& helper) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return static_cast<double>(residentKilobytes(helper.pid()));
    };
    for (auto _ : state) {
        ChildProcess helper = startHelper();
        helper.readLine();
        state.counters["idle_rss_kb"] = settledRss(helper);
        // 100 rounds of 10,000 commands make 1,000,000, and round 10 marks the first 100,000. Ids
        // repeat from round to round.
        for (int round = 1; round <= 100; ++round) {
            std::thread writer([&] { helper.write(batch); });
            for (int i = 0; i < 10000; ++i) {
                helper.readLine();
            }
            // With every reply read and the writer joined, no command is in flight when memory is
            // measured.
            writer.join();
            if (round == 10) {
                state.counters["after_100k_rss_kb"] = settledRss(helper);
            }
        }
        state.counters["after_1M_rss_kb"] = settledRss(helper);
        helper.closeInput();
        helper.wait();
    }
}
BENCHMARK(ResidentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
