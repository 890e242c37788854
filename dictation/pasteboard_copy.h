// Copying another application's pasteboard items off the main thread, with bounded waits: the
// reading half of a snapshot where the platform hands out live items whose data may have to be
// made on request (macOS: a type the owner only promised, such as a large image, an office
// format or a file promise, is rendered by the owner when dataForType: asks). The bounds are
// those the X11 reader gives a conversion and a whole read.
#pragma once

#include "desktop.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pasteboard_copy {

struct Bounds {
    // An honest but busy owner delivers one type within this, and all of them within the
    // budget; a slower one counts as unable to hand its contents over.
    std::chrono::milliseconds perType{2000};
    std::chrono::milliseconds budget{8000};
};

// The bytes of type `type` of the item at `index`, or null when the owner delivers none.
// Called on a thread of the copy's own, never the main thread; may block.
using Fetch = std::function<desktop::SharedBytes(std::size_t index, const std::string& type)>;

// One item's copy: its types in the item's order (a type listed twice once, at its first place,
// with the data read last), each with its bytes (never null).
using CopiedItem = std::vector<std::pair<std::string, desktop::SharedBytes>>;

struct Copied {
    std::vector<CopiedItem> items;
    // False when a listed type gave nothing, a type took longer than `perType` or the whole copy
    // longer than `budget`: the items then hold only part of the contents, and the copy stops
    // at the first such type.
    bool whole = true;
};

// Copies the data of every type each item lists (`types[i]` for item i). Blocks the calling
// thread, which is not the main thread, for at most about `bounds.budget`; each fetch runs on a
// thread of its own, so that a fetch that never returns (a hung owner) costs that thread and not
// the copy. Callable from any thread but the main one.
Copied copyItems(const std::vector<std::vector<std::string>>& types, const Fetch& fetch,
                 Bounds bounds = {});

} // namespace pasteboard_copy
