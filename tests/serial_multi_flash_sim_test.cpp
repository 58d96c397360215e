// Whole serial flashes of multi-image files: the device, the scanner linked to a base, both or
// neither choose the image; only that image is sent, the outer part rewritten to stand alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/serial_scenario.h"

namespace {

using serial_scenario::ProgressCall;
using serial_scenario::Scenario;

// The bytes that one trailing signature-like record adds to the outer part.
constexpr size_t kSignatureStep = 264;

struct MultiFile {
    sim::Bytes bytes;
    sim::MultiImageLayout layout;
    std::vector<sim::Bytes> nested;
    // How many signature-like records follow the outer container, 0 to 2 in these tests.
    // Expected() needs it to work out the container's length.
    int trailing = 0;

    // What the device must receive for image i of the table (0: the outer part).
    sim::Bytes Expected(size_t i) const {
        // Image 0 is the outer part, so nested images count from 1 in the table and from 0 in the
        // vector. A nested image is sent as it was built.
        if (i > 0) return nested.at(i - 1);
        sim::Bytes outer(bytes.begin(), bytes.begin() + static_cast<long>(layout.outerSize));
        // The length field counts neither the 8 header bytes nor the trailing records. With two of
        // them it is outerSize - 8 - 528, although the records are still sent.
        const uint32_t length = static_cast<uint32_t>(layout.outerSize - 8 - kSignatureStep * trailing);
        for (int b = 0; b < 4; ++b)
            outer[4 + b] = static_cast<uint8_t>(length >> (8 * b));
        // Must come after the new length is written, because the digest is taken over the
        // rewritten container. EXPECT is used since a GoogleTest ASSERT cannot stand in a function
        // that returns a value.
        EXPECT_TRUE(sim::ResealDigest(outer));
        return outer;
    }
};

MultiFile MakeMulti(std::vector<uint32_t> outerIds, std::vector<std::vector<uint32_t>> nestedIds,
                    int trailing = 2) {
    MultiFile m;
    m.trailing = trailing;
    sim::MocfFile outer;
    outer.compatIds = outerIds;
    outer.AddFirmware(sim::kRecFirmware, "OUTER 1.0", sim::PatternBytes(5000, 3));
    // The seed rises with each nested image and changes its name, size and content: 3800 bytes of
    // firmware for seed 20, 3840 for 21. Two images with the same ids therefore still differ, and
    // sending the wrong one shows.
    uint32_t seed = 20;
    for (const auto& ids : nestedIds) {
        sim::MocfFile inner;
        inner.compatIds = ids;
        inner.AddFirmware(sim::kRecFirmware, "NESTED " + std::to_string(seed),
                          sim::PatternBytes(3000 + seed * 40, seed));
        m.nested.push_back(inner.Build());
        ++seed;
    }
    m.bytes = sim::BuildMultiImage(outer, m.nested, trailing, &m.layout);
    return m;
}

sim::ScannerConfig Corded(uint32_t id) {
    sim::ScannerConfig c;
    c.compatId = id;
    return Scenario::QuickDevice(c);
}

// The first linked id belongs to target 0, the one the cases name when the scanner gets the image.
sim::ScannerConfig Base(uint32_t id, std::vector<uint32_t> linkedIds) {
    sim::ScannerConfig c;
    c.kind = sim::DeviceKind::CordlessBase;
    c.compatId = id;
    for (uint32_t l : linkedIds) {
        sim::LinkedScanner s;
        s.compatId = l;
        c.linked.push_back(s);
    }
    return Scenario::QuickDevice(c);
}

sim::ScannerConfig NoAck(sim::ScannerConfig c) {
    c.faults.noAckCompid = true;
    return Scenario::QuickDevice(c);
}

// image and target are separate answers: which part of the file was sent, and who kept it. A
// nested image can go to the device itself as well as to its linked scanner.
struct SelectCase {
    const char* name;
    sim::ScannerConfig config;
    std::vector<uint32_t> outerIds;
    std::vector<std::vector<uint32_t>> nestedIds;
    int trailing;
    int32_t result;
    int image;  // index into the image table of what the device must hold; -1: nothing
    int target; // -1 the device, 0 its linked scanner
    // Notices shown to the user. It is 0 when the linked scanner alone matches, and also when no
    // image can be chosen.
    size_t notices;
    std::vector<std::string> events;
};

void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << c.name;
}

