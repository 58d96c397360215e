// The command's event stream, dry run and guards, against plovant03 simulate processes in real
// time: events read while the flash still runs, the dry run's table against what a flash then
// does, a device given under two names, a scanner whose compatible id is unknown.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "cli_process.h"
#include "models/mocf_builder.h"

namespace {

using clitest::Attach;
using clitest::Child;
using clitest::TempDir;

// The tests run the flash command against simulate children and read its output as JSON events,
// either from a Child that is still running or from RunCommand after the end. CliStream supplies
// the scanners and the firmware files. CliDryRun inherits it and puts every PlanCase row through
// one body: a dry run, then a real flash with otherwise equal arguments on the same scanner, so
// that the plan event can be held against the result event. The scanner's own output shows what
// reached the device.
constexpr int kStartMs = 10000;
constexpr int kFlashMs = 90000;

// Returns every event in the order printed, which the checks on the first, last and next-to-last
// event depend on. Lines that do not open with a brace are skipped; a broken event line throws and
// fails the test.
std::vector<nlohmann::json> Events(const std::string& out) {
    std::vector<nlohmann::json> events;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '{') events.push_back(nlohmann::json::parse(line));
    return events;
}

class CliStream : public testing::Test {
  protected:
    // extra holds bare JSON members, placed after the two delays; when it is empty the comma is
    // left out too, so the scenario stays valid JSON.
    std::string StartScanner(const std::string& name, const std::string& extra = "") {
        const std::string scenario = dir_ / (name + ".json");
        std::ofstream(scenario) << "{\"rebootDelayMs\": 200, \"storeDelayMs\": 100"
                                << (extra.empty() ? "" : ", ") << extra << "}";
        const std::string link = dir_ / ("tty" + name);
        scanners_.push_back(std::make_unique<Child>());
        EXPECT_TRUE(
            scanners_.back()->Start({"simulate", "--link", link, "--scenario", scenario}, Attach::Pipe));
        EXPECT_TRUE(scanners_.back()->WaitFor("Stop with Ctrl-C", kStartMs)) << scanners_.back()->Output();
        return link;
    }
    // Each child is told to stop and then waited for, before the fixture's members, and with them
    // the directory holding the links, are destroyed.
    void TearDown() override {
        for (auto& s : scanners_) {
            s->Signal(SIGTERM);
            s->Wait(kStartMs);
        }
    }
    // imageIds: a multi-image file, one inner image per id beside the outer part's ids.
    std::string Firmware(const std::string& name, std::vector<uint32_t> ids,
                         std::vector<uint32_t> imageIds = {}) {
        // The outer part counts as image 0 and the inner ones follow from 1. With ids {1} and
        // imageIds {5, 9}, a device with id 9 therefore takes image 2.
        if (!imageIds.empty()) {
            sim::MocfFile outer;
            outer.compatIds = ids;
            outer.AddFirmware(sim::kRecFirmware, "OUTER-1.0", sim::PatternBytes(8192, 11));
            std::vector<sim::Bytes> nested;
            for (size_t i = 0; i < imageIds.size(); ++i) {
                sim::MocfFile inner;
                inner.compatIds = {imageIds[i]};
                // Version text and pattern seed both change with i (INNER-0 with 20, INNER-1 with
                // 21), so no two images in the file are made alike.
                inner.AddFirmware(sim::kRecFirmware, "INNER-" + std::to_string(i),
                                  sim::PatternBytes(4096, static_cast<uint32_t>(20 + i)));
                nested.push_back(inner.Build());
            }
            const std::string path = dir_ / name;
            EXPECT_TRUE(sim::WriteBytesToFile(path, sim::BuildMultiImage(outer, nested)));
            return path;
        }
        sim::MocfFile file;
        file.compatIds = ids;
        file.AddFirmware(sim::kRecFirmware, "TEST-1.0", sim::PatternBytes(8192, 11));
        const std::string path = dir_ / name;
        EXPECT_TRUE(sim::WriteBytesToFile(path, file.Build()));
        return path;
    }
    TempDir dir_;
    std::vector<std::unique_ptr<Child>> scanners_;
};

