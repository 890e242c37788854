// The tap callback sits on the system's keyboard path: its cost per event, with the event's
// serialisation and hand-over to the output queue included and the write itself left out (the
// fake discards what reaches standard output).
#include "event_codes.h"
#include "fake_desktop.h"
#include "protocol.h"
#include "trigger.h"

#include <benchmark/benchmark.h>

namespace {

constexpr std::int64_t rightOption = 61, keyA = 0;
constexpr std::uint64_t rightOptionHeld = 0x80040, leftOptionHeld = 0x80020;

void armRightOption() {
    fake::reset();
    fake::state().discardOutput = true;
    createOutputQueue();
    initializeTriggerState();
    watch("rightOption");
}

void call(const desktop::Event& event, std::uint32_t type) {
    benchmark::DoNotOptimize(tapCallback(nullptr, type, event.get(), nullptr));
}

// A letter typed while the trigger is held: one "chord" per event.
void ChordWhileHeld(benchmark::State& state) {
    armRightOption();
    triggerDown = true;
    const auto letter = fake::makeEvent(codes::keyDown, keyA, rightOptionHeld);
    for (auto _ : state) {
        call(letter, codes::keyDown);
    }
}
BENCHMARK(ChordWhileHeld);

// The trigger pressed and released in turn: "down" and "up", one per event.
void DownAndUp(benchmark::State& state) {
    armRightOption();
    const auto press = fake::makeEvent(codes::flagsChanged, rightOption, rightOptionHeld);
    const auto release = fake::makeEvent(codes::flagsChanged, rightOption, 0);
    bool pressNext = true;
    for (auto _ : state) {
        call(pressNext ? press : release, codes::flagsChanged);
        pressNext = !pressNext;
    }
}
BENCHMARK(DownAndUp);

// Ordinary typing with the trigger up: the common case, nothing sent.
void TypingWithTriggerUp(benchmark::State& state) {
    armRightOption();
    const auto letter = fake::makeEvent(codes::keyDown, keyA, 0);
    const auto leftOption = fake::makeEvent(codes::flagsChanged, 58, leftOptionHeld);
    bool letterNext = true;
    for (auto _ : state) {
        call(letterNext ? letter : leftOption, letterNext ? codes::keyDown : codes::flagsChanged);
        letterNext = !letterNext;
    }
}
BENCHMARK(TypingWithTriggerUp);

} // namespace

BENCHMARK_MAIN();
