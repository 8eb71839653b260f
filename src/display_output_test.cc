// The display module's pure decisions: which video drivers a user named, where a
// window too large for its display goes, and which window events end vyx.
#include "display_output.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the driver table: the two arguments of video_driver_list_names and the answer it must
// give.
struct driver_case {
    const char* list;  // as SDL_VIDEODRIVER holds it; null when unset
    const char* driver;
    bool named;
};

class VideoDriverList : public testing::TestWithParam<driver_case> {};

TEST_P(VideoDriverList, NamesTheDriverOnlyAsAWholeEntry) {
    const driver_case& c = GetParam();
    EXPECT_EQ(video_driver_list_names(c.list, c.driver), c.named);
}

// The near misses pin down whole-entry matching: offscreen2 and offscree rule out a prefix test in
// either direction, and "dummy " with its trailing space shows that entries are compared
// untrimmed. The lists with a leading or trailing comma hold an empty entry, which must neither
// match nor hide its neighbour.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoDriverList,
    testing::Values(driver_case{nullptr, "offscreen", false}, driver_case{"", "offscreen", false},
                    driver_case{"offscreen", "offscreen", true}, driver_case{"OffScreen", "offscreen", true},
                    driver_case{"x11,offscreen", "offscreen", true}, driver_case{"offscreen,x11", "offscreen", true},
                    driver_case{"wayland,dummy,x11", "dummy", true}, driver_case{"x11", "offscreen", false},
                    driver_case{"x11,wayland", "dummy", false}, driver_case{"offscreen2", "offscreen", false},
                    driver_case{"offscree", "offscreen", false}, driver_case{"x11,", "offscreen", false},
                    driver_case{",dummy", "dummy", true}, driver_case{"dummy ", "dummy", false}));

// One row of the placement table. The borders stand in the order fit_window takes them (top, left,
// bottom, right), so swapping two would silently test another frame.
struct fit_case {
    const char* name;
    int image_width, image_height;
    window_placement usable;
    int top, left, bottom, right;
    bool fits;
    window_placement expected;  // x and y only checked when it does not fit
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// fit_case; without it a failing row would be printed as raw bytes.
void PrintTo(const fit_case& c, std::ostream* out) {
    *out << c.name;
}

class FitWindow : public testing::TestWithParam<fit_case> {};

TEST_P(FitWindow, KeepsAFittingSizeElseShrinksWithTheAspectAndCentres) {
    const fit_case& c = GetParam();
    // Starts as the opposite of the expected answer, so a fit_window that forgets to write fits
    // fails the row in both cases.
    bool fits = !c.fits;
    const window_placement got =
        fit_window(c.image_width, c.image_height, c.usable, c.top, c.left, c.bottom, c.right, &fits);
    EXPECT_EQ(fits, c.fits);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    // A window that fits has no promised position, so its x and y go unchecked; only a shrunken
    // one must be centred.
    if (!c.fits) {
        EXPECT_EQ(got.x, c.expected.x);
        EXPECT_EQ(got.y, c.expected.y);
        // The frame lies inside the usable area.
        EXPECT_GE(got.x - c.left, c.usable.x);
        EXPECT_GE(got.y - c.top, c.usable.y);
        EXPECT_LE(got.x + got.width + c.right, c.usable.x + c.usable.width);
        // Height plus both borders may fill the area exactly: in FrameTipsItOver the frame's lower
        // edge is 20 + 1059 + 1 = 1080.
        EXPECT_LE(got.y + got.height + c.bottom, c.usable.y + c.usable.height);
    }
}

// Borders come off the usable area first: 1920 - 1 - 1 = 1918 by 1080 - 20 - 1 = 1059, which
// ExactFitWithFrame just fills. Sizes round down, and centring happens within what the borders
// leave: WideOnFullHd gets y = 20 + (1059 - 449) / 2 = 325. OnAnOffsetDisplay adds the area's own
// origin, y = 40 + (984 - 960) / 2 = 52. ThinLineKeepsOnePixel would scale to a height of 0.0192,
// so it is held at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitWindow,
    testing::Values(
        fit_case{"SmallStaysAsIs", 800, 600, {0, 0, 1920, 1080}, 20, 1, 1, 1, true, {0, 0, 800, 600}},
        fit_case{"ExactFitWithFrame", 1918, 1059, {0, 0, 1920, 1080}, 20, 1, 1, 1, true, {0, 0, 1918, 1059}},
        fit_case{"FrameTipsItOver", 1920, 1080, {0, 0, 1920, 1080}, 20, 1, 1, 1, false, {19, 20, 1882, 1059}},
        // 3840x2160 into 1918x1059: height-limited, 1059 * 16 / 9 = 1882.67.
        fit_case{"UltraHdOnFullHd", 3840, 2160, {0, 0, 1920, 1080}, 20, 1, 1, 1, false, {19, 20, 1882, 1059}},
        // 2560x600 into 1918x1059: width-limited, 1918 * 600 / 2560 = 449.5.
        fit_case{"WideOnFullHd", 2560, 600, {0, 0, 1920, 1080}, 20, 1, 1, 1, false, {1, 325, 1918, 449}},
        fit_case{"TallWithoutFrame", 600, 3000, {0, 0, 1920, 1080}, 0, 0, 0, 0, false, {852, 0, 216, 1080}},
        // A second display to the right, with a panel at its top.
        fit_case{"OnAnOffsetDisplay", 4000, 3000, {1920, 40, 1280, 984}, 0, 0, 0, 0, false, {1920, 52, 1280, 960}},
        fit_case{"ThinLineKeepsOnePixel", 100000, 1, {0, 0, 1920, 1080}, 0, 0, 0, 0, false, {0, 539, 1920, 1}}),
    [](const testing::TestParamInfo<fit_case>& row) { return std::string(row.param.name); });

