// Tools that flash one file at the same time hold its bytes once: a shared read hands out the
// copy another tool holds when the file's bytes are the same, and never when they differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "flash/firmware_file.h"
#include "models/mocf_builder.h"
#include "platform/platform.h"

namespace {

class FirmwareShare : public testing::Test {
  protected:
    void SetUp() override {
        path_ = testing::TempDir() + "firmware_share_" + std::to_string(getpid()) + ".moc";
        wide_ = std::wstring(path_.begin(), path_.end());
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void Write(uint32_t seed) { ASSERT_TRUE(sim::WriteBytesToFile(path_, sim::PatternBytes(4096, seed))); }

    std::string path_;
    std::wstring wide_;
};

TEST_F(FirmwareShare, TheSameBytesWhileHeldAreOneCopy) {
    Write(1);
    FirmwareFile a, b, own;
    ASSERT_EQ(ReadSharedFirmwareFile(plat::Current(), wide_.c_str(), &a), FirmwareRead::Ok);
    ASSERT_EQ(ReadSharedFirmwareFile(plat::Current(), wide_.c_str(), &b), FirmwareRead::Ok);
    EXPECT_EQ(a.bytes.get(), b.bytes.get());
    EXPECT_EQ(b.size, 4096u);
    ASSERT_EQ(ReadFirmwareFile(plat::Current(), wide_.c_str(), &own), FirmwareRead::Ok);
    EXPECT_NE(own.bytes.get(), a.bytes.get()) << "a private read is the caller's own";
}

TEST_F(FirmwareShare, ChangedBytesAreReadAfresh) {
    Write(1);
    FirmwareFile a, b;
    ASSERT_EQ(ReadSharedFirmwareFile(plat::Current(), wide_.c_str(), &a), FirmwareRead::Ok);
    Write(2); // same name, same size, other bytes
    ASSERT_EQ(ReadSharedFirmwareFile(plat::Current(), wide_.c_str(), &b), FirmwareRead::Ok);
    EXPECT_NE(a.bytes.get(), b.bytes.get());
    const sim::Bytes now = sim::PatternBytes(4096, 2);
    EXPECT_EQ(sim::Bytes(b.bytes.get(), b.bytes.get() + b.size), now);
    EXPECT_EQ(sim::Bytes(a.bytes.get(), a.bytes.get() + a.size), sim::PatternBytes(4096, 1))
        << "the holder's copy stays";
}

} // namespace
