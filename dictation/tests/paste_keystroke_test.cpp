#include "event_codes.h"
#include "fake_desktop.h"
#include "paste_keystroke.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t none = 0, command = 1, shift = 2;

// What a key types under a modifier state.
struct Key {
    std::uint16_t code;
    std::uint32_t modifiers;
    std::u16string typed;
};

fake::Layout layoutOf(std::initializer_list<Key> keys,
                      std::vector<std::pair<std::uint16_t, std::uint32_t>> deadKeys = {}) {
    fake::Layout layout;
    for (const auto& key : keys) {
        layout.keys[{key.code, key.modifiers}] = key.typed;
    }
    layout.deadKeys = std::move(deadKeys);
    return layout;
}

// US QWERTY around the V key; Command types the same letters.
fake::Layout qwerty() {
    return layoutOf({{7, none, u"x"},
                     {8, none, u"c"},
                     {9, none, u"v"},
                     {11, none, u"b"},
                     {7, command, u"x"},
                     {8, command, u"c"},
                     {9, command, u"v"},
                     {9, shift, u"V"}});
}

struct LayoutCase {
    const char* name;
    fake::Layout layout;
    std::uint16_t expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyCodeForV : public ::testing::TestWithParam<LayoutCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(KeyCodeForV, FindsTheKeyThatPastes) {
    fake::state().layout = GetParam().layout;
    EXPECT_EQ(keyCodeForV(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KeyCodeForV,
    ::testing::Values(
        LayoutCase{"qwerty", qwerty(), 9},
        // Dvorak: "v" on the period key, with and without Command.
        LayoutCase{
            "dvorak",
            layoutOf({{9, none, u"k"}, {47, none, u"v"}, {9, command, u"k"}, {47, command, u"v"}}),
            47},
        // "Dvorak – QWERTY ⌘": Dvorak when typing, QWERTY while Command is down, so the V key
        // of QWERTY pastes although the period key types "v".
        LayoutCase{
            "dvorak_qwerty_command",
            layoutOf({{9, none, u"k"}, {47, none, u"v"}, {9, command, u"v"}, {47, command, u"."}}),
            9},
        // The Command table wins even when it puts "v" on a higher key than the plain table.
        LayoutCase{
            "command_table_higher_key",
            layoutOf({{9, none, u"v"}, {60, none, u"q"}, {9, command, u"q"}, {60, command, u"v"}}),
            60},
        // A layout without a Command table: the plain scan decides.
        LayoutCase{"no_command_table", layoutOf({{31, none, u"v"}}), 31},
        // Cyrillic: no key types "v".
        LayoutCase{"cyrillic", layoutOf({{9, none, u"\u043C"}, {9, command, u"\u043C"}}), 9},
        LayoutCase{"empty_layout", fake::Layout{}, 9},
        // Only one lower-case "v" counts: not "V", not "v" among more units, not with Shift.
        LayoutCase{"only_a_single_lower_case_v",
                   layoutOf({{1, none, u"V"}, {2, none, u"vv"}, {3, shift, u"v"}, {4, none, u"v"}}),
                   4},
        LayoutCase{"lowest_of_several", layoutOf({{40, none, u"v"}, {20, none, u"v"}}), 20},
        // The key after a dead key must be read with a fresh dead-key state, or it would type
        // "´v" and be passed over.
        LayoutCase{"after_a_dead_key",
                   layoutOf({{11, none, u"v"}, {11, command, u"v"}}, {{10, none}, {10, command}}),
                   11},
        LayoutCase{"key_127_is_scanned", layoutOf({{127, none, u"v"}}), 127}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyCodeForVWithoutLayout, FallsBackToTheAnsiVKey) {
    struct Case {
        const char* name;
        bool hasLayout, hasData, dataEmpty;
    };
    for (const auto& c :
         {Case{"no input source", false, true, false}, Case{"no layout data", true, false, false},
          Case{"empty layout data", true, true, true}}) {
        fake::reset();
        if (c.hasLayout) {
            fake::state().layout = layoutOf({{31, none, u"v"}, {31, command, u"v"}});
        }
        fake::state().layoutHasData = c.hasData;
        fake::state().layoutDataEmpty = c.dataEmpty;
        EXPECT_EQ(keyCodeForV(), 9) << c.name;
        EXPECT_EQ(fake::state().translations, 0) << c.name;
    }
}

TEST(KeyCodeForVScans, StopsAtTheFirstMatchAndTriesEveryKeyOtherwise) {
    fake::reset();
    fake::state().layout = qwerty();
    keyCodeForV();
    EXPECT_EQ(fake::state().translations, 10); // keys 0 to 9 with Command

    fake::reset();
    fake::state().layout = fake::Layout{};
    keyCodeForV();
    EXPECT_EQ(fake::state().translations, 256); // both scans over 0 to 127
}

class PostCommandV : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::state().layout = qwerty();
    }
};

TEST_F(PostCommandV, PressesCommandAroundVWithExactlyCommandAndTheMark) {
    postCommandV();
    const auto& posted = fake::state().posted;
    ASSERT_EQ(posted.size(), 4u);
    const struct {
        std::int64_t keyCode;
        bool keyDown;
        std::uint64_t flags;
    } expected[] = {
        {codes::command, true, codes::maskCommand},
        {9, true, codes::maskCommand},
        {9, false, codes::maskCommand},
        {codes::command, false, 0},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posted[i].location, 0u);
        EXPECT_EQ(posted[i].keyCode, expected[i].keyCode);
        EXPECT_EQ(posted[i].keyDown, expected[i].keyDown);
        EXPECT_EQ(posted[i].flags, expected[i].flags);
        EXPECT_EQ(posted[i].sourceUserData, codes::helperEventMark);
        EXPECT_TRUE(posted[i].hadSource);
    }
    // Every event is made before the first goes out.
    EXPECT_EQ(
        fake::state().calls,
        (std::vector<std::string>{"eventSourceCreate 0", "copyCurrentKeyboardLayoutInputSource",
                                  "createKeyboardEvent 55 down", "createKeyboardEvent 9 down",
                                  "createKeyboardEvent 9 up", "createKeyboardEvent 55 up",
                                  "eventPost 0", "eventPost 0", "eventPost 0", "eventPost 0"}));
}

// No key of the helper's stays down, whichever event the system refuses to make.
TEST_F(PostCommandV, AKeyThatCouldNotBeReleasedIsNeverPressed) {
    const struct {
        std::pair<std::uint16_t, bool> refused;
        std::vector<std::pair<std::int64_t, bool>> posted;
    } cases[] = {
        {{codes::command, false}, {{9, true}, {9, false}}},
        {{codes::command, true}, {{9, true}, {9, false}}},
        {{9, false}, {}},
        {{9, true}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.refused));
        fake::reset();
        fake::state().layout = qwerty();
        fake::state().keyboardEventFailsFor = {c.refused};
        postCommandV();
        std::vector<std::pair<std::int64_t, bool>> posted;
        for (const auto& event : fake::state().posted) {
            posted.emplace_back(event.keyCode, event.keyDown);
            EXPECT_EQ(event.flags, codes::maskCommand);
        }
        EXPECT_EQ(posted, c.posted);
    }
}

TEST_F(PostCommandV, LooksTheLayoutUpAnewForEveryPaste) {
    postCommandV();
    fake::state().layout = layoutOf({{47, none, u"v"}, {47, command, u"v"}});
    postCommandV();
    ASSERT_EQ(fake::state().posted.size(), 8u);
    EXPECT_EQ(fake::state().posted[1].keyCode, 9);
    EXPECT_EQ(fake::state().posted[5].keyCode, 47);
    EXPECT_EQ(fake::state().posted[6].keyCode, 47);
}

TEST_F(PostCommandV, WithoutAnEventSourceTheEventsAreStillPosted) {
    fake::state().eventSourceFails = true;
    postCommandV();
    ASSERT_EQ(fake::state().posted.size(), 4u);
    EXPECT_FALSE(fake::state().posted[0].hadSource);
    EXPECT_EQ(fake::state().posted[1].flags, codes::maskCommand);
}

TEST_F(PostCommandV, EventsThatCannotBeCreatedAreSkipped) {
    fake::state().keyboardEventFails = true;
    postCommandV();
    EXPECT_TRUE(fake::state().posted.empty());
}

} // namespace
