// The in-memory channel itself: its device end, its clock and its cancel, with no platform.
#include <gtest/gtest.h>

#include <string>

#include "link/protocol.h"
#include "support/memory_channel.h"

namespace {

using testsupport::MemoryChannel;
using testsupport::ScriptedDevice;

std::string Text(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(MemoryChannel, RepliesComeAtTheirTimeAndTheIdleTimeGathersPieces) {
    ScriptedDevice device;
    MemoryChannel channel(device);
    device.Queue("late", 300);
    device.Queue("AB", 100); // queued after, due before
    device.Queue("CD", 150);
    uint8_t reply[16];
    // Without an idle time a read takes what is there when its first byte is.
    EXPECT_EQ(channel.ReadReply(reply, sizeof reply, 50), 0u);
    EXPECT_EQ(channel.NowMs(), 50u);
    ASSERT_EQ(channel.ReadReply(reply, sizeof reply, 500), 2u);
    EXPECT_EQ(Text(reply, 2), "AB");
    EXPECT_EQ(channel.NowMs(), 100u);
    // With one, a piece that follows within it belongs to the reply; one later does not.
    ASSERT_EQ(channel.ReadReply(reply, sizeof reply, 500, ReplyRead{100, nullptr}), 2u);
    EXPECT_EQ(Text(reply, 2), "CD");
    EXPECT_EQ(reply[2], 0);
    ASSERT_EQ(channel.ReadReply(reply, sizeof reply, 500, ReplyRead{100, nullptr}), 4u);
    EXPECT_EQ(Text(reply, 4), "late");
}

TEST(MemoryChannel, WritesCommandsAndTheHandshakeReachTheDevice) {
    ScriptedDevice device;
    MemoryChannel stream(device);
    EXPECT_TRUE(stream.SendCommand("P_INFO."));
    EXPECT_TRUE(stream.Handshake()); // nothing sent without a handshake in the policy
    ChannelPolicy serialLike = testsupport::kMemoryStreamPolicy;
    serialLike.handshakeBeforeRead = true;
    MemoryChannel asking(device, serialLike);
    EXPECT_TRUE(asking.Handshake());
    EXPECT_EQ(Text(device.Written().data(), device.Written().size()), std::string("\x16M\rP_INFO.\x06\x11"));
    EXPECT_EQ(stream.commands, (std::vector<std::string>{"P_INFO."}));

    device.refuseWritesStartingWith = protocol::kEot;
    const uint8_t eot = protocol::kEot;
    uint32_t sent = 99;
    EXPECT_FALSE(stream.Write(&eot, 1, &sent));
    EXPECT_EQ(sent, 0u);
    stream.open = false;
    EXPECT_FALSE(stream.SendCommand("RESET_."));
    EXPECT_EQ(device.Written().size(), 12u);
}

TEST(MemoryChannel, AnArmedCancelEndsWaitsWithinASliceAndALiftedOneLetsTheEndGoOut) {
    ScriptedDevice device;
    MemoryChannel channel(device);
    volatile int32_t cancel = 0;
    ChannelCancelScope scope(channel, &cancel);
    channel.Time().At(1000, [&] { cancel = 1; });
    uint8_t byte = 0;
    EXPECT_FALSE(channel.ReadByte(30000, &byte));
    EXPECT_GE(channel.NowMs(), 1000u);
    EXPECT_LE(channel.NowMs(), 1200u);
    EXPECT_FALSE(channel.SleepCancellable(5000));
    const uint8_t esc = protocol::kEsc;
    EXPECT_FALSE(channel.Write(&esc, 1));
    {
        ChannelCancelLift lift(channel);
        EXPECT_FALSE(channel.Cancelled());
        EXPECT_TRUE(channel.WriteEnding(&esc, 1, 30));
    }
    EXPECT_TRUE(channel.Cancelled());
    EXPECT_EQ(device.Written(), (std::vector<uint8_t>{protocol::kEsc}));
}

TEST(MemoryChannel, PurgeDropsWhatHasArrivedAndDrainsEndOnAQuietLine) {
    ScriptedDevice device;
    MemoryChannel channel(device);
    device.Queue("old", 0);
    device.Queue("new", 500);
    channel.PurgeInput();
    uint8_t byte = 0;
    ASSERT_TRUE(channel.ReadByte(1000, &byte));
    EXPECT_EQ(byte, 'n');
    EXPECT_EQ(channel.NowMs(), 500u);
    device.Queue("xyz", 600);
    device.Queue("q", 1000);
    EXPECT_EQ(channel.DrainQuiet(250, 10000), 5u); // "ew", "xyz"; "q" comes after 250 ms quiet
    EXPECT_EQ(channel.NowMs(), 850u);
    ASSERT_TRUE(channel.ReadByte(1000, &byte));
    EXPECT_EQ(byte, 'q');
}

} // namespace