const SelectCase kSelectCases[] = {
    {.name = "OuterPartWithTwoSignatures",
     .config = Corded(1),
     .outerIds = {1},
     .nestedIds = {{2}, {3}},
     .trailing = 2,
     .result = CUR_SUCCESS,
     .image = 0,
     .target = -1,
     .notices = 1,
     .events = {"Corded Device is Ready to Communicate"}},
    {.name = "OuterPartWithOneSignature",
     .config = Corded(1),
     .outerIds = {1},
     .nestedIds = {{2}},
     .trailing = 1,
     .result = CUR_SUCCESS,
     .image = 0,
     .target = -1,
     .notices = 1,
     .events = {}},
    {.name = "OuterPartWithoutSignature",
     .config = Corded(1),
     .outerIds = {1},
     .nestedIds = {{2}},
     .trailing = 0,
     .result = CUR_SUCCESS,
     .image = 0,
     .target = -1,
     .notices = 1,
     .events = {}},
    {.name = "NestedImageChosenByTheDevice",
     .config = Corded(3),
     .outerIds = {1},
     .nestedIds = {{2}, {3}, {3}},
     .trailing = 2,
     .result = CUR_SUCCESS,
     .image = 2,
     .target = -1,
     .notices = 1,
     .events = {}},
    {.name = "NestedImageChosenByTheLinkedScanner",
     .config = Base(1, {7}),
     .outerIds = {5},
     .nestedIds = {{6}, {7}},
     .trailing = 2,
     .result = CUR_SUCCESS,
     .image = 2,
     .target = 0,
     .notices = 0,
     .events = {"Set :*:BT_ACM1", "Wireless Scanner Back Online after RESET. Reboot Loop Done"}},
    {.name = "DeviceAndLinkedScannerBothMatch",
     .config = Base(1, {7}),
     .outerIds = {1},
     .nestedIds = {{7}},
     .trailing = 2,
     .result = CUR_SUCCESS,
     .image = 1,
     .target = 0,
     .notices = 1,
     .events = {"Received ACK from Base for GEN6 SCANNER Firmware"}},
    {.name = "NeitherMatches",
     .config = Base(1, {7}),
     .outerIds = {5},
     .nestedIds = {{6}},
     .trailing = 2,
     .result = CUR_NOT_SUPPORTED,
     .image = -1,
     .target = -1,
     .notices = 0,
     .events = {"Given Firmware File is Incompatible with Product"}},
    {.name = "DeviceDoesNotAcknowledgeTheQuery",
     .config = NoAck(Corded(1)),
     .outerIds = {1},
     .nestedIds = {{2}},
     .trailing = 2,
     .result = CUR_FAILURE,
     .image = -1,
     .target = -1,
     .notices = 0,
     .events = {"No ACK for COMPID querying command\n",
                "No image selected: the device did not acknowledge the compatibility query"}},
    {.name = "BaseWithoutScannerLastImageForTheScannerLine",
     .config = Base(1, {}),
     .outerIds = {1},
     .nestedIds = {{5}, {2}},
     .trailing = 2,
     .result = CUR_NO_DEVICE_FOUND,
     .image = -1,
     .target = -1,
     .notices = 1,
     .events = {"Upgrading ROZEZO Wireless Scanner which is not Linked to Base",
                "Returning CUR_NO_DEVICE_FOUND"}},
    {.name = "BaseWithoutScannerEarlierImageForTheScannerLine",
     .config = Base(1, {}),
     .outerIds = {1},
     .nestedIds = {{2}, {5}},
     .trailing = 2,
     .result = CUR_SUCCESS,
     .image = 0,
     .target = -1,
     .notices = 1,
     .events = {"Cordless Device Detected. But Scanner is not Linked to Base"}},
};

class SerialMultiFlashSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SerialMultiFlashSelection, SendsOnlyTheChosenImage) {
    const SelectCase& c = GetParam();
    Scenario s;
    s.config = c.config;
    s.options.kind = sim::SerialKind::Rs232;
    s.Start();
    const MultiFile file = MakeMulti(c.outerIds, c.nestedIds, c.trailing);

    EXPECT_EQ(s.Flash(file.bytes), c.result) << s.Log();

