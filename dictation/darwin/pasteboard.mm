// The general pasteboard on macOS: NSPasteboard and its items.
#include "backend.h"

#include "../pasteboard_copy.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace desktop::darwin {
// A read of the helper's own text: the provider below was asked for it.
void noteProviderRead();
} // namespace desktop::darwin

// Supplies the helper's own text only when a reader asks for it, which is how the helper learns
// that the target application has fetched it: NSPasteboard tells nobody of plain reads. AppKit
// promises no thread for the request (the protocol's methods are not isolated to the main
// actor), so the text is handed over at once, where it is asked for, and the read is noted on
// the main queue, the only place the read waiters are touched.
@interface VeltaraTextProvider : NSObject <NSPasteboardItemDataProvider>
@property(nonatomic, copy) NSString* text;
// The other types of the item it serves, with their data: what a hand-over at exit writes again.
@property(nonatomic, strong) NSMutableDictionary<NSPasteboardType, NSData*>* otherTypes;
@property(nonatomic, copy) NSPasteboardType type;
@end

@implementation VeltaraTextProvider
- (void)pasteboard:(NSPasteboard*)pasteboard
                  item:(NSPasteboardItem*)item
    provideDataForType:(NSPasteboardType)type {
    (void)pasteboard;
    [item setString:self.text forType:type];
    desktop::dispatchMain([] { desktop::darwin::noteProviderRead(); });
}
- (void)pasteboardFinishedWithDataProvider:(NSPasteboard*)pasteboard {
    (void)pasteboard;
}
@end

