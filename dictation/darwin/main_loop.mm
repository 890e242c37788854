// The macOS main loop: AppKit's application loop, libdispatch queues and NSTimer (the process
// itself: posix/process.cpp).
#include "backend.h"

#include <dispatch/dispatch.h>

#include <utility>

namespace desktop {

using darwin::guarded;

struct QueueObject {
    explicit QueueObject(dispatch_queue_t q) : queue(q) {}
    dispatch_queue_t queue;
};

struct TimerObject {
    explicit TimerObject(std::function<void(TimerObject&)> body) : tick(std::move(body)) {}
    NSTimer* timer = nil;
    std::function<void(TimerObject&)> tick;
};

namespace {

// A work item moves to the heap once and belongs to the one dispatch job that runs it, so the
// bytes it carries are never copied on the way (dispatch_async_f and dispatch_after_f take a
// context pointer and a function instead of a block).
void* newWorkItem(std::function<void()> work) {
    return new std::function<void()>(std::move(work));
}
void runWorkItem(void* context) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    guarded(*work);
}

// App Nap. A windowless agent is a candidate for it, and then its timers are coalesced and
// deferred: a restore due 400 ms after an insert, or the 250 ms its successor waits, could run
// seconds late, with the dictated text still on the user's pasteboard. So the process holds a
// user-initiated activity (idle system sleep still allowed) while any delayed main-queue work
// is pending, which is from an insert until its restore has run. Main thread only: the core
// schedules delayed work there, and there it runs.
std::size_t pendingDelayedWork = 0;
id<NSObject> delayedWorkActivity = nil;

void holdActivity() {
    if (pendingDelayedWork++ == 0) {
        delayedWorkActivity = [[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:@"Putting the pasteboard back after an insertion"];
    }
}

void releaseActivity() {
    if (--pendingDelayedWork == 0) {
        [[NSProcessInfo processInfo] endActivity:delayedWorkActivity];
        delayedWorkActivity = nil;
    }
}

// The same while the trigger is held: the host is recording then, and what it sends or the
// helper reports meanwhile must not wait for a coalesced wake-up.
id<NSObject> triggerActivity = nil;

} // namespace

void holdTriggerActivity(bool held) {
    if (held && !triggerActivity) {
        triggerActivity = [[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:@"The push-to-talk key is held"];
    } else if (!held && triggerActivity) {
        [[NSProcessInfo processInfo] endActivity:triggerActivity];
        triggerActivity = nil;
    }
}

namespace {

// Work that the delayed item schedules in turn is counted before this one is let go, so the
// activity spans a chain of delays without a gap.
void runDelayedWorkItem(void* context) {
    runWorkItem(context);
    releaseActivity();
}

dispatch_time_t deadlineAfter(double seconds) {
    // dispatch_time takes signed nanoseconds: NaN and past deadlines mean now, and absurd delays
    // are clamped instead of overflowing the conversion.
    constexpr double limit = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0)) {
        return dispatch_time(DISPATCH_TIME_NOW, 0);
    }
    const double clamped = seconds < limit ? seconds : limit;
    return dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(clamped * NSEC_PER_SEC));
}

} // namespace

void runApplication() {
    @autoreleasepool {
        NSApplication* app = [NSApplication sharedApplication];
        // Prohibited: no Dock icon, no menu bar, never the active application. No delegate, no
        // window, no menu.
        [app setActivationPolicy:NSApplicationActivationPolicyProhibited];
        // Serves, on this thread, the main dispatch queue, timers and the tap's run-loop source.
        // It returns only after -stop:, which nothing sends.
        [app run];
    }
}

void detachNewThread(std::function<void()> body) {
    // The block keeps its own copy of `body`; nobody joins the thread. The pool catches what the
    // call itself autoreleases, since start-up runs before the application loop has any pool.
    @autoreleasepool {
        [NSThread detachNewThreadWithBlock:^{
          guarded(body);
        }];
    }
}

void dispatchMain(std::function<void()> work) {
    // The main queue runs on the main thread, in submission order, once the application loop runs.
    dispatch_async_f(dispatch_get_main_queue(), newWorkItem(std::move(work)), runWorkItem);
}

void dispatchMainAfter(double seconds, std::function<void()> work) {
    holdActivity();
    dispatch_after_f(deadlineAfter(seconds), dispatch_get_main_queue(),
                     newWorkItem(std::move(work)), runDelayedWorkItem);
}

Queue createSerialQueue(const char* label) {
    // DISPATCH_QUEUE_SERIAL is no attributes: serial, default quality of service, and no target
    // queue is set. The queue is never released, so it lives until the process ends.
    return new QueueObject(dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL));
}

void dispatchAsync(Queue queue, std::function<void()> work) {
    dispatch_async_f(queue->queue, newWorkItem(std::move(work)), runWorkItem);
}

Timer scheduledTimer(double interval, std::function<void(TimerObject&)> tick) {
    auto timer = std::make_shared<TimerObject>(std::move(tick));
    // The run loop holds the NSTimer while it is scheduled, the NSTimer holds the block, and the
    // block holds the TimerObject: dropping the core's reference does not stop the ticks.
    // invalidateTimer clears the TimerObject's reference to the NSTimer, which breaks the cycle.
    const std::shared_ptr<TimerObject> owner = timer;
    void (^fire)(NSTimer*) = ^(NSTimer*) {
      // A reference of its own: the tick may invalidate the timer, and with it release this
      // block.
      const std::shared_ptr<TimerObject> keep = owner;
      guarded([&] { keep->tick(*keep); });
    };
    // Scheduled on the current (main) run loop in the default mode; the block runs there.
    timer->timer = [NSTimer scheduledTimerWithTimeInterval:interval repeats:YES block:fire];
    return timer;
}

void invalidateTimer(TimerObject& timer) {
    // Messaging nil is a no-op, so invalidating twice is harmless.
    [timer.timer invalidate];
    timer.timer = nil;
}

} // namespace desktop
