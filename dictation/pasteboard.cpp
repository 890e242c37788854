/*
 * Copies a pasteboard's items into memory, tells whether that copy carries a marked secret, and
 * writes it back. The snapshot is all that the three functions have in common, so the caller holds
 * it from the read to the restore. The read answers through a callback, and gives no snapshot for
 * a partial read, so its answer has to be in hand before the contents are replaced.
 */
#include "pasteboard.h"

#include "pasteboard_markers.h"

#include <algorithm>

void snapshotPasteboard(desktop::Pasteboard pasteboard,
                        std::function<void(std::optional<PasteboardSnapshot>)> done) {
    desktop::readPasteboardItems(pasteboard, [done = std::move(done)](auto contents) {
        if (!contents.whole) {
            done(std::nullopt);
            return;
        }
        PasteboardSnapshot snapshot;
        if (contents.items) {
            snapshot.reserve(contents.items->size());
            for (const auto& item : *contents.items) {
                auto& entry = snapshot.emplace_back();
                for (const auto& type : desktop::itemTypes(item)) {
                    auto data = desktop::itemDataForType(item, type);
                    if (!data) {
                        // A marker that makes a secret by its type alone counts though its
                        // owner gave no bytes for it (a password manager may promise it empty
                        // and never keep the promise): holdsSecret must still see it.
                        if (!pasteboard_markers::marksSecret(type, {})) {
                            continue;
                        }
                        // Empty bytes, not null: holdsSecret dereferences the bytes of every entry
                        // without a check.
                        data = std::make_shared<const desktop::Bytes>();
                    }
                    // Types A, B, A give A, B, with A's bytes from the second read. If that second
                    // read gives nothing, the `continue` above has already kept A's first bytes; a
                    // marker's are replaced by empty ones.
                    const auto listed = std::find_if(
                        entry.begin(), entry.end(), [&](const auto& e) { return e.first == type; });
                    if (listed != entry.end()) {
                        listed->second = std::move(data); // a type listed twice keeps the last
                    } else {
                        entry.emplace_back(type, std::move(data));
                    }
                }
            }
        }
        done(std::move(snapshot));
    });
}

bool holdsSecret(const PasteboardSnapshot& snapshot) {
    return std::any_of(snapshot.begin(), snapshot.end(), [](const PasteboardItemSnapshot& item) {
        return std::any_of(item.begin(), item.end(), [](const auto& entry) {
            return pasteboard_markers::marksSecret(entry.first, *entry.second);
        });
    });
}

void restorePasteboard(desktop::Pasteboard pasteboard, const PasteboardSnapshot& snapshot) {
    desktop::clearContents(pasteboard);
    if (snapshot.empty()) {
        return;
    }
    std::vector<desktop::PasteboardItem> items;
    items.reserve(snapshot.size());
    for (const auto& entry : snapshot) {
        auto item = desktop::createPasteboardItem();
        // An entry without types skips this loop but still adds an item, so the number of items
        // stays the same.
        for (const auto& [type, data] : entry) {
            desktop::itemSetData(item, data, type);
        }
        items.push_back(std::move(item));
    }
    desktop::writeObjects(pasteboard, items);
}
