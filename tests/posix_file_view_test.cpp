// Read-only views of whole files: the posix backend maps them, a platform without a mapping of
// its own reads them into a buffer; both give the same bytes and the same refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "models/mocf_builder.h"
#include "platform/platform.h"
#include "support/forwarding_platform.h"
#include "support/temp_name.h"

namespace {

namespace fs = std::filesystem;

// Says what is placed at the path before the call. Regular and Empty share one setup branch, so an
// empty file is simply a written file of zero bytes.
enum class Kind { Regular, Empty, Missing, Directory, Fifo };

struct ViewCase {
    const char* name;
    Kind kind;
    size_t bytes;
    // The limit is inclusive: 4096 bytes under a limit of 4096 are given, 4097 are refused with
    // CannotRead.
    uint64_t maxBytes;
    plat::FileViewResult result;
    bool readingToo; // the buffer-reading default gives the same (it opens through fopen)
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.name;
}

class FileView : public testing::TestWithParam<ViewCase> {
  protected:
    void SetUp() override {
        m_dir = fs::path(testsupport::UniqueTempPath("view_" + std::string(GetParam().name)));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_P(FileView, GivesTheFileOrRefusesIt) {
    const ViewCase& c = GetParam();
    const fs::path path = m_dir / "fw.moc";
    const sim::Bytes bytes = sim::PatternBytes(c.bytes, 5);
    switch (c.kind) {
    case Kind::Regular:
    case Kind::Empty:
        ASSERT_TRUE(sim::WriteBytesToFile(path.string(), bytes));
        break;
    case Kind::Missing:
        break;
    case Kind::Directory:
        fs::create_directories(path);
        break;
    case Kind::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
    testsupport::ForwardingPlatform reading;
    std::vector<plat::Platform*> platforms = {&plat::Native()};
    // The directory and FIFO cases stay with the native backend: fopen for reading can succeed on
    // a directory and blocks on a FIFO that has no writer.
    if (c.readingToo) platforms.push_back(&reading);
    for (plat::Platform* platform : platforms) {
        SCOPED_TRACE(platform == &reading ? "read into a buffer" : "mapped");
        std::unique_ptr<plat::FileView> view;
        // A FIFO without a writer must not hold the call.
        EXPECT_EQ(platform->ViewFile(path.wstring().c_str(), c.maxBytes, &view), c.result);
        if (c.result != plat::FileViewResult::Ok) {
            EXPECT_EQ(view, nullptr);
            continue;
        }
        ASSERT_NE(view, nullptr);
        // Holds for the empty file too. mmap refuses a length of zero, so a mapping backend needs
        // another source for this pointer.
        ASSERT_NE(view->Data(), nullptr);
        ASSERT_EQ(view->Size(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), view->Data()));
    }
}

const ViewCase kViewCases[] = {
    {.name = "Regular",
     .kind = Kind::Regular,
     .bytes = 70001,
     .maxBytes = 1u << 20,
     .result = plat::FileViewResult::Ok,
     .readingToo = true},
    {.name = "ExactlyTheLimit",
     .kind = Kind::Regular,
     .bytes = 4096,
     .maxBytes = 4096,
     .result = plat::FileViewResult::Ok,
     .readingToo = true},
    {.name = "OverTheLimit",
     .kind = Kind::Regular,
     .bytes = 4097,
     .maxBytes = 4096,
     .result = plat::FileViewResult::CannotRead,
     .readingToo = true},
    {.name = "Empty",
     .kind = Kind::Empty,
     .bytes = 0,
     .maxBytes = 4096,
     .result = plat::FileViewResult::Ok,
     .readingToo = true},
    {.name = "Missing",
     .kind = Kind::Missing,
     .bytes = 0,
     .maxBytes = 4096,
     .result = plat::FileViewResult::CannotOpen,
     .readingToo = true},
    {.name = "Directory",
     .kind = Kind::Directory,
     .bytes = 0,
     .maxBytes = 4096,
     .result = plat::FileViewResult::CannotOpen,
     .readingToo = false},
    {.name = "FifoWithoutAWriter",
     .kind = Kind::Fifo,
     .bytes = 0,
     .maxBytes = 4096,
     .result = plat::FileViewResult::CannotOpen,
     .readingToo = false},
};

INSTANTIATE_TEST_SUITE_P(Table, FileView, testing::ValuesIn(kViewCases),
                         [](const testing::TestParamInfo<ViewCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