namespace desktop {

using darwin::utf8;

struct PasteboardObject {
    explicit PasteboardObject(NSPasteboard* p) : pasteboard(p) {}
    NSPasteboard* pasteboard;
};

struct PasteboardItemObject {
    explicit PasteboardItemObject(NSPasteboardItem* i) : item(i) {}
    // An item of the helper's own, to be written; nil for a copy.
    NSPasteboardItem* item;
    // Set when the item's text comes from a provider (the helper's own text).
    VeltaraTextProvider* provider = nil;
    // Another application's item as readPasteboardItems copied it: its types and their bytes,
    // read off the main thread. The live item it came from is not kept, so nothing asks its
    // owner for data on the main thread.
    std::optional<pasteboard_copy::CopiedItem> copied;
};

namespace darwin {

namespace {

// The provider of the helper's text that the pasteboard holds now, kept alive until other
// contents replace it (the restore), and whether it has been asked; the change count it was
// written at.
VeltaraTextProvider* currentProvider = nil;
std::int64_t providerChangeCount = -1;
bool providerRead = false;

struct ReadWaiter {
    std::int64_t changeCount;
    std::shared_ptr<std::function<void(bool)>> work;
};
std::vector<ReadWaiter> readWaiters;

void runReadWaiters(bool read) {
    auto waiting = std::move(readWaiters);
    readWaiters.clear();
    for (auto& waiter : waiting) {
        if (waiter.changeCount == providerChangeCount && read) {
            dispatchMain([work = waiter.work] {
                if (*work) {
                    std::exchange(*work, nullptr)(true);
                }
            });
        } else {
            readWaiters.push_back(std::move(waiter));
        }
    }
}

} // namespace

void noteProviderRead() {
    providerRead = true;
    runReadWaiters(true);
}

} // namespace darwin

namespace {

// nil when the bytes are not UTF-8; the core only passes strings it has made valid.
NSString* nsString(const std::string& string) {
    return [[NSString alloc] initWithBytes:string.data()
                                    length:string.size()
                                  encoding:NSUTF8StringEncoding];
}

// A copy of the data's bytes (an empty NSData may have no byte pointer at all).
SharedBytes ownedBytes(NSData* data) {
    if (data.length == 0) {
        return std::make_shared<const Bytes>();
    }
    return std::make_shared<const Bytes>(static_cast<const char*>(data.bytes), data.length);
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

// The serial queue that copies other applications' items; made on first use, kept for the
// process's life.
desktop::Queue readingQueue() {
    static desktop::Queue queue = desktop::createSerialQueue("dictation.pasteboard");
    return queue;
}

} // namespace

void readPasteboardItems(Pasteboard pasteboard, PasteboardItemsHandler done) {
    // Listing the items and their types asks the pasteboard server alone. Their data may not:
    // a type the owner only promised (a large image, an office format, a file promise) is made
    // by the owner when dataForType: asks, which may take seconds or never end. So the data is
    // copied on a queue of the helper's own with the bounds of the X11 reader, and the main
    // thread (the tap, the protocol) stays free meanwhile; reading another owner's items needs
    // no main thread (only the helper's own provider is served on its run loop). The items are
    // taken now, before anything else can change the contents.
    NSArray<NSPasteboardItem*>* items = [pasteboard->pasteboard pasteboardItems];
    if (items == nil) {
        dispatchMain([done = std::move(done)] { done({std::nullopt, true}); });
        return;
    }
    std::vector<std::vector<std::string>> types;
    types.reserve(items.count);
    for (NSPasteboardItem* item in items) {
        auto& listed = types.emplace_back();
        for (NSPasteboardType type in item.types) {
            listed.push_back(utf8(type).value_or(std::string()));
        }
    }
    dispatchAsync(readingQueue(), [items, types = std::move(types), done = std::move(done)] {
        const pasteboard_copy::Fetch fetch = [items](std::size_t index,
                                                     const std::string& type) -> SharedBytes {
            SharedBytes bytes;
            darwin::guarded([&] {
                NSString* name = nsString(type);
                NSData* data = name != nil ? [items[index] dataForType:name] : nil;
                if (data != nil) {
                    bytes = ownedBytes(data);
                }
            });
            return bytes;
        };
        // A listed type that yields nothing (a promise its owner did not keep) leaves the copy
        // partial: restoring it would lose that type, so the snapshot counts it as not whole.
        auto copied = pasteboard_copy::copyItems(types, fetch);
        std::vector<PasteboardItem> result;
        result.reserve(copied.items.size());
        for (auto& item : copied.items) {
            auto object = std::make_shared<PasteboardItemObject>(nil);
            object->copied = std::move(item);
            result.push_back(std::move(object));
        }
        dispatchMain([done, result = std::move(result), whole = copied.whole]() mutable {
            done({std::move(result), whole});
        });
    });
}

std::vector<std::string> itemTypes(const PasteboardItem& item) {
    std::vector<std::string> types;
    if (item->copied) {
        for (const auto& entry : *item->copied) {
            types.push_back(entry.first);
        }
        return types;
    }
    for (NSPasteboardType type in item->item.types) {
        types.push_back(utf8(type).value_or(std::string()));
    }
    return types;
}

SharedBytes itemDataForType(const PasteboardItem& item, const std::string& type) {
    if (item->copied) {
        for (const auto& entry : *item->copied) {
            if (entry.first == type) {
                return entry.second;
            }
        }
        return nullptr;
    }
    // The helper's own item: its data is in this process.
    NSString* name = nsString(type);
    NSData* data = name != nil ? [item->item dataForType:name] : nil;
    return data != nil ? ownedBytes(data) : nullptr;
}

std::int64_t clearContents(Pasteboard pasteboard) {
    // Like clearContents, but what is written next stays on this Mac: dictated text (and the
    // user's contents put back, which were already wherever they were going) never reaches the
    // user's other devices through Universal Clipboard.
    return [pasteboard->pasteboard
        prepareForNewContentsWithOptions:NSPasteboardContentsCurrentHostOnly];
}

PasteboardItem createPasteboardItem() {
    return std::make_shared<PasteboardItemObject>([[NSPasteboardItem alloc] init]);
}

bool itemSetString(const PasteboardItem& item, const std::string& text, const std::string& type) {
    // Only the helper's own text is set as a string: it is provided on request, so that the
    // request tells when the target fetched it.
    NSString* string = nsString(text);
    NSString* name = nsString(type);
    if (string == nil || name == nil) {
        return false;
    }
    VeltaraTextProvider* provider = [[VeltaraTextProvider alloc] init];
    provider.text = string;
    provider.type = name;
    provider.otherTypes = [NSMutableDictionary dictionary];
    if (![item->item setDataProvider:provider forTypes:@[ name ]]) {
        return [item->item setString:string forType:name];
    }
    item->provider = provider;
    return true;
}

bool itemSetData(const PasteboardItem& item, const SharedBytes& data, const std::string& type) {
    NSString* name = nsString(type);
    if (name == nil) {
        return false;
    }
    NSData* bytes = nsData(data ? *data : Bytes());
    if (item->provider != nil) {
        item->provider.otherTypes[name] = bytes;
    }
    return [item->item setData:bytes forType:name];
}

bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items) {
    NSMutableArray<id<NSPasteboardWriting>>* objects =
        [NSMutableArray arrayWithCapacity:items.size()];
    VeltaraTextProvider* provider = nil;
    for (const auto& item : items) {
        [objects addObject:item->item];
        if (item->provider != nil) {
            provider = item->provider;
        }
    }
    const bool written = [pasteboard->pasteboard writeObjects:objects];
    // Whatever provider the pasteboard held before is no longer asked; waiters for it learn
    // that their contents are gone.
    darwin::currentProvider = written ? provider : nil;
    darwin::providerChangeCount =
        written && provider != nil ? pasteboard->pasteboard.changeCount : -1;
    darwin::providerRead = false;
    auto waiting = std::move(darwin::readWaiters);
    darwin::readWaiters.clear();
    for (auto& waiter : waiting) {
        dispatchMain([work = waiter.work] {
            if (*work) {
                std::exchange(*work, nullptr)(false);
            }
        });
    }
    return written;
}

void whenPasteboardRead(Pasteboard pasteboard, std::int64_t changeCount, double timeout,
                        std::function<void(bool)> work) {
    auto job = std::make_shared<std::function<void(bool)>>(std::move(work));
    const bool current = changeCount == darwin::providerChangeCount &&
                         changeCount == pasteboard->pasteboard.changeCount &&
                         darwin::currentProvider != nil;
    if (!current || darwin::providerRead) {
        const bool read = current && darwin::providerRead;
        dispatchMain([job, read] {
            if (*job) {
                std::exchange(*job, nullptr)(read);
            }
        });
        return;
    }
    darwin::readWaiters.push_back({changeCount, job});
    dispatchMainAfter(timeout, [job] {
        if (*job) {
            std::exchange(*job, nullptr)(false);
        }
    });
}

std::optional<double> secondsSincePasteRequest(Pasteboard, std::int64_t) {
    return std::nullopt; // the provider is asked once; later requests are not seen
}

bool observesPasteboardReads() {
    return true;
}

void handOverPasteboard(Pasteboard pasteboard, std::function<void()> done) {
    // The pasteboard server keeps what was written with its data, but a promise dies with the
    // helper: should the helper's own text still be on the pasteboard unfetched (the user's
    // contents could not be put back), it is written again as data, with its other types, so
    // that a paste after the helper has gone still finds it.
    VeltaraTextProvider* provider = darwin::currentProvider;
    if (provider != nil && !darwin::providerRead &&
        pasteboard->pasteboard.changeCount == darwin::providerChangeCount) {
        NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
        [item setString:provider.text forType:provider.type];
        for (NSPasteboardType type in provider.otherTypes) {
            [item setData:provider.otherTypes[type] forType:type];
        }
        [pasteboard->pasteboard
            prepareForNewContentsWithOptions:NSPasteboardContentsCurrentHostOnly];
        [pasteboard->pasteboard writeObjects:@[ item ]];
        darwin::currentProvider = nil;
    }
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