// The stream is read while the flash runs: the phases come in order before the result, every
// line has the schema's fields, and the summary is the last line.
TEST_F(CliStream, EventsArriveWhileTheFlashRuns) {
    const std::string link = StartScanner("A", "\"lineBaud\": 115200");
    // A Child is used here because RunCommand returns the exit status, and so only after the
    // command has ended, too late to see the stream in progress.
    Child flash;
    ASSERT_TRUE(flash.Start(
        {"flash", "--interface", "usb-serial", "--yes", "--json", "--port", link, Firmware("fw.moc", {1})},
        Attach::Pipe));
    // A progress event is on the line while the command has not ended.
    ASSERT_TRUE(flash.WaitFor("\"event\":\"progress\"", kFlashMs)) << flash.Output();
    // The scenario's store and reboot delays, 100 and 200 ms, still lie ahead when the first
    // progress event is seen, so a summary at this point would mean the events had been held back.
    EXPECT_EQ(flash.Output().find("\"event\":\"summary\""), std::string::npos) << flash.Output();
    EXPECT_EQ(flash.Wait(kFlashMs), 0) << flash.Output();
    std::vector<nlohmann::json> events;
    for (const auto& e : Events(flash.Output())) {
        EXPECT_EQ(e.at("schema"), 1);
        EXPECT_EQ(e.at("time").get<std::string>().size(), 24u) << e;
        events.push_back(e);
    }
    // Fatal, because the lines below take the front, the back and the next-to-last element, which
    // a shorter list might not have.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().at("event"), "start");
    // A SHA-1 digest is 20 bytes, written as 40 hex digits.
    EXPECT_EQ(events.front().at("file").at("sha1").get<std::string>().size(), 40u);
    EXPECT_EQ(events.back().at("event"), "summary");
    EXPECT_EQ(events.back().at("exit"), 0);
    EXPECT_EQ(events.back().at("retry_command"), "");
    std::vector<std::string> phases;
    // Repeats in a row are folded, so sending, sending, storing counts as sending, storing. A
    // return to an earlier phase is still added and breaks the comparison.
    for (const auto& e : events)
        if (e.at("event") == "phase" && (phases.empty() || phases.back() != e.at("phase")))
            phases.push_back(e.at("phase"));
    const std::vector<std::string> expected = {"opening", "identifying", "checking", "sending",
                                               "storing", "rebooting",   "closing"};
    EXPECT_EQ(phases, expected);
    // The result must stand directly before the summary, with no event between the two.
    const auto& result = events[events.size() - 2];
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("flashed"), true);
    EXPECT_EQ(result.at("image"), 0);
    EXPECT_EQ(result.at("target"), "device");
}

// A link and the node it names are one device: refused before either is opened.
TEST_F(CliStream, ADeviceGivenTwiceIsRefusedBeforeAnythingIsOpened) {
    const std::string link = StartScanner("A");
    const std::string alias = dir_ / "alias";
    // The two paths differ as text, so comparing the arguments as strings would not find the
    // match; the paths have to be resolved.
    ASSERT_EQ(symlink(link.c_str(), alias.c_str()), 0);
    std::string out;
    EXPECT_EQ(clitest::RunCommand({"flash", "--interface", "usb-serial", "--yes", "--port", link, "--port",
                                   alias, Firmware("fw.moc", {1})},
                                  &out),
              64)
        << out;
    EXPECT_NE(out.find("are the same device"), std::string::npos) << out;
    // The check is for something absent, so the scanner gets time to print and its pipe is read
    // before the output is searched.
    usleep(300 * 1000);
    scanners_[0]->Pump(100);
    EXPECT_EQ(scanners_[0]->Output().find("port opened by"), std::string::npos) << scanners_[0]->Output();
}

