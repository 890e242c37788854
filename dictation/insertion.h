// Text insertion through the general pasteboard and a synthetic paste keystroke.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// How long the user's pasteboard contents stay away after an insertion when the host does not
// say ("restoreMs" absent), in seconds.
inline constexpr double defaultRestoreAfter = 0.4;

// One insertion as the host asked for it: the "insert" command's arguments, defaults filled in.
// A plain value; the dispatcher decodes it and the queue keeps it until its turn. Every member
// has its initializer, so that a designated initializer names only what differs.
struct InsertRequest {
    std::string id{};                            // echoed in the reply
    std::string text{};                          // what is pasted
    double restoreAfter = defaultRestoreAfter;   // seconds from the keystroke to the restore
    std::optional<std::string> expectBundleId{}; // none means no focus check
    std::optional<double> deadline{};            // Unix time in milliseconds; none means none
    // With `expectBundleId`: the focused window when the insertion's turn came, where the backend
    // names windows; set by the queue. Another window of the expected application, opened or
    // focused meanwhile, is not where the text was aimed.
    std::optional<std::uint64_t> window{};
};

// How long an insertion waits for its target to fetch the text, where reads are seen; its reply
// waits as long.
constexpr double insertionReadTimeout = 2.0;

// The longest `Insertions::finish` takes, in seconds: time for the insertion that runs at the end
// to be fetched (its read wait) and for its paste keys to come up and its target to settle.
constexpr double insertionFinishLimit = 3.0;

// The insertion queue of one life of the helper: main creates it and hands it to whoever asks
// for insertions; tests make a fresh one per life. Main thread only. Destroying it drops what is
// queued or pending without a word: no reply, restore or `done` of it runs afterwards, whatever
// delayed work it left with the backend, so a queue made after it starts from nothing.
class Insertions {
public:
    Insertions();
    Insertions(const Insertions&) = delete;
    Insertions& operator=(const Insertions&) = delete;
    ~Insertions();

    // Pastes `request.text` into the frontmost application and answers with one "inserted"
    // event; the user's pasteboard contents come back `request.restoreAfter` seconds later unless
    // they changed. Insertions run one after another in the order they were asked for: one does
    // not replace text that the previous one's target has not fetched yet, so their replies keep
    // that order too. Where the backend observes reads, the reply waits for the target's fetch
    // (or its bound) and says whether it came ("delivered"). With `expectBundleId`, that
    // application must be frontmost when the insertion's turn comes and again right before the
    // keystroke; with `deadline` the keystroke must go out before it; otherwise nothing is pasted
    // and the user's contents stay or come back at once. Ignored after `finish` has ended.
    void insert(InsertRequest request);

    // The end of input (or a signal to stop): insertions already asked for still run while there
    // is time for the whole of one (its snapshot, its paste and the target's fetch) within
    // `insertionFinishLimit`, and the user's contents come back at once instead of after their
    // delay (once the last target has fetched its text), unless someone else wrote meanwhile.
    // Every insertion gets its one reply: one that cannot run in time is answered "stopped" with
    // nothing pasted; one whose target has not fetched its text by the end replies with
    // "delivered" false. The paste keys are up before `done` runs, on the main thread, at most
    // `insertionFinishLimit` seconds later. No insertion or restore runs after `done`. A second
    // call does nothing.
    void finish(std::function<void()> done);

private:
    struct Queue;
    // Shared only weakly with the queue's delayed work, which is how that work finds it gone.
    std::shared_ptr<Queue> queue_;
};
