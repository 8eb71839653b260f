/*
 * Feeds pointer events and command bytes to the mousedev model in memory and compares the exact
 * bytes that reads return. Events collect in a mix; at SYN_REPORT the fixture passes the frame to
 * its single client and then clears it. Reading consumes what the client holds, so an expectation
 * covers only what happened since the previous drain, and several tests drain once just to discard
 * setup output.
 */
#include "devices/mouse/mousedev_model.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <vector>

namespace {

// A 1024 x 768 mode: positions 0 ... 1023 and 0 ... 767, one pixel one count.
const mousedev_screen screen = {1023, 767};
// The ranges equal the screen, so scaling changes nothing: 300 * 1023 / 1023 is 300. Only y is
// flipped, as 767 - y.
const mousedev_range across = {0, 1023}, down = {0, 767};
const int pointer = 1, touch = 2;

using bytes = std::vector<uint8_t>;

// Everything a client has to read, one read (as large as any) at a time.
std::vector<bytes> reads(mousedev_client* client) {
    std::vector<bytes> out;
    uint8_t buffer[64];
    // The buffer exceeds mousedev_read_most, so one read takes a whole answer or packet. Two are
    // never joined, since the client loads the next packet only in a read that starts with nothing
    // left over.
    while (size_t got = mousedev_client_read(client, buffer, sizeof buffer)) {
        out.emplace_back(buffer, buffer + got);
    }
    return out;
}

void write(mousedev_client* client, const bytes& command) {
    mousedev_client_write(client, command.data(), command.size());
}

struct MousedevModel : ::testing::Test {
    mousedev_mix mix;
    mousedev_client client;

    void SetUp() override {
        mousedev_mix_init(&mix);
        // Puts the client at (511, 383), the halves of 1023 and 767 rounded down; the expected
        // motions are counted from there.
        mousedev_client_init(&client, screen);
    }

    // One event of a pointer; its SYN_REPORT tells the client.
    void event(int source, uint16_t type, uint16_t code, int32_t value) {
        if (mousedev_event(&mix, source, type, code, value, across, down, screen)) {
            // The client must be told before the frame ends, because mousedev_frame_end zeroes the
            // motion and the absolute flag that the notification reads.
            mousedev_client_notify(&client, mix, source, screen);
            mousedev_frame_end(&mix, source);
        }
    }
    void frame(int source) {
        event(source, EV_SYN, SYN_REPORT, 0);
    }
    // Takes y growing downwards, as on the screen; the model turns it into 767 - y.
    void move(int source, int32_t x, int32_t y) {
        event(source, EV_ABS, ABS_X, x);
        event(source, EV_ABS, ABS_Y, y);
        frame(source);
    }
    void button(int source, uint16_t code, int32_t value) {
        event(source, EV_KEY, code, value);
        frame(source);
    }
    // The model subtracts wheel values, so -1 here comes out as +1 in a packet.
    void wheel(int32_t value) {
        event(pointer, EV_REL, REL_WHEEL, value);
        frame(pointer);
    }
};

struct Exchange {
    const char* what;
    std::vector<bytes> writes;  // each one write
    bytes answer;               // what reads then find
};

// In the broken sequence 0xf4 sends the progress back to the start; 0xf3 then matches the first
// step and 80 fails the second, so the id stays 0. The last row polls after the switch to the
// wheel protocol, so its answer is an ACK and four bytes.
TEST_F(MousedevModel, EveryCommandIsAnsweredAsMousedevAnswersIt) {
    const Exchange exchanges[] = {
        {"get id", {{0xf2}}, {0xfa, 0x00}},
        {"reset", {{0xff}}, {0xfa, 0xaa, 0x00}},
        {"status request", {{0xe9}}, {0xfa, 0x60, 0x03, 0xc8}},
        {"enable", {{0xf4}}, {0xfa}},
        {"disable", {{0xf5}}, {0xfa}},
        {"set defaults", {{0xf6}}, {0xfa}},
        {"set rate and its argument", {{0xf3, 100}}, {0xfa}},
        {"set resolution and its argument", {{0xe8, 0x03}}, {0xfa}},
        {"scaling 1:1", {{0xe6}}, {0xfa}},
        {"scaling 2:1", {{0xe7}}, {0xfa}},
        {"poll with nothing moved", {{0xeb}}, {0xfa, 0x08, 0x00, 0x00}},
        {"the wheel sequence in one write, then get id", {{0xf3, 200, 0xf3, 100, 0xf3, 80}, {0xf2}}, {0xfa, 0x03}},
        {"the wheel sequence a byte a write, then get id",
         {{0xf3}, {200}, {0xf3}, {100}, {0xf3}, {80}, {0xf2}},
         {0xfa, 0x03}},
        {"the five-button sequence, then get id", {{0xf3, 200, 0xf3, 200, 0xf3, 80}, {0xf2}}, {0xfa, 0x04}},
        {"a broken sequence, then get id", {{0xf3, 200, 0xf3, 100, 0xf4, 0xf3, 80}, {0xf2}}, {0xfa, 0x00}},
        {"the wheel sequence, a reset, then get id", {{0xf3, 200, 0xf3, 100, 0xf3, 80}, {0xff}, {0xf2}}, {0xfa, 0x00}},
        {"poll in the wheel protocol", {{0xf3, 200, 0xf3, 100, 0xf3, 80, 0xeb}}, {0xfa, 0x08, 0x00, 0x00, 0x00}},
    };
    for (const Exchange& exchange : exchanges) {
        // A new client for each row, or the protocol and the sequence progress of one row would
        // carry into the next.
        mousedev_client_init(&client, screen);
        for (const bytes& command : exchange.writes) {
            write(&client, command);
        }
        // Each write leaves only its last command's answer: the earlier ones were overwritten.
        EXPECT_EQ(reads(&client), std::vector<bytes>{exchange.answer}) << exchange.what;
    }
}

TEST_F(MousedevModel, AnAnswerIsReadAByteAtATime) {
    write(&client, {0xff});
    uint8_t byte = 0;
    bytes got;
    // The answer's size stays 3 while the count left falls 3, 2, 1, 0, and their difference is the
    // offset of the next byte. The read after that returns 0 and ends the loop.
    while (mousedev_client_read(&client, &byte, 1) == 1) {
        got.push_back(byte);
    }
    EXPECT_EQ(got, (bytes{0xfa, 0xaa, 0x00}));
    EXPECT_FALSE(mousedev_client_readable(client));
}

TEST_F(MousedevModel, NothingToReadUntilThePointerMoves) {
    EXPECT_FALSE(mousedev_client_readable(client));
    EXPECT_TRUE(reads(&client).empty());
    move(pointer, 511, 767 - 383);  // where the client starts: no motion
    EXPECT_FALSE(mousedev_client_readable(client));
}

// The release differs from the buttons of the unread press packet, so it opens a new packet
// instead of overwriting the press. Bit 0x08 is set in every packet's first byte; the left button
// adds 0x01.
TEST_F(MousedevModel, AClickIsOnePressPacketAndOneReleasePacket) {
    button(pointer, BTN_LEFT, 1);
    button(pointer, BTN_LEFT, 0);
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x09, 0x00, 0x00}, {0x08, 0x00, 0x00}}));
}

