#include "pasteboard.h"

void snapshotPasteboard(desktop::Pasteboard pasteboard,
                        std::function<void(PasteboardSnapshot)> done) {
    desktop::readPasteboardItems(pasteboard, [done = std::move(done)](auto items) {
        PasteboardSnapshot snapshot;
        if (items) {
            snapshot.reserve(items->size());
            for (const auto& item : *items) {
                auto& entry = snapshot.emplace_back();
                for (const auto& type : desktop::itemTypes(item)) {
                    if (auto data = desktop::itemDataForType(item, type)) {
                        entry[type] = std::move(data); // a type listed twice keeps the last
                    }
                }
            }
        }
        done(std::move(snapshot));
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
        for (const auto& [type, data] : entry) {
            desktop::itemSetData(item, data, type);
        }
        items.push_back(std::move(item));
    }
    desktop::writeObjects(pasteboard, items);
}
