// The general pasteboard on macOS: NSPasteboard and its items.
#include "backend.h"

#include <utility>

namespace desktop {

using darwin::utf8;

struct PasteboardObject {
    explicit PasteboardObject(NSPasteboard* p) : pasteboard(p) {}
    NSPasteboard* pasteboard;
};

struct PasteboardItemObject {
    explicit PasteboardItemObject(NSPasteboardItem* i) : item(i) {}
    NSPasteboardItem* item;
};

namespace {

// nil when the bytes are not UTF-8; the core only passes strings it has made valid.
NSString* nsString(const std::string& string) {
    return [[NSString alloc] initWithBytes:string.data()
                                    length:string.size()
                                  encoding:NSUTF8StringEncoding];
}

NSData* nsData(const Bytes& bytes) {
    return [NSData dataWithBytes:bytes.data() length:bytes.size()];
}

} // namespace

Pasteboard generalPasteboard() {
    // The general pasteboard is a shared instance for the life of the process.
    static auto* general = new PasteboardObject([NSPasteboard generalPasteboard]);
    return general;
}

std::int64_t changeCount(Pasteboard pasteboard) {
    return pasteboard->pasteboard.changeCount;
}

namespace {

std::optional<std::vector<PasteboardItem>> currentItems(Pasteboard pasteboard) {
    // nil when the pasteboard cannot list its items. These items belong to the pasteboard's
    // current contents: they answer dataForType: until the contents change, and cannot be
    // written again, which is why a restore builds new items.
    NSArray<NSPasteboardItem*>* items = [pasteboard->pasteboard pasteboardItems];
    if (items == nil) {
        return std::nullopt;
    }
    std::vector<PasteboardItem> result;
    result.reserve(items.count);
    for (NSPasteboardItem* item in items) {
        result.push_back(std::make_shared<PasteboardItemObject>(item));
    }
    return result;
}

} // namespace

void readPasteboardItems(Pasteboard pasteboard, PasteboardItemsHandler done) {
    // The pasteboard server answers on the spot; the handler still runs on a later turn, as the
    // caller expects. The items are taken now, before anything else can change the contents.
    dispatchMain([done = std::move(done), items = currentItems(pasteboard)]() mutable {
        done(std::move(items));
    });
}

std::vector<std::string> itemTypes(const PasteboardItem& item) {
    std::vector<std::string> types;
    for (NSPasteboardType type in item->item.types) {
        types.push_back(utf8(type).value_or(std::string()));
    }
    return types;
}

SharedBytes itemDataForType(const PasteboardItem& item, const std::string& type) {
    NSString* name = nsString(type);
    if (name == nil) {
        return nullptr;
    }
    // May ask the owning application for data it only promised; nil when it delivers none.
    NSData* data = [item->item dataForType:name];
    if (data == nil) {
        return nullptr;
    }
    if (data.length == 0) {
        return std::make_shared<const Bytes>();
    }
    return std::make_shared<const Bytes>(static_cast<const char*>(data.bytes), data.length);
}

std::int64_t clearContents(Pasteboard pasteboard) {
    return [pasteboard->pasteboard clearContents];
}

PasteboardItem createPasteboardItem() {
    return std::make_shared<PasteboardItemObject>([[NSPasteboardItem alloc] init]);
}

bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type) {
    NSString* string = nsString(text);
    NSString* name = nsString(type);
    if (string == nil || name == nil) {
        return false;
    }
    return [item->item setString:string forType:name];
}

bool itemSetData(const PasteboardItem& item, const SharedBytes& data, const std::string& type) {
    NSString* name = nsString(type);
    if (name == nil) {
        return false;
    }
    return [item->item setData:nsData(data ? *data : Bytes()) forType:name];
}

bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items) {
    NSMutableArray<id<NSPasteboardWriting>>* objects =
        [NSMutableArray arrayWithCapacity:items.size()];
    for (const auto& item : items) {
        [objects addObject:item->item];
    }
    return [pasteboard->pasteboard writeObjects:objects];
}

void whenPasteboardRead(Pasteboard, std::int64_t, double, std::function<void()> work) {
    // NSPasteboard tells nobody when another program reads it, so there is nothing to wait for.
    dispatchMain(std::move(work));
}

bool observesPasteboardReads() {
    return false;
}

void handOverPasteboard(Pasteboard, std::function<void()> done) {
    // The pasteboard server keeps what was written with its data; nothing dies with the helper.
    dispatchMain(std::move(done));
}

std::optional<int> runBackendProcess() {
    return std::nullopt;
}

PasteboardAccess pasteboardAccessBehavior(Pasteboard pasteboard) {
    // The property exists from macOS 15.4 and in SDKs from 15.4 (which define __MAC_15_4); reading
    // it never shows the alert, only reading the contents does.
#ifdef __MAC_15_4
    if (@available(macOS 15.4, *)) {
        switch (pasteboard->pasteboard.accessBehavior) {
        case NSPasteboardAccessBehaviorAlwaysAllow:
            return PasteboardAccess::allowed;
        case NSPasteboardAccessBehaviorAlwaysDeny:
            return PasteboardAccess::denied;
        case NSPasteboardAccessBehaviorDefault: // the system asks until the user has decided
        case NSPasteboardAccessBehaviorAsk:
            return PasteboardAccess::asks;
        }
        return PasteboardAccess::asks; // a behaviour newer than this code: assume the system asks
    }
#endif
    (void)pasteboard;
    return PasteboardAccess::allowed;
}

const std::string& pasteboardTypeString() {
    static const std::string type = utf8(NSPasteboardTypeString).value_or(std::string());
    return type;
}

} // namespace desktop