// A key press (or repeat) as SDL hands it over, with the modifiers held then.
SDL_Event key_down(SDL_Keycode key, Uint16 held, bool repeat = false) {
    SDL_Event event = {};
    // SDL_Event is a union: type says which member is valid, here key.
    event.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.sym = key;
    // The modifiers travel inside the event, so the rows need no real keyboard state.
    event.key.keysym.mod = held;
    return event;
}

// The name also becomes the suffix of the test's name, so it must be unique in the table and made
// of letters and digits.
struct request_case {
    const char* name;
    SDL_Event event;
    window_request request;
};

void PrintTo(const request_case& c, std::ostream* out) {
    *out << c.name;
}

class WindowEventRequest : public testing::TestWithParam<request_case> {};

TEST_P(WindowEventRequest, IsTheCloseTheChordOrEscapeOnly) {
    EXPECT_EQ(window_event_request(GetParam().event), GetParam().request);
}

// For events that are told apart by their type alone.
SDL_Event of_type(Uint32 type) {
    SDL_Event event = {};
    event.type = type;
    return event;
}

SDL_Event key_up(SDL_Keycode key, Uint16 held) {
    SDL_Event event = key_down(key, held);
    // Both type and state must change, or the event would contradict itself.
    event.type = SDL_KEYUP;
    event.key.state = SDL_RELEASED;
    return event;
}

