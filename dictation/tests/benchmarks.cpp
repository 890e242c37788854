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

ChildProcess startHelper() {
    return ChildProcess({VELTARA_DICTATION});
}

// From spawning the process to reading its "ready" line.
void StartupToReady(benchmark::State& state) {
    for (auto _ : state) {
        ChildProcess helper = startHelper();
        const auto line = helper.readLine();
        state.PauseTiming();
        if (line != R"({"event":"ready"})") {
            state.SkipWithError("no ready line");
        }
        helper.closeInput();
        helper.wait();
        state.ResumeTiming();
    }
}
BENCHMARK(StartupToReady)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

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
        ChildProcess helper = startHelper();
        helper.readLine();
        std::thread writer([&] { helper.write(commands); });
        int inOrder = 0;
        for (int i = 0; i < count; ++i) {
            const auto line = helper.readLine();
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
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    helper.closeInput();
    helper.wait();
}
BENCHMARK(FrontmostRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident memory when idle, and after a million commands.
void ResidentMemory(benchmark::State& state) {
    const std::string batch = frontmostCommands(10000);
    for (auto _ : state) {
        ChildProcess helper = startHelper();
        helper.readLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long idle = residentKilobytes(helper.pid());
        for (int round = 0; round < 100; ++round) {
            std::thread writer([&] { helper.write(batch); });
            for (int i = 0; i < 10000; ++i) {
                helper.readLine();
            }
            writer.join();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long after = residentKilobytes(helper.pid());
        state.counters["idle_rss_kb"] = static_cast<double>(idle);
        state.counters["after_1M_rss_kb"] = static_cast<double>(after);
        helper.closeInput();
        helper.wait();
    }
}
BENCHMARK(ResidentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
