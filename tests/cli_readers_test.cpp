// The command's own readers of outside input: scenario files (strict JSON) and HID report
// descriptors, each bounded by what it is given, and the library's log read back for the phase
// of a flash. (Firmware files are read by the library's parsers: mocf_listing_test.)
#include <gtest/gtest.h>

#include "list_hid.h"
#include "phases.h"
#include "scenario.h"

namespace {

TEST(CliScenario, ReadsEveryPartOfADevice) {
    const std::string text = R"({
      "kind": "base", "flashType": 5, "productName": "BASE-7", "compatId": 3,
      "linked": [{"compatId": 2, "productName": "RF-1", "flashType": 5}, {"compatId": 9}],
      "rebootDelayMs": 250, "storeDelayMs": 40, "relinkDelayMs": 900, "replyDelayMs": 5, "lineBaud": 115200,
      "faults": {"nakBlocks": [2, 4], "nakTimes": 2, "storage": "silent", "noAckCompid": true,
                 "silentCommands": ["RPTSCN."], "newNameAfterReboot": true}
    })";
    cli::Scenario s;
    std::string error;
    ASSERT_TRUE(cli::ParseScenario(text, "s.json", &s, &error)) << error;
    const sim::ScannerConfig& c = s.config;
    EXPECT_EQ(c.kind, sim::DeviceKind::CordlessBase);
    EXPECT_EQ(c.flashType, 5);
    EXPECT_EQ(c.productName, "BASE-7");
    EXPECT_EQ(c.compatId, 3u);
    // Stops here on a wrong size, because the lines below index both elements.
    ASSERT_EQ(c.linked.size(), 2u);
    EXPECT_EQ(c.linked[0].productName, "RF-1");
    EXPECT_EQ(c.linked[0].flashType, 5);
    EXPECT_EQ(c.linked[1].compatId, 9u);
    // The second entry gives only its compatId, so the name must stay what a fresh LinkedScanner
    // has. Comparing with the default itself keeps the test right when that default changes.
    EXPECT_EQ(c.linked[1].productName, sim::LinkedScanner{}.productName);
    EXPECT_EQ(c.rebootDelayMs, 250u);
    EXPECT_EQ(c.storeDelayMs, 40u);
    EXPECT_EQ(c.relinkDelayMs, 900u);
    EXPECT_EQ(c.replyDelayMs, 5u);
    EXPECT_EQ(s.lineBaud, 115200u);
    EXPECT_EQ(c.faults.nakBlocks, (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(c.faults.nakTimes, 2u);
    EXPECT_EQ(c.faults.storage, sim::StorageReply::Silent);
    EXPECT_TRUE(c.faults.noAckCompid);
    EXPECT_TRUE(c.faults.newNameAfterReboot);
    EXPECT_EQ(c.faults.silentCommands, (std::vector<std::string>{"RPTSCN."}));
}

TEST(CliScenario, AnEmptyObjectIsTheDefaultScanner) {
    cli::Scenario s;
    std::string error;
    ASSERT_TRUE(cli::ParseScenario("{}", "s.json", &s, &error)) << error;
    EXPECT_EQ(s.config.productName, sim::ScannerConfig{}.productName);
    EXPECT_EQ(s.config.rebootDelayMs, sim::ScannerConfig{}.rebootDelayMs);
    EXPECT_EQ(s.lineBaud, 0u);
}

// One refused text. name becomes the end of the test's name, so it must be unique in the table and
// hold only letters, digits and underscores; says is a part of the expected message, not the whole
// of it.
struct BadScenario {
    const char* name;
    std::string text;
    const char* says;
};

// gtest finds this through the argument's namespace and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const BadScenario& c, std::ostream* os) {
    *os << c.name;
}

class CliScenarioRefused : public testing::TestWithParam<BadScenario> {};