// The left and right modifiers are separate bits, so the chord rows mix sides: comparing with
// KMOD_CTRL for equality would demand both Ctrl keys at once. ChordWithShiftToo shows that extra
// modifiers do no harm, and CtrlAltEscape that the chord's modifiers leave Escape an escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowEventRequest,
    testing::Values(
        request_case{"CloseRequest", of_type(SDL_QUIT), window_request_end},
        request_case{"Escape", key_down(SDLK_ESCAPE, KMOD_NONE), window_request_escape},
        request_case{"EscapeRepeated", key_down(SDLK_ESCAPE, KMOD_NONE, true), window_request_escape},
        request_case{"ShiftEscape", key_down(SDLK_ESCAPE, KMOD_LSHIFT), window_request_escape},
        request_case{"CtrlAltEscape", key_down(SDLK_ESCAPE, KMOD_LCTRL | KMOD_LALT), window_request_escape},
        request_case{"EscapeLetGo", key_up(SDLK_ESCAPE, KMOD_NONE), window_request_none},
        request_case{"LeftCtrlLeftAltEnd", key_down(SDLK_END, KMOD_LCTRL | KMOD_LALT), window_request_chord},
        request_case{"RightCtrlRightAltEnd", key_down(SDLK_END, KMOD_RCTRL | KMOD_RALT), window_request_chord},
        request_case{"LeftCtrlRightAltEnd", key_down(SDLK_END, KMOD_LCTRL | KMOD_RALT), window_request_chord},
        request_case{"ChordWithShiftToo", key_down(SDLK_END, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT),
                     window_request_chord},
        request_case{"ChordRepeated", key_down(SDLK_END, KMOD_RCTRL | KMOD_LALT, true), window_request_chord},
        request_case{"EndAlone", key_down(SDLK_END, KMOD_NONE), window_request_none},
        request_case{"CtrlEnd", key_down(SDLK_END, KMOD_LCTRL), window_request_none},
        request_case{"AltEnd", key_down(SDLK_END, KMOD_RALT), window_request_none},
        request_case{"CtrlAltEndLetGo", key_up(SDLK_END, KMOD_LCTRL | KMOD_LALT), window_request_none},
        request_case{"CtrlAltHome", key_down(SDLK_HOME, KMOD_LCTRL | KMOD_LALT), window_request_none},
        request_case{"A", key_down(SDLK_a, KMOD_NONE), window_request_none},
        request_case{"PointerMotion", of_type(SDL_MOUSEMOTION), window_request_none}),
    [](const testing::TestParamInfo<request_case>& row) { return std::string(row.param.name); });

// Escape and the chord are mirror images: whichever value keyboard_held has, exactly one of them
// ends vyx, so a keyboard way out remains.
TEST(WindowRequestEndsVyx, EscapeOnlyWithNoHolderTheChordOnlyWithOneTheCloseAlways) {
    EXPECT_FALSE(window_request_ends_vyx(window_request_none, false));
    EXPECT_FALSE(window_request_ends_vyx(window_request_none, true));
    EXPECT_TRUE(window_request_ends_vyx(window_request_escape, false));
    EXPECT_FALSE(window_request_ends_vyx(window_request_escape, true));
    EXPECT_FALSE(window_request_ends_vyx(window_request_chord, false));
    EXPECT_TRUE(window_request_ends_vyx(window_request_chord, true));
    EXPECT_TRUE(window_request_ends_vyx(window_request_end, false));
    EXPECT_TRUE(window_request_ends_vyx(window_request_end, true));
}

// Every event is handed on, in order, past a close request too: the caller decides on each.
TEST(DrainEvents, HandsOnEveryEventInOrderPastAQuit) {
    // The event queue needs only the events subsystem, so this runs without a video driver or
    // window.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    const std::vector<SDL_Event> events = {key_down(SDLK_ESCAPE, KMOD_NONE), of_type(SDL_QUIT),
                                           key_down(SDLK_END, KMOD_LCTRL | KMOD_LALT), key_up(SDLK_a, KMOD_NONE)};
    // Iterates by copy because SDL_PushEvent takes a pointer to a non-const event; a result of 1
    // means it was queued, 0 that a filter dropped it.
    for (SDL_Event event : events) {
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
    std::vector<window_request> seen;
    std::vector<Uint32> types;
    // on_event is a plain function pointer, so the lambda can capture nothing; both vectors reach
    // it through the void pointer.
    struct handed {
        std::vector<window_request>* requests;
        std::vector<Uint32>* types;
    } context = {&seen, &types};
    display_output_drain_events(
        [](const SDL_Event& event, void* into) {
            handed* h = static_cast<handed*>(into);
            h->requests->push_back(window_event_request(event));
            h->types->push_back(event.type);
        },
        &context);
    // The final none comes from the released key: events that ask nothing are handed on as well.
    EXPECT_EQ(seen, (std::vector<window_request>{window_request_escape, window_request_end, window_request_chord,
                                                 window_request_none}));
    EXPECT_EQ(types, (std::vector<Uint32>{SDL_KEYDOWN, SDL_QUIT, SDL_KEYDOWN, SDL_KEYUP}));
    SDL_Event left;
    // Nothing may remain queued once the drain returns.
    EXPECT_EQ(SDL_PollEvent(&left), 0);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

}  // namespace
