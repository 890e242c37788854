// Desktop services of a Linux session without a display: the helper is never trusted, no
// application is frontmost, there is no keyboard layout and no keyboard to watch or type on.
// The pasteboard is one of the helper's own, so its rules still hold.
#include "../desktop.h"

#include <utility>

namespace desktop {

struct EventObject {
    std::uint64_t flags = 0;
    std::int64_t fields[64] = {};
};
struct MachPortObject {};
struct RunLoopSourceObject {};
struct InputSourceObject {};
struct EventSourceObject {};

MachPort eventTapCreate(std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, TapCallback,
                        void*) {
    return nullptr;
}
RunLoopSource machPortCreateRunLoopSource(const MachPort& port, std::int64_t) {
    return port ? std::make_shared<RunLoopSourceObject>() : nullptr;
}
void runLoopAddSource(const RunLoopSource&) {}
void runLoopRemoveSource(const RunLoopSource&) {}
void eventTapEnable(const MachPort&, bool) {}

std::int64_t eventGetIntegerValueField(EventRef event, std::uint32_t field) {
    return field < 64 ? event->fields[field] : 0;
}
void eventSetIntegerValueField(EventRef event, std::uint32_t field, std::int64_t value) {
    if (field < 64) {
        event->fields[field] = value;
    }
}
std::uint64_t eventGetFlags(EventRef event) {
    return event->flags;
}
void eventSetFlags(EventRef event, std::uint64_t flags) {
    event->flags = flags;
}

bool isProcessTrusted() {
    return false;
}

std::optional<RunningApplication> frontmostApplication() {
    return std::nullopt;
}

struct PasteboardItemObject {
    std::vector<std::pair<std::string, Bytes>> entries;
};
struct PasteboardObject {
    std::int64_t changeCount = 0;
    std::vector<PasteboardItem> items;
};

Pasteboard generalPasteboard() {
    static auto* pasteboard = new PasteboardObject;
    return pasteboard;
}
std::int64_t changeCount(Pasteboard pasteboard) {
    return pasteboard->changeCount;
}
std::optional<std::vector<PasteboardItem>> pasteboardItems(Pasteboard pasteboard) {
    return pasteboard->items;
}
std::vector<std::string> itemTypes(const PasteboardItem& item) {
    std::vector<std::string> types;
    for (const auto& entry : item->entries) {
        types.push_back(entry.first);
    }
    return types;
}
std::optional<Bytes> itemDataForType(const PasteboardItem& item, const std::string& type) {
    for (const auto& entry : item->entries) {
        if (entry.first == type) {
            return entry.second;
        }
    }
    return std::nullopt;
}
std::int64_t clearContents(Pasteboard pasteboard) {
    pasteboard->items.clear();
    return ++pasteboard->changeCount;
}
PasteboardItem createPasteboardItem() {
    return std::make_shared<PasteboardItemObject>();
}
bool itemSetData(const PasteboardItem& item, const Bytes& data, const std::string& type) {
    for (auto& entry : item->entries) {
        if (entry.first == type) {
            entry.second = data;
            return true;
        }
    }
    item->entries.emplace_back(type, data);
    return true;
}
bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type) {
    return itemSetData(item, text, type);
}
bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items) {
    pasteboard->items.insert(pasteboard->items.end(), items.begin(), items.end());
    return true;
}
void whenPasteboardRead(Pasteboard, std::int64_t, double, std::function<void()> work) {
    // Nobody else can read this pasteboard.
    dispatchMain(std::move(work));
}
const std::string& pasteboardTypeString() {
    static const std::string type = "public.utf8-plain-text";
    return type;
}

InputSource copyCurrentKeyboardLayoutInputSource() {
    return nullptr;
}
std::optional<KeyLayoutData> unicodeKeyLayoutData(const InputSource&) {
    return std::nullopt;
}
std::uint8_t keyboardType() {
    return 0;
}
std::int32_t keyTranslate(const KeyLayoutData&, std::uint16_t, std::uint16_t, std::uint32_t,
                          std::uint32_t, std::uint32_t, std::uint32_t&, std::size_t,
                          std::size_t& length, char16_t*) {
    length = 0;
    return -50; // paramErr: there is no layout to translate with
}

EventSource eventSourceCreate(std::int32_t) {
    return nullptr;
}
Event createKeyboardEvent(const EventSource&, std::uint16_t, bool) {
    return nullptr;
}
void eventPost(std::uint32_t, EventRef) {}

} // namespace desktop
