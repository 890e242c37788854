// Saving a pasteboard's whole contents in memory and putting them back.
#pragma once

#include "desktop.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// The saved contents of a pasteboard: one entry per item, in the pasteboard's order, each a map
// from type to that type's bytes (never null). Types that delivered no data have no entry; an
// item without any data keeps an empty map so the number of items survives. A plain value: the
// bytes are its own, shared and never changed, so that megabytes pass through without a copy.
using PasteboardSnapshot = std::vector<std::map<std::string, desktop::SharedBytes>>;

// Copies every item with the data of every type that has data and hands the copy to `done` on
// the main thread, never before this returns: the main loop keeps serving while the contents
// arrive. Only reads: the contents and the change count stay as they are. A pasteboard that
// cannot list its items gives an empty snapshot.
void snapshotPasteboard(desktop::Pasteboard pasteboard,
                        std::function<void(PasteboardSnapshot)> done);

// Replaces the pasteboard's whole contents with `snapshot`: a clear first (also for an empty
// snapshot), then one write of all items in snapshot order. Rejected writes are ignored.
void restorePasteboard(desktop::Pasteboard pasteboard, const PasteboardSnapshot& snapshot);
