// The device-state tables of led_SetState: which LED gets which mode for each of the twenty
// device states, per LED variant. One function walks them (led.cpp); the tests walk the same
// rows against the driver's request log.
#pragma once

#include <array>
#include <cstddef>

namespace fw::led {

inline constexpr int kHighPrioMode = 6; // set with led_SetzeLEDHighPrio, not led_SetzeLED

struct Step {
    int led;
    int mode; // 1-5: led_SetzeLED; kHighPrioMode: led_SetzeLEDHighPrio
};

// The LEDs one state sets, in the order they are set (at most three).
struct Row {
    std::size_t count;
    std::array<Step, 3> steps;
};

inline constexpr int kFirstState = 1;
inline constexpr int kLastState = 20;
using Table = std::array<Row, kLastState>; // index: state - 1

inline constexpr Row kAllHighPrio = { 3, { { { 1, kHighPrioMode }, { 2, kHighPrioMode }, { 3, kHighPrioMode } } } };

// Three-LED devices (feature bit 56 clear).
inline constexpr Table kSavelinTable = { {
    /*  1 */ { 3, { { { 1, 1 }, { 2, 1 }, { 3, 2 } } } },
    /*  2 */ { 3, { { { 1, 3 }, { 2, 3 }, { 3, 2 } } } },
    /*  3 */ { 3, { { { 1, 1 }, { 2, 1 }, { 3, 1 } } } },
    /*  4 */ { 3, { { { 1, 2 }, { 2, 1 }, { 3, 2 } } } },
    /*  5 */ { 3, { { { 1, 2 }, { 2, 2 }, { 3, 2 } } } },
    /*  6 */ { 0, {} },
    /*  7 */ { 2, { { { 1, 1 }, { 2, 2 } } } },
    /*  8 */ { 2, { { { 1, 3 }, { 2, 1 } } } },
    /*  9 */ { 2, { { { 1, 3 }, { 2, 1 } } } },
    /* 10 */ { 2, { { { 1, 2 }, { 2, 1 } } } },
    /* 11 */ { 2, { { { 1, 3 }, { 2, 1 } } } },
    /* 12 */ { 2, { { { 1, 2 }, { 2, 3 } } } },
    /* 13 */ { 2, { { { 1, 3 }, { 2, 1 } } } },
    /* 14 */ { 3, { { { 1, 2 }, { 2, 4 }, { 3, 2 } } } },
    /* 15 */ { 1, { { { 3, 1 } } } },
    /* 16 */ { 1, { { { 3, 2 } } } },
    /* 17 */ { 1, { { { 3, 3 } } } },
    /* 18 */ { 1, { { { 3, 1 } } } },
    /* 19 */ { 1, { { { 3, 2 } } } },
    /* 20 */ kAllHighPrio,
} };

// Two-LED devices (feature bit 56 set).
inline constexpr Table kTwoLedTable = { {
    /*  1 */ { 0, {} },
    /*  2 */ { 3, { { { 1, 1 }, { 2, 1 }, { 3, 2 } } } },
    /*  3 */ { 3, { { { 1, 2 }, { 2, 2 }, { 3, 1 } } } },
    /*  4 */ { 3, { { { 1, 2 }, { 2, 1 }, { 3, 2 } } } },
    /*  5 */ { 0, {} },
    /*  6 */ { 0, {} },
    /*  7 */ { 3, { { { 3, 2 }, { 1, 1 }, { 2, 2 } } } }, // LED 3 first
    /*  8 */ { 0, {} },
    /*  9 */ { 0, {} },
    /* 10 */ { 2, { { { 1, 2 }, { 2, 1 } } } },
    /* 11 */ { 0, {} },
    /* 12 */ { 3, { { { 1, 2 }, { 2, 1 }, { 3, 1 } } } },
    /* 13 */ { 0, {} },
    /* 14 */ { 3, { { { 1, 2 }, { 2, 4 }, { 3, 2 } } } },
    /* 15 */ { 0, {} },
    /* 16 */ { 0, {} },
    /* 17 */ { 2, { { { 1, 3 }, { 2, 3 } } } },
    /* 18 */ { 1, { { { 3, 1 } } } },
    /* 19 */ { 2, { { { 1, 2 }, { 2, 2 } } } },
    /* 20 */ kAllHighPrio,
} };

} // namespace fw::led
