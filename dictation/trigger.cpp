#include "trigger.h"

std::map<std::string, Trigger> triggers;
std::optional<Trigger> trigger;
bool triggerDown = false;
desktop::MachPort tap;
desktop::RunLoopSource tapSource;
desktop::Timer retryTimer;
std::optional<bool> lastTapReport;
desktop::TapCallback tapCallback = nullptr;

void initializeTriggerState() {
    triggers = {
        {"rightOption", Trigger{61, 0x40}},    {"rightCommand", Trigger{54, 0x10}},
        {"rightControl", Trigger{62, 0x2000}}, {"rightShift", Trigger{60, 0x4}},
        {"fn", Trigger{63, 0x800000}},
    };
    trigger.reset();
    triggerDown = false;
    tap.reset();
    tapSource.reset();
    retryTimer.reset();
    lastTapReport.reset();
    tapCallback = nullptr; // TODO(trigger issue): the tap callback
}

// Trigger watching is not built yet: these accept their calls and do nothing.
void watch(const std::string&) {}
bool installTap() {
    return false;
}
void removeTap() {}
void reportTap(bool) {}