// One row of the table: the scanner, the file and the outcome that the dry run and the flash must
// both show. target and image are compared only when fits is true, so rows that do not fit leave
// them empty or at their default.
struct PlanCase {
    const char* name;
    // Bare JSON members, passed to StartScanner as its extra.
    const char* scenario;
    std::vector<uint32_t> fileIds;
    bool fits;
    const char* target; // "" none
    std::vector<std::string> extra;
    // Left empty, it makes Firmware build a plain file from fileIds alone.
    std::vector<uint32_t> imageIds = {}; // a multi-image file: the ids of its inner images
    int32_t image = 0;                   // the image a fitting flash writes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PlanCase's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class CliDryRun : public CliStream, public testing::WithParamInterface<PlanCase> {};

// What the dry run says a flash would do is what the flash then does.
TEST_P(CliDryRun, AgreesWithTheFlashThatFollows) {
    const PlanCase& c = GetParam();
    const std::string link = StartScanner("A", c.scenario);
    const std::string fw = Firmware("fw.moc", c.fileIds, c.imageIds);
    // Shared by both runs. The file is appended to each list separately, so --dry-run is the only
    // difference between the two commands.
    std::vector<std::string> args = {"flash", "--interface", "usb-serial", "--yes", "--json", "--port", link};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    dry.push_back(fw);
    std::string out;
    const int dryStatus = clitest::RunCommand(dry, &out, kFlashMs);
    EXPECT_EQ(dryStatus == 0, c.fits) << out;
    nlohmann::json plan;
    // plan stays null if no such event is printed, and the fatal check below stops the test before
    // its fields are read.
    for (const auto& e : Events(out))
        if (e.at("event") == "plan") plan = e;
    ASSERT_FALSE(plan.is_null()) << out;
    EXPECT_EQ(plan.at("fits"), c.fits) << plan;
    EXPECT_EQ(scanners_[0]->Output().find("rx NEWAPP"), std::string::npos)
        << "nothing sent beyond identification";

    args.push_back(fw);
    // The same scanner is used again, so this also shows that the dry run left it able to take a
    // flash.
    const int status = clitest::RunCommand(args, &out, kFlashMs);
    nlohmann::json result;
    for (const auto& e : Events(out))
        if (e.at("event") == "result") result = e;
    ASSERT_FALSE(result.is_null()) << out;
    EXPECT_EQ(status == 0, c.fits) << out;
    EXPECT_EQ(result.at("flashed"), c.fits) << result;
    // For a refused file only the refusal itself is compared. Otherwise plan and result must agree
    // with each other and also with the row, so both being wrong in the same way is caught.
    if (c.fits) {
        EXPECT_EQ(result.at("image"), plan.at("image")) << out;
        EXPECT_EQ(result.at("target"), plan.at("target")) << out;
        EXPECT_EQ(result.at("target"), c.target) << out;
        EXPECT_EQ(result.at("image"), c.image) << out;
    }
}

// The base's own id 5 is not in {100}, but its linked scanner's is, hence the target "scanner".
// Device 7 matches neither the outer {1} nor the inner {5, 9}. The last two rows differ only in
// --force, which turns the refusal of an unknown id into a flash. The names become test names, so
// they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, CliDryRun,
    testing::Values(
        PlanCase{"Corded", "\"compatId\": 1", {1, 100}, true, "device", {}},
        PlanCase{"CordedIncompatible", "\"compatId\": 7", {1, 100}, false, "", {}},
        PlanCase{
            "BaseWhoseScannerTakesTheImage",
            "\"kind\": \"base\", \"compatId\": 5, \"relinkDelayMs\": 500, \"linked\": [{\"compatId\": 100}]",
            {100},
            true,
            "scanner",
            {}},
        PlanCase{
            "MultiImageFileWhoseSecondInnerImageFits", "\"compatId\": 9", {1}, true, "device", {}, {5, 9}, 2},
        PlanCase{"MultiImageFileWithNoImageForTheDevice", "\"compatId\": 7", {1}, false, "", {}, {5, 9}},
        PlanCase{"UncheckedIsRefused", "\"faults\": {\"noAckCompid\": true}", {1}, false, "", {}},
        PlanCase{
            "UncheckedWithForce", "\"faults\": {\"noAckCompid\": true}", {1}, true, "device", {"--force"}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

} // namespace
