// Reading another owner's contents: every target the owner offers converted, each with a bounded
// wait, on a connection and a thread of their own. The conversions wait for the owner, and every
// round trip waits for the server, which under load takes milliseconds; none of that may hold up
// the keyboard events on the main connection. One read at a time, each on a fresh connection,
// so that nothing of a server that went away stays behind.
#include "backend.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <poll.h>
#include <utility>

// For the display's lock (Display's lock_fns and lock); its min and max macros are not wanted.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace desktop::x11 {

namespace {

using namespace std::chrono_literals;

// An honest but busy owner answers each request within this, and delivers all of its targets
// within the budget; a slower one counts as unable to hand its contents over, and the insertion
// leaves them alone rather than save part of them.
constexpr auto conversionWait = 2s;
constexpr auto readBudget = 8s;
// PRIMARY is read while the paste keystroke waits: there a slow owner's selection is given up,
// early enough to leave the target half of the time the core waits for its read (2 s).
constexpr auto primaryConversionWait = 500ms;
constexpr auto primaryReadBudget = 1s;

// An entry's "FORMAT TYPE" text, kept under formEntryPrefix + target.
std::string formText(int format, const std::string& type) {
    return std::to_string(format) + " " + type;
}

class OwnerReader {
public:
    explicit OwnerReader(std::string selection = "CLIPBOARD",
                         Clock::duration perConversion = conversionWait,
                         Clock::duration budget = readBudget)
        : display_(XOpenDisplay(nullptr)), selection_(std::move(selection)),
          perConversion_(perConversion), budget_(budget) {
        if (display_ != nullptr) {
            // One thread uses this display, as the main connection's is used: without Xlib's
            // lock, returning from the exit handler of a lost server leaves Xlib consistent
            // (see the main connection's opening).
            lockFunctions_ = display_->lock_fns;
            lockInfo_ = display_->lock;
            display_->lock_fns = nullptr;
            display_->lock = nullptr;
            XSetIOErrorExitHandler(
                display_, [](Display*, void* broken) { *static_cast<bool*>(broken) = true; },
                &broken_);
            window_ =
                XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
            XSelectInput(display_, window_, PropertyChangeMask);
        }
    }
    ~OwnerReader() {
        if (display_ != nullptr) {
            display_->lock_fns = lockFunctions_;
            display_->lock = lockInfo_;
            XCloseDisplay(display_);
        }
    }
    OwnerReader(const OwnerReader&) = delete;
    OwnerReader& operator=(const OwnerReader&) = delete;

    PasteboardContents read() {
        if (display_ == nullptr) {
            return {std::vector<PasteboardItem>(), true};
        }
        const auto budgetEnd = Clock::now() + budget_;
        Bytes targetsBytes;
        Atom type = None;
        int format = 0;
        std::vector<Atom> targets;
        switch (convert(atom("TARGETS"), targetsBytes, type, format, budgetEnd)) {
        case Conversion::timedOut:
            return {std::vector<PasteboardItem>(), broken_}; // a hung owner: nothing read whole
        case Conversion::refused:
            // An owner without TARGETS: try the text types.
            targets = {atom("UTF8_STRING"), XA_STRING};
            break;
        case Conversion::done:
            for (std::size_t i = 0; i + 4 <= targetsBytes.size(); i += 4) {
                std::uint32_t value = 0;
                std::memcpy(&value, targetsBytes.data() + i, 4);
                targets.push_back(value);
            }
            break;
        }
        auto item = std::make_shared<PasteboardItemObject>();
        bool timedOut = false;
        for (const Atom target : targets) {
            if (isMetaTarget(target)) {
                continue;
            }
            const std::string name = atomName(target);
            if (name.empty() ||
                std::any_of(item->entries.begin(), item->entries.end(),
                            [&](const Entry& entry) { return entry.type == name; })) {
                continue;
            }
            Bytes data;
            const auto result =
                timedOut ? Conversion::timedOut : convert(target, data, type, format, budgetEnd);
            timedOut = result == Conversion::timedOut;
            if (timedOut && !broken_) {
                return {std::vector<PasteboardItem>{item}, false};
            }
            if (result != Conversion::done) {
                item->entries.push_back({name, nullptr});
                continue;
            }
            item->entries.push_back({name, std::make_shared<const Bytes>(std::move(data))});
            if (type != target || format != 8) {
                item->entries.push_back(
                    {formEntryPrefix + name,
                     std::make_shared<const Bytes>(formText(format, atomName(type)))});
            }
            if (broken_) {
                return {std::vector<PasteboardItem>(), true};
            }
        }
        if (item->entries.empty() || broken_) {
            return {std::vector<PasteboardItem>(), true};
        }
        return {std::vector<PasteboardItem>{item}, true};
    }

private:
    enum class Conversion { done, refused, timedOut };

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    std::string atomName(Atom value) {
        std::string name;
        if (char* text = value != None ? XGetAtomName(display_, value) : nullptr) {
            name = text;
            XFree(text);
        }
        return name;
    }