    // An expected text may stand in either place, as an event or only in the log.
    for (const auto& e : c.events)
        EXPECT_TRUE(s.EventLogged(e) || s.LogHas(e)) << e << "\n" << s.Log();
    EXPECT_EQ(s.world->Notices().size(), c.notices);
    if (c.image < 0) {
        EXPECT_TRUE(s.Stored().empty());
        // Stronger than an empty store: the transfer must not even have begun, so a refused device
        // is left undisturbed.
        EXPECT_EQ(s.Model().Sessions(), 0u);
        EXPECT_TRUE(s.progress.empty());
        EXPECT_FALSE(s.EventLogged("VELTRAN Transmission Successfull"));
    } else {
        // The size used for the progress check is also that of the chosen image, not of the whole
        // file.
        const sim::Bytes expected = file.Expected(static_cast<size_t>(c.image));
        ASSERT_EQ(s.Stored().size(), 1u) << s.Model().TraceText();
        EXPECT_EQ(s.Stored()[0].target, c.target);
        EXPECT_EQ(s.Stored()[0].bytes, expected);
        s.ExpectProgressFor(expected.size(), false);
        EXPECT_TRUE(s.EventLogged("VELTRAN Transmission Successfull"));
    }
    // Holds for the refusals too, because the ids are asked over the open port before an image is
    // chosen.
    s.ExpectOpenedAtFlashSettings();
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Images, SerialMultiFlashSelection, ::testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The outer part's own length leaves up to two signature-like records outside it, and its digest
// record holds the digest of that shorter container; the device gets the records all the same.
TEST(SerialMultiFlashOuterPart, LengthAndDigestAreRewritten) {
    for (int trailing : {0, 1, 2}) {
        SCOPED_TRACE(trailing);
        Scenario s;
        s.Start();
        const MultiFile file = MakeMulti({1}, {{2}}, trailing);
        ASSERT_EQ(s.Flash(file.bytes), CUR_SUCCESS) << s.Log();
        ASSERT_EQ(s.Stored().size(), 1u);
        const sim::Bytes& got = s.Stored()[0].bytes;
        ASSERT_EQ(got.size(), file.layout.outerSize);
        EXPECT_EQ(sim::GetLe32(got.data() + 4), file.layout.outerSize - 8 - kSignatureStep * trailing);
        // In the file the field describes the multi-image container. An outer part sent with that
        // value would claim more bytes than it has.
        EXPECT_NE(sim::GetLe32(got.data() + 4), sim::GetLe32(file.bytes.data() + 4));
        sim::Bytes resealed = got;
        // Sealing a copy again leaves it unchanged only if the digest was right already, so the
        // next line checks the digest without working it out here.
        ASSERT_TRUE(sim::ResealDigest(resealed));
        EXPECT_EQ(resealed, got); // the digest it carries is that of its rewritten container
        // Past the digest record (header 8, format record 12, digest record 28) nothing changed.
        constexpr long kAfterDigest = 48;
        // Only the length and the digest may differ, and both lie before this offset. The
        // comparison runs to the end of the outer part and so takes in the trailing records.
        EXPECT_TRUE(std::equal(got.begin() + kAfterDigest, got.end(), file.bytes.begin() + kAfterDigest));
    }
}

struct FailCase {
    const char* name;
    // A plain function pointer, so the setup lambdas capture nothing and get the scenario as an
    // argument. It runs on a started scenario, which is why a fault is set through the model's
    // config and not through s.config.
    void (*setup)(Scenario&); // after Start()
    int32_t result;
    std::string event;
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

const FailCase kFailCases[] = {
    {"CancelledDuringTheTransfer",
     [](Scenario& s) {
         // Counts reports of any kind; the second one arrives while the image is still being sent.
         s.onProgress = [&s](const ProgressCall&) {
             if (s.progress.size() == 2) s.Cancel();
         };
     },
     CUR_CANCELLED, "VELTRAN Transmission Error...TERMINATE_BY_US"},
    {"ReceiverNeverReady", [](Scenario& s) { s.Model().MutableConfig().faults.noReady = true; }, CUR_FAILURE,
     "VELTRAN Transmission Error"},
    {"UserCancelsTheNotice", [](Scenario& s) { s.world->QueueNoticeAnswer(plat::kIdCancel); },
     CUR_USER_CANCELLED, "User selected Cancel\n"},
};

class SerialMultiFlashFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(SerialMultiFlashFailures, EndWithTheHostLineSettingsBack) {
    const FailCase& c = GetParam();
    Scenario s;
    s.config = Corded(3);
    s.Start();
    c.setup(s);
    // The device's id 3 is only in the nested image, so each failure happens with a nested image
    // chosen and not the outer part.
    const MultiFile file = MakeMulti({1}, {{3}});