TEST_F(MousedevModel, RightAndMiddleHaveTheirBits) {
    button(pointer, BTN_RIGHT, 1);
    button(pointer, BTN_MIDDLE, 1);
    button(pointer, BTN_RIGHT, 0);
    button(pointer, BTN_MIDDLE, 0);
    EXPECT_EQ(reads(&client),
              (std::vector<bytes>{{0x0a, 0x00, 0x00}, {0x0e, 0x00, 0x00}, {0x0c, 0x00, 0x00}, {0x08, 0x00, 0x00}}));
}

TEST_F(MousedevModel, AnAbsoluteMoveIsMotionFromTheMiddleCutIntoPackets) {
    // From (511, 383) to (100, 50), which is 717 in PS/2's upward y: 411 left, 334 up.
    move(pointer, 100, 50);
    // Each packet takes at most 127 per axis: 411 goes as 127 + 127 + 127 + 30 and 334 as 127 +
    // 127 + 80. 0x10 in the first byte marks negative x, and 0x81 is -127.
    EXPECT_EQ(reads(&client),
              (std::vector<bytes>{{0x18, 0x81, 0x7f}, {0x18, 0x81, 0x7f}, {0x18, 0x81, 0x50}, {0x18, 0xe2, 0x00}}));
    move(pointer, 101, 52);  // then one right, two down
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x28, 0x01, 0xfe}}));
}

TEST_F(MousedevModel, TheClientsPositionStopsAtTheScreensEdges) {
    move(pointer, 0, 0);
    reads(&client);
    // Relative motion past the corner moves the client no further, so the way back is exact.
    event(pointer, EV_REL, REL_X, -50);
    frame(pointer);
    // The packet still carries the whole -50 (0xce), though the client's own x stays at 0. Without
    // that stop the next move would report 60 instead of 10.
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x18, 0xce, 0x00}}));
    move(pointer, 10, 0);
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x08, 0x0a, 0x00}}));
}

TEST_F(MousedevModel, AValueOutsideTheRangeIsTheRangesEdge) {
    // 512 is 4 * 127 + 4 and 384 is 3 * 127 + 3, hence five packets, the last with x alone.
    move(pointer, 5000, -20);
    // (1023, 767 up) from (511, 383): 512 right, 384 up.
    EXPECT_EQ(reads(&client),
              (std::vector<bytes>{
                  {0x08, 0x7f, 0x7f}, {0x08, 0x7f, 0x7f}, {0x08, 0x7f, 0x7f}, {0x08, 0x7f, 0x03}, {0x08, 0x04, 0x00}}));
}