    bool isMetaTarget(Atom target) {
        for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                 "INSERT_SELECTION", "INSERT_PROPERTY", "INCR", "TARGET_SIZES"}) {
            if (target == atom(name)) {
                return true;
            }
        }
        return target == None;
    }

    // Waits, at most until `deadline`, for an event that `match` accepts.
    bool waitFor(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                 XEvent& event) {
        auto predicate = [](Display*, XEvent* candidate, XPointer argument) -> Bool {
            return (*reinterpret_cast<const std::function<bool(const XEvent&)>*>(argument))(
                *candidate);
        };
        for (;;) {
            if (broken_) {
                return false;
            }
            if (XCheckIfEvent(display_, &event, predicate,
                              reinterpret_cast<XPointer>(
                                  const_cast<std::function<bool(const XEvent&)>*>(&match)))) {
                return true;
            }
            const auto now = Clock::now();
            if (broken_ || now >= deadline) {
                return false;
            }
            // Flushing may read what the server has sent meanwhile: look at the queue again
            // before sleeping on the socket, or the event waits out the whole poll.
            XFlush(display_);
            if (XEventsQueued(display_, QueuedAlready) > 0 &&
                XCheckIfEvent(display_, &event, predicate,
                              reinterpret_cast<XPointer>(
                                  const_cast<std::function<bool(const XEvent&)>*>(&match)))) {
                return true;
            }
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(remaining)) > 0) {
                XEventsQueued(display_, QueuedAfterReading);
            }
        }
    }

    // Reads and deletes the window's transfer property.
    bool takeProperty(Atom property, Atom& type, int& format, Bytes& bytes) {
        const WindowProperty value(display_, window_, property, LONG_MAX / 4, true);
        if (!value.read()) {
            return false;
        }
        type = value.type();
        format = value.format();
        bytes = value.bytes();
        return type != None;
    }

    Conversion convert(Atom target, Bytes& bytes, Atom& type, int& format,
                       Clock::time_point budgetEnd) {
        const Atom selection = atom(selection_.c_str());
        const Atom property = atom("VELTARA_SELECTION");
        XDeleteProperty(display_, window_, property);
        // Events of an earlier, abandoned conversion must not be taken for this one's.
        XEvent stale;
        while (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &stale)) {
        }
        XConvertSelection(display_, selection, target, property, window_, CurrentTime);
        auto deadline = [&] { return std::min(Clock::now() + perConversion_, budgetEnd); };
        XEvent event;
        if (!waitFor(
                [&](const XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                           e.xselection.selection == selection && e.xselection.target == target;
                },
                deadline(), event)) {
            return Conversion::timedOut;
        }
        if (event.xselection.property == None) {
            return Conversion::refused;
        }
        // Drop the notices of our own deletions so far; only new values matter below.
        while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &stale)) {
        }
        if (!takeProperty(property, type, format, bytes)) {
            return Conversion::refused;
        }
        if (type != atom("INCR")) {
            return Conversion::done;
        }
        Bytes whole;
        if (format == 32 && bytes.size() == 4) {
            // The owner's lower bound of the size: one allocation instead of many growing ones.
            std::uint32_t size = 0;
            std::memcpy(&size, bytes.data(), 4);
            whole.reserve(std::min<std::size_t>(size, std::size_t(256) << 20));
        }
        for (;;) {
            if (!waitFor(
                    [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == window_ &&
                               e.xproperty.atom == property &&
                               e.xproperty.state == PropertyNewValue;
                    },
                    deadline(), event)) {
                return Conversion::timedOut;
            }
            Bytes chunk;
            if (!takeProperty(property, type, format, chunk)) {
                return Conversion::refused;
            }
            if (chunk.empty()) {
                break;
            }
            whole += chunk;
        }
        bytes = std::move(whole);
        return Conversion::done;
    }

    Display* display_;
    _XLockPtrs* lockFunctions_ = nullptr;
    _XLockInfo* lockInfo_ = nullptr;
    std::string selection_;
    Clock::duration perConversion_;
    Clock::duration budget_;
    Window window_ = None;
    bool broken_ = false;
};

