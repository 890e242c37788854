// Text insertion through the general pasteboard and a synthetic paste keystroke.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Pastes `text` into the frontmost application and answers with one "inserted" event; the
// user's pasteboard contents come back `restoreAfter` seconds later unless they changed.
// Insertions run one after another in the order they were asked for: one does not replace text
// that the previous one's target has not fetched yet, so their replies keep that order too.
// Where the backend observes reads, the reply waits for the target's fetch (or its bound) and
// says whether it came ("delivered"). With `expectBundleId`, that application must be frontmost
// when the insertion's turn comes and again right before the keystroke; with `deadline` (Unix
// time in milliseconds) the keystroke must go out before it; otherwise nothing is pasted and the
// user's contents stay or come back at once.
void insert(const std::string& id, const std::string& text, double restoreAfter,
            const std::optional<std::string>& expectBundleId,
            std::optional<double> deadline = std::nullopt);

// The longest `finishInsertions` takes, in seconds.
constexpr double insertionFinishLimit = 0.1;

// The end of input (or a signal to stop): insertions already asked for still run, and the
// user's contents come back at once instead of after their delay (once the last target has
// fetched its text), unless someone else wrote meanwhile. An insertion whose target has not
// fetched its text by the end replies with "delivered" false. Calls `done` on the main thread when
// that is over, at most `insertionFinishLimit` seconds later; what has not run by then is dropped.
// No insertion or restore runs after `done`.
void finishInsertions(std::function<void()> done);

// Forgets every insertion, pending restore and finish, as a new process would start. For tests,
// which run many lives of the helper in one process.
void resetInsertions();