TEST_P(CliScenarioRefused, WithWhereAndWhy) {
    cli::Scenario s;
    std::string error;
    EXPECT_FALSE(cli::ParseScenario(GetParam().text, "s.json", &s, &error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

// Lines and columns count from 1. A wrong value is reported at its first character: in
// {"flashType": 4} the 4 is character 15. The trailing comma is reported at the brace after it,
// character 19, where a key should have come. Two limits are tried one step outside: 600001 for a
// delay of at most 600000, and 4294967296, which is 2 to the 32nd, for a 32-bit id.
INSTANTIATE_TEST_SUITE_P(
    Table, CliScenarioRefused,
    testing::Values(
        BadScenario{"TrailingComma", "{\"kind\": \"corded\",}",
                    "line 1, column 19: syntax error while parsing object key"},
        BadScenario{"Comment", "{ // no\n}", "line 1, column 3: syntax error"},
        BadScenario{"DuplicateKey", "{\"compatId\": 1,\n \"compatId\": 2}",
                    "line 2, column 2: the key \"compatId\" appears twice"},
        BadScenario{"EscapesInTheValue", "{\"kind\":\n  \"a\\\"b\\\\\"}", "line 2, column 3: kind must be"},
        BadScenario{"UnknownKey", "{\"colour\": 1}", "unknown key \"colour\""},
        BadScenario{"UnknownFault", "{\"faults\": {\"gremlins\": true}}",
                    "unknown key \"gremlins\" in faults"},
        BadScenario{"FlashType4", "{\"flashType\": 4}", "line 1, column 15: flashType must be 3 or 5"},
        BadScenario{"Fraction", "{\"compatId\": 1.5}", "line 1, column 14: compatId must be a whole number"},
        BadScenario{"Negative", "{\"rebootDelayMs\": -1}", "rebootDelayMs must be a whole number"},
        BadScenario{"TooLong", "{\"rebootDelayMs\": 600001}", "from 0 to 600000"},
        BadScenario{"IdBeyond32Bits", "{\"compatId\": 4294967296}", "compatId must be a whole number"},
        BadScenario{"WrongKind", "{\"kind\": \"hid\"}", "kind must be \"corded\" or \"base\""},
        BadScenario{"LinkedOnACordedScanner", "{\"linked\": [{\"compatId\": 2}]}", "only a base"},
        BadScenario{"LinkedWithoutId", "{\"kind\": \"base\", \"linked\": [{}]}", "needs its compatId"},
        BadScenario{"LinkedNotAnObject", "{\"kind\": \"base\",\n \"linked\": [{\"compatId\": 2}, true]}",
                    "line 2, column 30: each linked scanner must be an object"},
        BadScenario{"ControlInName", "{\"productName\": \"a\\u0001b\"}", "printable ASCII"},
        BadScenario{"Storage", "{\"faults\": {\"storage\": \"maybe\"}}",
                    "line 1, column 24: storage must be \"ack\", \"nak\" or \"silent\""},
        BadScenario{"DeepNesting", std::string(40, '[') + std::string(40, ']'), "nested too deeply"},
        BadScenario{"LoneSurrogate", "{\"productName\": \"\\ud800\"}",
                    "line 1, column 24: syntax error while parsing value - invalid string: surrogate"},
        BadScenario{
            "Unterminated", "{\"productName\": \"abc",
            "line 1, column 21: syntax error while parsing value - invalid string: missing closing quote"},
        BadScenario{"NotAnObject", "[1, 2]", "the scenario must be an object"},
        BadScenario{"Empty", "",
                    "line 1, column 1: syntax error while parsing value - unexpected end of input"},
        BadScenario{
            "TextAfter", "{} {}",
            "line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of input"},
        BadScenario{"TooLarge", "{\"productName\": \"" + std::string(70000, 'a') + "\"}", "larger than"}),
    [](const testing::TestParamInfo<BadScenario>& info) { return std::string(info.param.name); });

// Report descriptor items: prefix byte (tag, type, size) and data.
std::vector<uint8_t> Item(uint8_t prefix, std::vector<uint8_t> data = {}) {
    // The low two bits of a short item's prefix give its data size: 0, 1, 2, or 3 for four bytes.
    // The data passed must match: 0x06 takes two bytes, 0x09 one, 0x0B four and 0xC0 none.
    data.insert(data.begin(), prefix);
    return data;
}
// Keeps the order of the parts, on which the meaning depends: a usage page holds for the items
// after it until another replaces it.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
const std::vector<uint8_t> kUsagePageVendor = Item(0x06, {0x00, 0xFF}); // Usage Page 0xFF00
const std::vector<uint8_t> kUsage2 = Item(0x09, {0x02});
const std::vector<uint8_t> kUsage1 = Item(0x09, {0x01});
// The value 1 is an application collection; each one opened needs its own kEnd.
const std::vector<uint8_t> kCollection = Item(0xA1, {0x01});
const std::vector<uint8_t> kEnd = Item(0xC0);
const std::vector<uint8_t> kInput = Item(0x81, {0x02});

// The command offers a node only when the library would take it: Usage 2 on a vendor (or the
// bar code scanner) page, wherever that collection stands.
TEST(CliHidDescriptor, TheScannersCollectionWhereverItStands) {
    // Each of these three fragments sets its own usage page and closes what it opens, so they can
    // be joined in any order without changing one another.
    const std::vector<uint8_t> keyboard = Join({Item(0x05, {0x01}), Item(0x09, {0x06}), kCollection, kEnd});
    const std::vector<uint8_t> mouse = Join({Item(0x05, {0x01}), kUsage2, kCollection, kEnd});
    const std::vector<uint8_t> scanner =
        Join({kUsagePageVendor, kUsage2, kCollection, kUsage1, kCollection, kInput, kEnd, kEnd});
    struct Case {
        std::vector<uint8_t> descriptor;
        bool taken;
    };
    const Case cases[] = {{scanner, true},
                          {Join({keyboard, scanner}), true},
                          {Join({mouse, keyboard, scanner}), true},
                          {Join({scanner, keyboard}), true},
                          {keyboard, false},
                          {mouse, false}, // Usage 2 on Generic Desktop is a mouse
                          {Join({kUsagePageVendor, kUsage1, kCollection, kUsage2, kCollection, kEnd, kEnd}),
                           false}}; // Usage 2 below the top level
    for (const auto& c : cases) {
        // Starts at 0 and must still be 0 after a refusal.
        uint16_t page = 0;
        EXPECT_EQ(cli::HasScannerCollection(c.descriptor.data(), c.descriptor.size(), &page), c.taken);
        EXPECT_EQ(page, c.taken ? 0xFF00 : 0);
    }
}

TEST(CliHidDescriptor, ExtendedUsagesLongItemsAndPushPop) {
    // Push saves Generic Desktop and Pop restores it after the vendor page. The long item's 2 is
    // its data length and 0x10 its tag, so 0xAA and 0xBB are skipped. The four-byte usage reads
    // low byte first as 0x008C0002: page 0x8C, Usage 2, whatever the current page. The second
    // collection falls under the restored Generic Desktop page.
    const auto descriptor =
        Join({Item(0x05, {0x01}), Item(0xA4), kUsagePageVendor, Item(0xB4),
              Item(0xFE, {2, 0x10, 0xAA, 0xBB}), // a long item is skipped
              Item(0x0B, {0x02, 0x00, 0x8C, 0x00}), kCollection, kEnd, kUsage2, kCollection, kEnd});
    uint16_t page = 0;
    ASSERT_TRUE(cli::HasScannerCollection(descriptor.data(), descriptor.size(), &page));
    EXPECT_EQ(page, 0x8C); // the page of a four-byte usage is its upper half
    // Pop brought back Generic Desktop: the second collection alone is a mouse.
    const auto popped =
        Join({Item(0x05, {0x01}), Item(0xA4), kUsagePageVendor, Item(0xB4), kUsage2, kCollection, kEnd});
    EXPECT_FALSE(cli::HasScannerCollection(popped.data(), popped.size()));
}

TEST(CliHidDescriptor, AnItemCutByTheEndIsRefused) {
    const auto whole = Join({kUsagePageVendor, kUsage2, kCollection, kInput, kEnd});
    // The full descriptor is accepted, so the refusals below come from the cut alone.
    ASSERT_TRUE(cli::HasScannerCollection(whole.data(), whole.size()));
    // Tries 0 to 9 of the ten bytes. The refusal covers more than split items: 9 bytes hold only
    // whole items, with the vendor page, Usage 2 and an open collection, and lack just the closing
    // one. Seeing the collection open is therefore not enough.
    for (size_t n = 0; n < whole.size(); ++n) {
        // Exactly n bytes, so that a read past them is a fault under the sanitizers.
        const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(cli::HasScannerCollection(prefix.data(), prefix.size())) << n << " bytes";
    }
    // The long item claims 200 data bytes, but only nine follow its tag. The scanner's items are
    // among those nine and must not be read as items of their own.
    const auto longPast = Join({Item(0xFE, {200, 0x10, 0x01}), kUsagePageVendor, kUsage2, kCollection, kEnd});
    EXPECT_FALSE(cli::HasScannerCollection(longPast.data(), longPast.size()));
}

// After the reboot every interface of the device shares its identity: the scanner's node is
// taken, the one of the same interface first.
TEST(CliHidReboot, TheScannerNodeOfTheSameDevice) {
    const cli::HidNodeInfo before{
        "/dev/hidraw1", "0003:00000C2E:00000B61/S1", "01", true, 0x8C, "1-2:1.1", ""};
    auto node = [](const char* path, const char* identity, const char* interface, bool scanner) {
        return cli::HidNodeInfo{path, identity, interface, scanner, uint16_t(scanner ? 0x8C : 0), "", ""};
    };
    struct Case {
        const char* name;
        std::vector<cli::HidNodeInfo> now;
        std::string expected;
    };
    const Case cases[] = {
        {"keyboard_took_the_old_node",
         {node("/dev/hidraw1", "0003:00000C2E:00000B61/S1", "00", false),
          node("/dev/hidraw2", "0003:00000C2E:00000B61/S1", "01", true)},
         "/dev/hidraw2"},
        {"same_interface_first",
         {node("/dev/hidraw0", "0003:00000C2E:00000B61/S1", "02", true),
          node("/dev/hidraw3", "0003:00000C2E:00000B61/S1", "01", true)},
         "/dev/hidraw3"},
        {"another_interface_when_alone",
         {node("/dev/hidraw4", "0003:00000C2E:00000B61/S1", "02", true)},
         "/dev/hidraw4"},
        {"another_scanner_is_not_it", {node("/dev/hidraw0", "0003:00000C2E:00000B61/S2", "01", true)}, ""},
        {"not_back_yet", {}, ""},
        // Two alike scanners without serial numbers: the one on the same port.
        {"same_port_first",
         {cli::HidNodeInfo{"/dev/hidraw5", "0003:00000C2E:00000B61/S1", "01", true, 0x8C, "1-3:1.1", ""},
          cli::HidNodeInfo{"/dev/hidraw6", "0003:00000C2E:00000B61/S1", "01", true, 0x8C, "1-2:1.1", ""}},
         "/dev/hidraw6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::NodeAfterReboot(before, {}, c.now), c.expected) << c.name;
    cli::HidNodeInfo unknown = before;
    unknown.identity.clear();
    EXPECT_EQ(cli::NodeAfterReboot(unknown, {}, cases[0].now), "") << "no identity, no guess";
}

// A twin (same vendor, product and serial number, or both without one) is never taken for the
// flashed scanner while that one is away: a node is its own on the port it left, or, where a
// port is not known, only when it is new since the flash began.
TEST(CliHidReboot, ATwinIsNotTheFlashedScanner) {
    const std::string id = "0003:00000C2E:00000B61/";
    auto node = [&id](const char* path, const char* usbInterface, const char* hid, const char* serial = "") {
        return cli::HidNodeInfo{path, id + serial, "00", true, 0x8C, usbInterface, hid};
    };
    struct Case {
        const char* name;
        cli::HidNodeInfo before;
        std::vector<cli::HidNodeInfo> atStart;
        std::vector<cli::HidNodeInfo> now;
        std::string expected;
    };
    const cli::HidNodeInfo flashed = node("/dev/hidraw0", "1-1:1.0", "0003:0C2E:0B61.0001");
    const cli::HidNodeInfo twin = node("/dev/hidraw1", "1-3:1.0", "0003:0C2E:0B61.0002");
    const cli::HidNodeInfo twinNoPort = node("/dev/hidraw1", "", "0003:0C2E:0B61.0002");
    const cli::HidNodeInfo flashedNoPort = node("/dev/hidraw0", "", "0003:0C2E:0B61.0001");
    const Case cases[] = {
        {"twin_while_away", flashed, {flashed, twin}, {twin}, ""},
        {"back_beside_its_twin",
         flashed,
         {flashed, twin},
         {twin, node("/dev/hidraw2", "1-1:1.0", "0003:0C2E:0B61.0003")},
         "/dev/hidraw2"},
        // The kernel gives the lowest free number: the flashed one may come back on its old name.
        {"back_on_its_old_name",
         flashed,
         {flashed, twin},
         {node("/dev/hidraw0", "1-1:1.0", "0003:0C2E:0B61.0003"), twin},
         "/dev/hidraw0"},
        // A twin plugged in meanwhile on another port is not it either.
        {"new_twin_on_another_port",
         flashed,
         {flashed},
         {node("/dev/hidraw1", "1-4:1.0", "0003:0C2E:0B61.0002")},
         ""},
        {"twin_with_the_same_serial",
         node("/dev/hidraw0", "1-1:1.0", "0003:0C2E:0B61.0001", "S1"),
         {node("/dev/hidraw0", "1-1:1.0", "0003:0C2E:0B61.0001", "S1"),
          node("/dev/hidraw1", "1-3:1.0", "0003:0C2E:0B61.0002", "S1")},
         {node("/dev/hidraw1", "1-3:1.0", "0003:0C2E:0B61.0002", "S1")},
         ""},
        // No port known: a node that was there when the flash began is another device's; a new
        // one is taken.
        {"no_port_twin_while_away", flashedNoPort, {flashedNoPort, twinNoPort}, {twinNoPort}, ""},
        {"no_port_new_node",
         flashedNoPort,
         {flashedNoPort, twinNoPort},
         {twinNoPort, node("/dev/hidraw2", "", "0003:0C2E:0B61.0003")},
         "/dev/hidraw2"},
        {"no_port_new_device_on_the_old_name",
         flashedNoPort,
         {flashedNoPort, twinNoPort},
         {node("/dev/hidraw0", "", "0003:0C2E:0B61.0003"), twinNoPort},
         "/dev/hidraw0"},
        // The port of the twin's node is not known: only a node new since the start may be it.
        {"twin_without_port_while_away", flashed, {flashed, twinNoPort}, {twinNoPort}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::NodeAfterReboot(c.before, c.atStart, c.now), c.expected) << c.name;
}

// The log of a flash through a base with two scanners, as the library writes it, and the phase
// a display shows after each line.
TEST(CliPhases, ABasesLogToldAsItsPhases) {
    struct Step {
        const char* line;
        const char* shown; // the phase's text after the line
    };
    const Step steps[] = {
        {"20746  23:37:14:501  Send prepare handshaking", "identifying"},
        {"No. of Scanners Linked = 2", "identifying"},
        {"20746  23:37:15:106  Receiver is Ready", ""},
        {"20746  23:37:16:569  Finish sending Last Packet", "storing the image"},
        {"20746  23:37:16:569  VELTRAN Transmission Successfull", "waiting for the reboot: 0 s of 300 s"},
        {"20746  23:37:16:569  Entering Serial Reboot Loop with threshold as : 120s",
         "waiting for the reboot: 0 s of 120 s"},
        {"No. of Scanners Linked = 2", "waiting for the reboot: 0 s of 120 s"},
        {"20746  23:37:17:682  Wireless Scanner Online.  Waiting for Disconnect",
         "waiting for the reboot: 0 s of 120 s"},
        // The scanner that takes the image drops off; the other stays on the base.
        {"No. of Scanners Linked = 1", "waiting for the reboot: 0 s of 120 s"},
        {"20746  23:37:18:535  Wireless Scanner Disconnected.  Waiting for Reconnect",
         "relinking: 1 of 2 scanners"},
        {"No. of Scanners Linked = 2", "relinking: 2 of 2 scanners"},
        {"20746  23:37:24:355  Wireless Scanner Back Online.", "relinking: 2 of 2 scanners"},
        {"20746  23:37:24:466  Issued RESET Command.  Waiting for RF scanner to relink.",
         "relinking: 2 of 2 scanners"},
        {"20746  23:37:31:689  Wireless Scanner Back Online after RESET. Reboot Loop Done",
         "closing the port"},
    };
    cli::PhaseState state;
    for (const Step& step : steps) {
        cli::TakePhaseLine(step.line, 100, &state);
        EXPECT_EQ(cli::PhaseText(state, 100), step.shown) << step.line;
    }
}

} // namespace