Queue readerQueue() {
    static Queue queue = createSerialQueue("dictation.clipboard-reader");
    return queue;
}

Queue primaryReaderQueue() {
    static Queue queue = createSerialQueue("dictation.primary-reader");
    return queue;
}

// A snapshot that waits for the CLIPBOARD's contents and, beside them, the user's PRIMARY.
struct PendingRead {
    PasteboardItemsHandler done;
    std::optional<PasteboardContents> clipboard;
    bool primaryPending = false;
    void finishIfComplete() {
        if (clipboard && !primaryPending && done) {
            std::exchange(done, nullptr)(std::move(*clipboard));
        }
    }
};

} // namespace

std::optional<std::vector<PasteboardItem>> takePrimaryPrefetch(Selections& pasteboard) {
    takeOwnerChanges(pasteboard);
    auto prefetch = std::exchange(pasteboard.primaryPrefetch, std::nullopt);
    if (!prefetch || prefetch->changes != pasteboard.primaryChanges) {
        return std::nullopt;
    }
    return std::move(prefetch->items);
}

void startRead(Selections& pasteboard, PasteboardItemsHandler done) {
    const auto& clipboard = pasteboard.clipboard;
    Display* display = x11::display();
    auto pending = std::make_shared<PendingRead>();
    pending->done = std::move(done);
    std::optional<std::vector<PasteboardItem>> local;
    if (display == nullptr) {
        local = clipboard.items;
    } else {
        const Window owner = XGetSelectionOwner(display, atom("CLIPBOARD"));
        if (connectionBroken() || owner == helperWindow()) {
            local = clipboard.items;
        } else if (owner == None) {
            local = std::vector<PasteboardItem>();
        }
    }
    // A terminal that pastes PRIMARY gets the text lent there; the user's selection must be saved
    // first, and reading it while the keystroke waits would hold up the main thread.
    pasteboard.primaryPrefetch.reset();
    if (display != nullptr && !connectionBroken() && frontmostPastesPrimary()) {
        takeOwnerChanges(pasteboard);
        const Window owner = XGetSelectionOwner(display, atom("PRIMARY"));
        if (owner != None && owner != helperWindow()) {
            pending->primaryPending = true;
            // The reader thread only carries the pasteboard back to the main thread.
            dispatchAsync(primaryReaderQueue(),
                          [pending, changes = pasteboard.primaryChanges, pasteboard = &pasteboard] {
                              auto contents = OwnerReader("PRIMARY").read();
                              dispatchMain([pending, changes, pasteboard,
                                            contents = std::move(contents)]() mutable {
                                  if (contents.whole && contents.items) {
                                      pasteboard->primaryPrefetch =
                                          PrimaryPrefetch{changes, std::move(*contents.items)};
                                  }
                                  pending->primaryPending = false;
                                  pending->finishIfComplete();
                              });
                          });
        }
    }
    if (local) {
        dispatchMain([pending, items = std::move(*local)]() mutable {
            pending->clipboard = PasteboardContents{std::move(items), true};
            pending->finishIfComplete();
        });
        return;
    }
    refreshServerTime(); // for the write that usually follows
    XFlush(display);
    dispatchAsync(readerQueue(), [pending] {
        auto contents = OwnerReader().read();
        dispatchMain([pending, contents = std::move(contents)]() mutable {
            pending->clipboard = std::move(contents);
            pending->finishIfComplete();
        });
    });
}

void readSelection(const char* selection, SelectionHandler done) {
    dispatchAsync(
        primaryReaderQueue(), [selection = std::string(selection), done = std::move(done)]() {
            auto contents = OwnerReader(selection, primaryConversionWait, primaryReadBudget).read();
            std::optional<std::vector<PasteboardItem>> items;
            if (contents.whole) {
                items = std::move(contents.items);
            }
            dispatchMain([done, items = std::move(items)]() mutable { done(std::move(items)); });
        });
}

} // namespace desktop::x11