    EXPECT_EQ(s.Flash(file.bytes), c.result) << s.Log();

    EXPECT_TRUE(s.EventLogged(c.event) || s.LogHas(c.event)) << s.Log();
    EXPECT_TRUE(s.Stored().empty());
    if (c.result == CUR_CANCELLED) {
        ASSERT_EQ(s.progress.size(), 2u);
        // The second value of a report is the total, and it must be the size of the nested image
        // alone. A total for the whole file would keep the host's progress from reaching its end.
        EXPECT_EQ(s.progress[0].b, static_cast<int32_t>(file.nested[0].size()));
    }
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Failures, SerialMultiFlashFailures, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where each way out of a flash tells its message against the closing of the port: the closing
// sequence takes its time (the host's line settings settle), so the virtual clock shows which
// came first.
struct ToldCase {
    const char* name;
    bool multiImage;
    sim::ScannerConfig device;
    void (*setup)(Scenario&); // after Start(); may be null
    int32_t result;
    std::string event;
    bool afterTheClose;
};

void PrintTo(const ToldCase& c, std::ostream* os) {
    *os << c.name;
}

void CancelAtSecondReport(Scenario& s) {
    s.onProgress = [&s](const ProgressCall&) {
        if (s.progress.size() == 2) s.Cancel();
    };
}

void ReceiverNeverReady(Scenario& s) {
    s.Model().MutableConfig().faults.noReady = true;
}

const ToldCase kToldCases[] = {
    {"SingleImageTransferFails", false, Corded(3), ReceiverNeverReady, CUR_FAILURE,
     "VELTRAN Transmission Error", false},
    {"SingleImageTransferCancelled", false, Corded(3), CancelAtSecondReport, CUR_CANCELLED,
     "VELTRAN Transmission Error", false},
    {"MultiImageTransferFails", true, Corded(3), ReceiverNeverReady, CUR_FAILURE,
     "VELTRAN Transmission Error", true},
    {"MultiImageTransferCancelled", true, Corded(3), CancelAtSecondReport, CUR_CANCELLED,
     "VELTRAN Transmission Error...TERMINATE_BY_US", true},
    {"MultiImageNoneChosen", true, NoAck(Corded(3)), nullptr, CUR_FAILURE,
     "No image selected: the device did not acknowledge the compatibility query", false},
    {"SingleImageIncompatible", false, Corded(9), nullptr, CUR_NOT_SUPPORTED,
     "Given Firmware File is Incompatible with Product", true},
    {"MultiImageIncompatible", true, Corded(9), nullptr, CUR_NOT_SUPPORTED,
     "Given Firmware File is Incompatible with Product", true},
};

class SerialFlashExitsTold : public ::testing::TestWithParam<ToldCase> {};

TEST_P(SerialFlashExitsTold, BeforeOrAfterTheClose) {
    const ToldCase& c = GetParam();
    Scenario s;
    s.config = c.device;
    s.Start();
    if (c.setup) c.setup(s);
    sim::Bytes file;
    if (c.multiImage) {
        file = MakeMulti({1}, {{3}}).bytes;
    } else {
        sim::MocfFile single;
        single.compatIds = {3};
        single.AddFirmware(sim::kRecFirmware, "SINGLE 1.0", sim::PatternBytes(6000, 5));
        file = single.Build();
    }

    EXPECT_EQ(s.Flash(file), c.result) << s.Log();

    EXPECT_TRUE(s.Stored().empty());
    EXPECT_EQ(s.Opens(), 1u);
    const int64_t told = s.EventAt(c.event);
    const int64_t closed = s.LastCloseAt();
    ASSERT_GE(told, 0) << s.Log();
    ASSERT_GE(closed, 0);
    if (c.afterTheClose)
        EXPECT_GE(told, closed) << s.Log();
    else
        EXPECT_LT(told, closed) << s.Log();
    s.ExpectClosedAtHostSettings();
}

INSTANTIATE_TEST_SUITE_P(Exits, SerialFlashExitsTold, ::testing::ValuesIn(kToldCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
