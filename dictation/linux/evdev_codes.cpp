// The positional key table of the Linux backends.
#include "evdev_codes.h"

#include <array>
#include <utility>

namespace desktop::linux_backend {

namespace {

// {evdev, macOS}. One row per key, so the table reads both ways.
constexpr std::pair<unsigned, std::uint16_t> keyTable[] = {
    {1, 53}, // Escape
    {2, 18},    {3, 19},   {4, 20},   {5, 21},   {6, 23},   {7, 22},  {8, 26},
    {9, 28},    {10, 25},  {11, 29}, // 1..9, 0
    {12, 27},                        // minus
    {13, 24},                        // equal
    {14, 51},                        // backspace (Delete)
    {15, 48},                        // tab
    {16, 12},   {17, 13},  {18, 14},  {19, 15},  {20, 17},  {21, 16}, {22, 32},
    {23, 34},   {24, 31},  {25, 35}, // q w e r t y u i o p
    {26, 33},                        // [
    {27, 30},                        // ]
    {28, 36},                        // return
    {29, 59},                        // left control
    {30, 0},    {31, 1},   {32, 2},   {33, 3},   {34, 5},   {35, 4},  {36, 38},
    {37, 40},   {38, 37},  {39, 41},                                            // ;
    {40, 39},                                                                   // '
    {41, 50},                                                                   // ` (top left)
    {42, 56},                                                                   // left shift
    {43, 42},                                                                   // backslash
    {44, 6},    {45, 7},   {46, 8},   {47, 9},   {48, 11},  {49, 45}, {50, 46}, // z x c v b n m
    {51, 43},                                                                   // ,
    {52, 47},                                                                   // .
    {53, 44},                                                                   // /
    {54, 60},                                                                   // right shift
    {55, 67},                                                                   // keypad *
    {56, 58},                                                                   // left alt (Option)
    {57, 49},                                                                   // space
    {58, 57},                                                                   // caps lock
    {59, 122},  {60, 120}, {61, 99},  {62, 118}, {63, 96},  {64, 97}, {65, 98},
    {66, 100},  {67, 101}, {68, 109},           // F1..F10
    {69, 71},                                   // num lock (keypad clear)
    {70, 107},                                  // scroll lock (F14)
    {71, 89},   {72, 91},  {73, 92},            // keypad 7 8 9
    {74, 78},                                   // keypad -
    {75, 86},   {76, 87},  {77, 88},            // keypad 4 5 6
    {78, 69},                                   // keypad +
    {79, 83},   {80, 84},  {81, 85},  {82, 82}, // keypad 1 2 3 0
    {83, 65},                                   // keypad .
    {86, 10},                                   // the ISO key beside left shift
    {87, 103},                                  // F11
    {88, 111},                                  // F12
    {89, 94},                                   // JIS underscore (ro)
    {92, 104},                                  // henkan (kana)
    {94, 102},                                  // muhenkan (eisu)
    {95, 95},                                   // JIS keypad comma
    {96, 76},                                   // keypad enter
    {97, 62},                                   // right control
    {98, 75},                                   // keypad /
    {99, 105},                                  // print screen (F13)
    {100, 61},  // right alt (right Option), also when the layout makes it AltGr
    {102, 115}, // home
    {103, 126}, // up
    {104, 116}, // page up
    {105, 123}, // left
    {106, 124}, // right
    {107, 119}, // end
    {108, 125}, // down
    {109, 121}, // page down
    {110, 114}, // insert (Help)
    {111, 117}, // delete (forward delete)
    {113, 74},  // mute
    {114, 73},  // volume down
    {115, 72},  // volume up
    {117, 81},  // keypad =
    {119, 113}, // pause (F15)
    {124, 93},  // yen
    {125, 55},  // left Super (Command)
    {126, 54},  // right Super (right Command)
    {127, 110}, // menu (contextual menu)
    {186, 106}, {187, 64}, {188, 79}, {189, 80}, {190, 90}, // F16..F20
};

struct Maps {
    std::array<int, 256> evdevToMac{};
    std::array<int, 128> macToEvdev{};
    constexpr Maps() {
        evdevToMac.fill(-1);
        macToEvdev.fill(-1);
        for (const auto& [evdev, mac] : keyTable) {
            evdevToMac[evdev] = mac;
            macToEvdev[mac] = static_cast<int>(evdev);
        }
    }
};
constexpr Maps maps;

constexpr ModifierKey modifierKeys[] = {
    {56, 0x2, 0x20000},
    {60, 0x4, 0x20000}, // shift
    {59, 0x1, 0x40000},
    {62, 0x2000, 0x40000}, // control
    {58, 0x20, 0x80000},
    {61, 0x40, 0x80000}, // option (alt)
    {55, 0x8, 0x100000},
    {54, 0x10, 0x100000}, // command (super)
    {macCapsLock, 0, alphaShiftBit},
};

} // namespace

std::optional<std::uint16_t> macKeyForEvdev(unsigned evdevCode) {
    if (evdevCode >= maps.evdevToMac.size() || maps.evdevToMac[evdevCode] < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(maps.evdevToMac[evdevCode]);
}

std::optional<unsigned> evdevForMacKey(std::uint16_t macKey) {
    if (macKey >= maps.macToEvdev.size() || maps.macToEvdev[macKey] < 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(maps.macToEvdev[macKey]);
}

const ModifierKey* modifierForMacKey(std::uint16_t macKey) {
    for (const auto& key : modifierKeys) {
        if (key.macKey == macKey) {
            return &key;
        }
    }
    return nullptr;
}

} // namespace desktop::linux_backend
