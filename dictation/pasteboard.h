// Saving a pasteboard's whole contents in memory and putting them back.
#pragma once

#include "desktop.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The saved contents of one item: its types in the order the item listed them, each with its
// bytes (never null). Readers take the first type they understand, so the order is kept.
using PasteboardItemSnapshot = std::vector<std::pair<std::string, desktop::SharedBytes>>;

// The saved contents of a pasteboard: one entry per item, in the pasteboard's order. Types that
// delivered no data have no entry, but for the markers that make a secret by their type alone,
// kept with no bytes so that holdsSecret sees them; a type listed twice keeps its first place and
// the data read last; an item without any data keeps an empty entry so the number of items
// survives. A plain value: the bytes are its own, shared and never changed, so that megabytes pass
// through without a copy.
using PasteboardSnapshot = std::vector<PasteboardItemSnapshot>;

// Copies every item with the data of every type that has data and hands the copy to `done` on
// the main thread, never before this returns: the main loop keeps serving while the contents
// arrive. Only reads: the contents and the change count stay as they are. A pasteboard that
// cannot list its items gives an empty snapshot; contents that their owner did not deliver whole
// give none, since putting part of them back would lose the rest.
void snapshotPasteboard(desktop::Pasteboard pasteboard,
                        std::function<void(std::optional<PasteboardSnapshot>)> done);

// Whether the snapshot holds a password manager's secret (see pasteboard_markers.h).
bool holdsSecret(const PasteboardSnapshot& snapshot);

// Replaces the pasteboard's whole contents with `snapshot`: a clear first (also for an empty
// snapshot), then one write of all items in snapshot order, each item's types in their order.
// Rejected writes are ignored.
void restorePasteboard(desktop::Pasteboard pasteboard, const PasteboardSnapshot& snapshot);
