/*
 * Checks two parts of input routing: which open streams receive their device's events, and how a
 * word naming the choice turns into a set of absent devices. The first is table driven: a row
 * lists streams and the flags expected for them, and one parameterized test runs the chooser on
 * the row and compares flag by flag. The second calls the word functions directly, and feeds the
 * output of one into the other to show that they agree.
 */
#include "devices/input/input_routing.h"

#include <gtest/gtest.h>
#include <vyx/input_protocol.h>

#include <string>
#include <vector>

static const int keyboard = vyx_input_keyboard, pointer = vyx_input_pointer, touch = vyx_input_touch;

// The streams some programs hold, and which of them get their device's events.
struct routing_row {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only characters that googletest accepts there.
    const char* name;
    std::vector<input_route_stream> streams;
    // One flag for each stream, in the same order. The comparison runs over this vector, so a flag
    // left out here leaves its stream unchecked.
    std::vector<bool> receives;
};

// Streams as {opener, device, reachable, absolute}.
static const routing_row routing_rows[] = {
    {"NoStreams", {}, {}},
    {"ATouchscreenAloneGetsTouches", {{10, touch, true, false}}, {true}},
    {"APointerAloneGetsThePointer", {{10, pointer, true, true}}, {true}},
    {"APointerReadAsAMouseAloneGetsThePointer", {{10, pointer, true, false}}, {true}},
    {"ThePointerWinsWhereOneProcessReadsItAsAbsolute",
     {{10, touch, true, false}, {10, pointer, true, true}},
     {false, true}},
    {"ThePointerWinsWhicheverWasOpenedFirst", {{10, pointer, true, true}, {10, touch, true, false}}, {true, false}},
    {"TheTouchscreenWinsOverAPointerReadAsAMouse",
     {{10, pointer, true, false}, {10, touch, true, false}},
     {false, true}},
    {"OneAbsoluteReaderOfThePointerIsEnough",
     {{10, pointer, true, false}, {10, pointer, true, true}, {10, touch, true, false}},
     {true, true, false}},
    {"TheKeyboardIsNeverTakenAway",
     {{10, keyboard, true, false}, {10, pointer, true, true}, {10, touch, true, false}},
     {true, true, false}},
    {"EachProcessChoosesForItself",
     {{10, pointer, true, true},
      {10, touch, true, false},
      {11, touch, true, false},
      {12, pointer, true, false},
      {13, pointer, true, false},
      {13, touch, true, false}},
     {true, false, true, true, false, true}},
    {"EveryTouchStreamOfAPointerHolderIsLeftOut",
     {{10, touch, true, false}, {10, touch, true, false}, {10, pointer, true, true}},
     {false, false, true}},
    {"APointerGrabbedByAnotherLeavesTheTouchscreen",
     {{10, pointer, false, true}, {10, touch, true, false}, {11, pointer, true, true}},
     {false, true, true}},
    {"ATouchscreenGrabbedByAnotherLeavesThePointer",
     {{10, pointer, true, false}, {10, touch, false, false}, {11, touch, true, false}},
     {true, false, true}},
    {"ARevokedOrGrabbedAwayTouchscreenGetsNothing", {{10, touch, false, false}}, {false}},
    {"AnUnknownDeviceGetsNothing", {{10, 7, true, false}, {10, -1, true, false}}, {false, false}},
};

class InputRouting : public testing::TestWithParam<routing_row> {};

// The rows expect openers to be judged apart, and an unreachable stream to get nothing and to have
// no say: opener 10 with an unreachable absolute pointer still gets its touchscreen.
TEST_P(InputRouting, ChoosesWhichStreamsGetTheWindowsPointer) {
    const routing_row& row = GetParam();
    std::vector<input_route_stream> streams = row.streams;
    bool receives[8];  // the most streams of a row
    for (bool& one : receives) {
        one = true;  // not left as it was: each is written
    }
    input_routing_choose(streams.data(), static_cast<int>(streams.size()), receives);
    for (size_t i = 0; i < row.receives.size(); i++) {
        EXPECT_EQ(receives[i], row.receives[i]) << "stream " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, InputRouting, testing::ValuesIn(routing_rows),
                         [](const testing::TestParamInfo<routing_row>& row) { return std::string(row.param.name); });

// The result is a mask with bit 1 << device set for an absent device, so "touch" yields the
// pointer's bit. Only the whole word counts: "touchy" yields 0, as "both" does.
TEST(InputRoutingChoice, NamesTheDevicesACommandLacks) {
    EXPECT_EQ(input_routing_absent_devices(nullptr), 0u);
    EXPECT_EQ(input_routing_absent_devices(""), 0u);
    EXPECT_EQ(input_routing_absent_devices("both"), 0u);
    EXPECT_EQ(input_routing_absent_devices("touch"), 1u << vyx_input_pointer);
    EXPECT_EQ(input_routing_absent_devices("mouse"), 1u << vyx_input_touch);
    EXPECT_EQ(input_routing_absent_devices("touchy"), 0u);
}

TEST(InputRoutingChoice, NamesEachChoiceAsTheVariableTakesIt) {
    EXPECT_STREQ(input_routing_choice_name(false, false), "both");
    EXPECT_STREQ(input_routing_choice_name(true, false), "touch");
    EXPECT_STREQ(input_routing_choice_name(false, true), "mouse");
    // The round trip: (true, false) gives "touch", and that word read back must lack the pointer.
    EXPECT_EQ(input_routing_absent_devices(input_routing_choice_name(true, false)), 1u << vyx_input_pointer);
}