TEST_F(MousedevModel, TheWheelShowsOnlyInTheWheelProtocols) {
    wheel(-1);  // one notch down
    // PS/2 has no wheel byte, so the motion is dropped, yet the notch still made the client
    // readable and yields an empty packet.
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x08, 0x00, 0x00}}));
    write(&client, {0xf3, 200, 0xf3, 100, 0xf3, 80});
    reads(&client);
    wheel(-1);
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x08, 0x00, 0x00, 0x01}}));
    wheel(1);
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x08, 0x00, 0x00, 0xff}}));
}

TEST_F(MousedevModel, TheFiveButtonProtocolLimitsTheWheelAndReportsSideButtons) {
    write(&client, {0xf3, 200, 0xf3, 200, 0xf3, 80});
    reads(&client);
    event(pointer, EV_REL, REL_WHEEL, -10);
    frame(pointer);
    // The wheel has four bits here and is limited to 7 a packet, so 10 goes as 7 and then 3.
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x08, 0x00, 0x00, 0x07}, {0x08, 0x00, 0x00, 0x03}}));
    button(pointer, BTN_SIDE, 1);
    // The side button is 0x08 in the mix and moves to 0x10 of the fourth byte; the first byte's
    // buttons stay clear.
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x08, 0x00, 0x00, 0x10}}));
}

TEST_F(MousedevModel, ASideButtonShowsAsMiddleInPs2) {
    button(pointer, BTN_SIDE, 1);
    // The side bit 0x08 shifted right by one is 0x04, the middle button's place.
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x0c, 0x00, 0x00}}));
}

TEST_F(MousedevModel, MotionUnreadMergesButEachButtonChangeKeepsItsPacket) {
    move(pointer, 521, 767 - 383);  // 10 right
    move(pointer, 531, 767 - 383);  // 10 more, merged
    button(pointer, BTN_LEFT, 1);   // a new packet
    move(pointer, 541, 767 - 383);  // merged into the press's
    button(pointer, BTN_LEFT, 0);
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x08, 0x14, 0x00}, {0x09, 0x0a, 0x00}, {0x08, 0x00, 0x00}}));
}

// The twenty changes outnumber the 16 slots. The first 16 fill them, and the other four overwrite
// the buttons of the last, which ends on a release.
TEST_F(MousedevModel, AFullQueueMergesButtonChangesIntoItsLastPacket) {
    for (int i = 0; i < 10; i++) {
        button(pointer, BTN_LEFT, 1);
        button(pointer, BTN_LEFT, 0);
    }
    const std::vector<bytes> got = reads(&client);
    ASSERT_EQ(got.size(), static_cast<size_t>(mousedev_queue_length));
    EXPECT_EQ(got.front(), (bytes{0x09, 0x00, 0x00}));
    EXPECT_EQ(got.back(), (bytes{0x08, 0x00, 0x00}));
}

// BTN_LEFT and BTN_TOUCH set the same bit, so the second press and the second release change
// nothing. The touch position equals the client's, so it adds no motion either.
TEST_F(MousedevModel, APointerAndATouchscreenAtOneSpotAreOneClick) {
    move(pointer, 300, 200);
    reads(&client);
    // vyx's pointer and touchscreen report one click at one spot; the mix holds one left button.
    event(pointer, EV_KEY, BTN_LEFT, 1);
    frame(pointer);
    event(touch, EV_KEY, BTN_TOUCH, 1);
    event(touch, EV_ABS, ABS_X, 300);
    event(touch, EV_ABS, ABS_Y, 200);
    frame(touch);
    event(pointer, EV_KEY, BTN_LEFT, 0);
    frame(pointer);
    event(touch, EV_KEY, BTN_TOUCH, 0);
    frame(touch);
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0x09, 0x00, 0x00}, {0x08, 0x00, 0x00}}));
}

TEST_F(MousedevModel, AnAnswerComesBeforeWaitingMotion) {
    move(pointer, 521, 767 - 383);
    write(&client, {0xf2});
    // The answer sits in its own buffer, which a read empties before it takes a packet from the
    // queue; the motion is delayed, not lost.
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0xfa, 0x00}, {0x08, 0x0a, 0x00}}));
}

TEST_F(MousedevModel, APollTakesTheWaitingMotion) {
    move(pointer, 521, 767 - 383);
    write(&client, {0xeb});
    // The poll moves the packet into its answer, so no separate motion packet follows.
    EXPECT_EQ(reads(&client), (std::vector<bytes>{{0xfa, 0x08, 0x0a, 0x00}}));
}

TEST_F(MousedevModel, KeysAndRepeatsAreNotTheMouses) {
    button(pointer, BTN_LEFT, 1);
    // Reading the press records left as the last buttons seen. The frames below still notify the
    // client, but with the same buttons and no motion it stays unreadable.
    reads(&client);
    button(pointer, BTN_LEFT, 2);
    button(pointer, KEY_A, 1);
    EXPECT_TRUE(reads(&client).empty());
}

}  // namespace
