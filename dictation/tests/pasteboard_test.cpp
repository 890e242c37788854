/*
 * Checks that taking a pasteboard snapshot and restoring it keeps items, types and raw bytes
 * intact, against the fake desktop's pasteboard. The fixture resets the fake before each test; a
 * test then fills the state, acts, and compares the contents, the change count or the recorded
 * calls. Snapshots hold their bytes behind pointers, so plain() and shared() convert them to and
 * from values, and comparisons look at bytes rather than at pointer identity.
 */
#include "fake_desktop.h"
#include "pasteboard.h"

#include <gtest/gtest.h>

namespace {

using fake::Item;

// A snapshot written out with plain bytes, and back, for comparing and building them.
using PlainSnapshot = std::vector<std::map<std::string, desktop::Bytes>>;
PlainSnapshot plain(const PasteboardSnapshot& snapshot) {
    PlainSnapshot out;
    for (const auto& entry : snapshot) {
        // Added even for an entry without types, so the number of items and their positions
        // survive the conversion.
        auto& map = out.emplace_back();
        for (const auto& [type, data] : entry) {
            // Needs a non-null pointer: a type without data has to be absent from the entry, not
            // present with null.
            map[type] = *data;
        }
    }
    return out;
}
PasteboardSnapshot shared(const PlainSnapshot& snapshot) {
    PasteboardSnapshot out;
    for (const auto& entry : snapshot) {
        auto& map = out.emplace_back();
        for (const auto& [type, data] : entry) {
            map[type] = std::make_shared<const desktop::Bytes>(data);
        }
    }
    return out;
}

class Pasteboard : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // The snapshot, once the main loop has delivered it; it never comes before.
    PasteboardSnapshot snapshot() {
        // Optional, to tell "not delivered yet" from "delivered, but empty".
        std::optional<PasteboardSnapshot> taken;
        // The callback writes to a local by reference, so the main loop has to run before this
        // method returns.
        snapshotPasteboard(general, [&](PasteboardSnapshot s) { taken = std::move(s); });
        EXPECT_FALSE(taken) << "delivered before the main loop ran";
        fake::runMain();
        EXPECT_TRUE(taken);
        return taken.value_or(PasteboardSnapshot{});
    }
    desktop::Pasteboard general = desktop::generalPasteboard();
};

// Bytes that are not text: a NUL inside, high bytes.
const desktop::Bytes rtf("{\\rtf1 a\0\xff}", 11);
const desktop::Bytes fileUrl = "file:///tmp/a%20b.txt";

TEST_F(Pasteboard, SnapshotCopiesEveryItemAndEveryTypeWithData) {
    fake::state().pasteboard = {
        Item{{{"public.utf8-plain-text", "a b"}, {"public.rtf", rtf}, {"com.x.promise", {}}}},
        Item{{{"public.file-url", fileUrl}}},
        Item{{{"com.x.lazy", {}}}}, // lists a type but delivers nothing
    };
    fake::state().changeCount = 7;
    // A copy, to show below that reading leaves the contents as they were.
    const auto before = fake::state().pasteboard;

    // The promised type without data is left out, while the third item, which has no data at all,
    // stays as an empty entry.
    EXPECT_EQ(plain(snapshot()), (PlainSnapshot{
                                     {{"public.utf8-plain-text", "a b"}, {"public.rtf", rtf}},
                                     {{"public.file-url", fileUrl}},
                                     {},
                                 }));
    EXPECT_EQ(fake::state().pasteboard, before);
    EXPECT_EQ(fake::state().changeCount, 7);
    EXPECT_EQ(fake::state().calls, std::vector<std::string>{"readPasteboardItems"});
}

TEST_F(Pasteboard, SnapshotOfAnEmptyOrUnlistablePasteboardIsEmpty) {
    EXPECT_TRUE(snapshot().empty());
    fake::state().pasteboard = {Item{{{"public.utf8-plain-text", "x"}}}};
    // The item is still there, so the empty result comes from the failed listing and not from
    // missing contents.
    fake::state().pasteboardCannotList = true;
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(Pasteboard, RestoreReplacesEverythingWithOneWriteInSnapshotOrder) {
    fake::state().pasteboard = {Item{{{"public.utf8-plain-text", "newer"}}}};
    restorePasteboard(general, shared({{{"public.rtf", rtf}, {"public.utf8-plain-text", "a"}},
                                       {},
                                       {{"public.file-url", fileUrl}}}));

    ASSERT_EQ(fake::state().pasteboard.size(), 3u);
    const auto& first = fake::state().pasteboard[0].entries;
    // The order of types inside an item is free; their set and bytes are not.
    EXPECT_EQ(std::map(first.begin(), first.end()),
              (std::map<std::string, std::optional<desktop::Bytes>>{
                  {"public.rtf", rtf}, {"public.utf8-plain-text", "a"}}));
    EXPECT_TRUE(fake::state().pasteboard[1].entries.empty());
    EXPECT_EQ(fake::state().pasteboard[2], (Item{{{"public.file-url", fileUrl}}}));
    // All three items, the empty one included, go out in a single write after the clear.
    EXPECT_EQ(fake::state().calls, (std::vector<std::string>{"clearContents", "writeObjects 3"}));
}

TEST_F(Pasteboard, RestoringAnEmptySnapshotOnlyClears) {
    fake::state().pasteboard = {Item{{{"public.utf8-plain-text", "newer"}}}};
    restorePasteboard(general, {});
    EXPECT_TRUE(fake::state().pasteboard.empty());
    // With nothing to restore, no writeObjects call follows the clear.
    EXPECT_EQ(fake::state().calls, std::vector<std::string>{"clearContents"});
}

} // namespace
