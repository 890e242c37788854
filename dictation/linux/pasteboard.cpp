// The general pasteboard on Linux: the chosen backend's selection, with the items every backend
// shares (desktop_objects.h).
#include "../desktop.h"
#include "backend_operations.h"
#include "desktop_objects.h"
#include "paste.h"

namespace desktop {

using linux_backend::backend;

Pasteboard generalPasteboard() {
    return backend().generalPasteboard();
}

std::int64_t changeCount(Pasteboard pasteboard) {
    return backend().changeCount(pasteboard);
}

void readPasteboardItems(Pasteboard pasteboard, PasteboardItemsHandler done) {
    backend().readPasteboardItems(pasteboard, std::move(done));
}

std::vector<std::string> itemTypes(const PasteboardItem& item) {
    std::vector<std::string> types;
    for (const auto& entry : item->entries) {
        types.push_back(entry.type);
    }
    return types;
}

SharedBytes itemDataForType(const PasteboardItem& item, const std::string& type) {
    for (const auto& entry : item->entries) {
        if (entry.type == type) {
            return entry.data;
        }
    }
    return nullptr;
}

std::int64_t clearContents(Pasteboard pasteboard) {
    return backend().clearContents(pasteboard);
}

PasteboardItem createPasteboardItem() {
    return std::make_shared<PasteboardItemObject>();
}

bool itemSetData(const PasteboardItem& item, const SharedBytes& data, const std::string& type) {
    auto shared = data ? data : std::make_shared<const Bytes>();
    for (auto& entry : item->entries) {
        if (entry.type == type) {
            entry.data = std::move(shared);
            return true;
        }
    }
    item->entries.push_back({type, std::move(shared)});
    return true;
}

bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type) {
    return itemSetData(item, std::make_shared<const Bytes>(text), type);
}

bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items) {
    return backend().writeObjects(pasteboard, items);
}

void whenPasteboardRead(Pasteboard pasteboard, std::int64_t count, double timeout,
                        std::function<void(bool)> work) {
    // Never before the paste keystroke's keys are up: the target may finish its paste only then,
    // and a clipboard that changes before would give it the new contents.
    backend().whenTextRead(pasteboard, count, timeout, [work = std::move(work)](bool read) mutable {
        linux_backend::afterPasteKeysUp([work = std::move(work), read]() mutable { work(read); });
    });
}

std::optional<double> secondsSincePasteRequest(Pasteboard pasteboard, std::int64_t count) {
    return backend().secondsSincePasteRequest(pasteboard, count);
}

bool observesPasteboardReads() {
    return backend().observesPasteboardReads;
}

void handOverPasteboard(Pasteboard pasteboard, std::function<void()> done) {
    backend().handOverPasteboard(pasteboard, std::move(done));
}

std::optional<int> runBackendProcess() {
    return backend().runBackendProcess();
}

const std::string& pasteboardTypeString() {
    return *backend().pasteboardTypeString;
}

// Neither desktop has an access setting of its own: whoever reaches the display may read.
PasteboardAccess pasteboardAccessBehavior(Pasteboard) {
    return PasteboardAccess::allowed;
}

} // namespace desktop
