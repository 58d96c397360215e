// plovant03 list against devices that umockdev presents: a USB serial adapter with a stable
// by-id name, a HID scanner (top-level Usage 2) and a HID keyboard (Usage 6), each with the
// ids and texts udev knows. Runs under umockdev-wrapper (see cli.cmake); the command it starts
// inherits the mocked /dev and /sys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>
#include <vector>

#include "cli_process.h"

namespace {

// Vendor page 0x8C, Usage 2, one 64-byte input report.
const uint8_t kScannerDescriptor[] = {0x06, 0x8C, 0x00, 0x09, 0x02, 0xA1, 0x01, 0x75,
                                      0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0xC0};
// Generic Desktop, Usage 6 (keyboard).
const uint8_t kKeyboardDescriptor[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08,
                                       0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0};
// Generic Desktop, Usage 2: a mouse, not a scanner, though its Usage is 2.
const uint8_t kMouseDescriptor[] = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08,
                                    0x95, 0x04, 0x09, 0x01, 0x81, 0x02, 0xC0};

// Gives each test its own mocked device tree. UsbDevice makes the parent device, and Hidraw or
// Node hangs a class device with a /dev node beneath it; the path returned by one step is the
// parent for the next, so they must be called in that order.
class CliList : public testing::Test {
  protected:
    // Without the wrapper's preloaded library the command would see the real /dev and /sys, so the
    // test is skipped. TearDown still runs after a skip and releases the testbed.
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) GTEST_SKIP() << "needs umockdev-wrapper";
    }
    void TearDown() override {
        if (testbed_) g_object_unref(testbed_);
    }

    // Adds a USB device without a parent and returns its sysfs path, or an empty string if
    // umockdev refuses it.
    std::string UsbDevice(const char* name, const char* vendor, const char* product, const char* maker,
                          const char* productName, const char* serial) {
        // The variable arguments are two lists of name and value pairs, first sysfs attributes,
        // then udev properties, each closed by a nullptr. A missing nullptr would make umockdev
        // read past the arguments.
        gchar* path = umockdev_testbed_add_device(
            testbed_, "usb", name, nullptr, "idVendor", vendor, "idProduct", product, "manufacturer", maker,
            "product", productName, "serial", serial, nullptr, "DEVTYPE", "usb_device", nullptr);
        std::string s = path ? path : "";
        g_free(path);
        return s;
    }
    // Builds the chain from USB device to hid device to hidraw node. It returns void because the
    // ASSERT macros need that; a failure in here ends this helper but not the calling test.
    void Hidraw(const std::string& usb, const char* hidName, const char* node, const char* hidId,
                const uint8_t* descriptor, size_t size) {
        // HID_NAME differs on purpose from the maker and product texts of the USB device, which
        // are what the list is expected to show.
        gchar* hid = umockdev_testbed_add_device(testbed_, "hid", hidName, usb.c_str(), nullptr, "HID_ID",
                                                 hidId, "HID_NAME", "from the hid device", nullptr);
        ASSERT_NE(hid, nullptr);
        // Set as binary with an explicit size: the scanner's descriptor has a zero as its third
        // byte, where a string setter would stop.
        umockdev_testbed_set_attribute_binary(testbed_, hid, "report_descriptor",
                                              const_cast<guint8*>(descriptor), static_cast<gssize>(size));
        // The counter gives successive nodes the device numbers 246:0, 246:1 and so on, so no two
        // share one.
        const std::string raw = Node(hid, "hidraw", node, "246:" + std::to_string(hidraws_++));
        // The kernel links a class device to its parent; the descriptor is read through it.
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        const std::string link = std::string(root) + raw + "/device";
        g_free(root);
        // A relative link resolves from the directory that holds it, here the hidraw device, so
        // ".." is the hid device with the report_descriptor.
        ASSERT_EQ(symlink("..", link.c_str()), 0) << link;
        g_free(hid);
    }

    // A class device with its node in /dev.
    std::string Node(const std::string& parent, const char* subsystem, const char* name,
                     const std::string& number) {
        // parent is a path as umockdev returns it, beginning with /sys. The P: line below wants it
        // without that prefix, hence substr(4): /sys/devices/1-1/ttyUSB0 becomes
        // /devices/1-1/ttyUSB0.
        const std::string path = parent + "/" + name;
        const std::string record = "P: " + path.substr(4) + "\nN: " + name + "\nE: SUBSYSTEM=" + subsystem +
                                   "\nE: DEVNAME=/dev/" + name + "\nA: dev=" + number + "\n\n";
        // EXPECT and not ASSERT, as this function returns a value.
        EXPECT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), nullptr)) << record;
        return path;
    }

    UMockdevTestbed* testbed_ = nullptr;
    // Next minor number for Hidraw; it starts again at 0 for each test, since GoogleTest creates a
    // new fixture object.
    int hidraws_ = 0;
};

TEST_F(CliList, ShowsSerialPortsAndOnlyTheHidDevicesOfUsage2) {
    const std::string adapter = UsbDevice("1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    const std::string tty = Node(adapter, "tty", "ttyUSB0", "188:0");
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string byId = std::string(root) + "/dev/serial/by-id";
    // The port's device and the driver bound to it, as the kernel links them.
    ASSERT_EQ(symlink("..", (std::string(root) + tty + "/device").c_str()), 0);
    // The driver name that list prints is the last part of this target, ftdi_sio. The test creates
    // no directory there, so the name has to come from the link itself.
    ASSERT_EQ(
        symlink("../../bus/usb-serial/drivers/ftdi_sio", (std::string(root) + adapter + "/driver").c_str()),
        0);
    g_free(root);
    // The serial directories do not exist in the new testbed and must be made before the link
    // below.
    ASSERT_EQ(std::system(("mkdir -p '" + byId + "'").c_str()), 0);
    // From /dev/serial/by-id, two levels up is /dev, so the link leads to the ttyUSB0 node made
    // above.
    ASSERT_EQ(symlink("../../ttyUSB0", (byId + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str()), 0);

    const std::string scanner = UsbDevice("1-2", "0c2e", "0b61", "Maker", "Area Imager", "21234B0123");
    Hidraw(scanner, "0003:0C2E:0B61.0001", "hidraw0", "0003:00000C2E:00000B61", kScannerDescriptor,
           sizeof kScannerDescriptor);
    const std::string keyboard = UsbDevice("1-3", "046d", "c31c", "Logitech", "USB Keyboard", "");
    Hidraw(keyboard, "0003:046D:C31C.0002", "hidraw1", "0003:0000046D:0000C31C", kKeyboardDescriptor,
           sizeof kKeyboardDescriptor);

    // Usage 2 on its own does not make a scanner: this device has it too, but on the Generic
    // Desktop page, so a filter that ignored the page would list it.
    const std::string mouse = UsbDevice("1-4", "046d", "c077", "Logitech", "USB Optical Mouse", "");
    Hidraw(mouse, "0003:046D:C077.0003", "hidraw2", "0003:0000046D:0000C077", kMouseDescriptor,
           sizeof kMouseDescriptor);

    std::string out;
    ASSERT_EQ(clitest::RunCommand({"list"}, &out), 0) << out;
    EXPECT_NE(out.find("/dev/ttyUSB0"), std::string::npos) << out;
    EXPECT_NE(out.find("usb-serial  0403:6001  FTDI, FT232R USB UART, serial A50285BI"), std::string::npos)
        << out;
    EXPECT_NE(out.find("driver ftdi_sio, can be opened"), std::string::npos) << out;
    EXPECT_NE(out.find("also /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("/dev/hidraw0"), std::string::npos) << out;
    // The page is read from the descriptor: item 0x06 carries two bytes, low byte first, so 8C 00
    // is 0x008c.
    EXPECT_NE(out.find("hid         0c2e:0b61  Maker, Area Imager, serial 21234B0123, usage page 0x008c"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("/dev/hidraw1"), std::string::npos) << "a keyboard is not listed\n" << out;
    EXPECT_EQ(out.find("/dev/hidraw2"), std::string::npos) << "a mouse is not listed\n" << out;
}

// A user without root: the nodes are there but closed to them (mode 000; root runs the
// command without its power to override file modes). list marks them and says how to get
// access; flash refuses them with the same advice before the library is asked.
TEST_F(CliList, PortsPresentButNotAccessibleAreMarkedWithTheFix) {
    const std::string adapter = UsbDevice("1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    Node(adapter, "tty", "ttyUSB0", "188:0");
    const std::string scanner = UsbDevice("1-2", "0c2e", "0b61", "Maker", "Area Imager", "21234B0123");
    Hidraw(scanner, "0003:0C2E:0B61.0001", "hidraw0", "0003:00000C2E:00000B61", kScannerDescriptor,
           sizeof kScannerDescriptor);
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string dev = std::string(root) + "/dev/";
    g_free(root);
    for (const char* node : {"ttyUSB0", "hidraw0"})
        ASSERT_EQ(chmod((dev + node).c_str(), 0), 0) << node;
    // A serial port as the system gives it, where the test may give it away.
    const group* dialout = getgrnam("dialout");
    // An owner of -1 leaves the owner unchanged and sets the group alone. This fails for a user
    // who is neither root nor in dialout; the test then goes on with the port's present group.
    const bool dialoutPort =
        dialout && chown((dev + "ttyUSB0").c_str(), static_cast<uid_t>(-1), dialout->gr_gid) == 0;
    // Where the group could not be set, its name depends on the machine, so the expected text
    // stops just before it.
    const std::string serialAdvice = dialoutPort
                                         ? "no permission: the port belongs to the dialout group; join it "
                                           "with 'sudo usermod -aG dialout $USER' and log in again"
                                         : "no permission: the port belongs to ";
    std::vector<std::string> asUser;
    // Mode 000 does not stop root, so root runs the command through setpriv without the two
    // capabilities that override file modes. For other users the prefix stays empty.
    if (geteuid() == 0)
        asUser = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                  "--bounding-set=-dac_override,-dac_read_search", "--"};

    std::string out;
    const int status = clitest::RunCommand({"list"}, &out, 60000, asUser);
    // Skips only when the prefix was used, the run failed and the output names setpriv, as in a
    // container that forbids the change. Any other failure is left to the assertion below.
    if (!asUser.empty() && status != 0 && out.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot drop root's override of file modes here: " << out;
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("/dev/ttyUSB0"), std::string::npos) << out;
    EXPECT_NE(out.find("present but not accessible: " + serialAdvice), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/hidraw0"), std::string::npos) << "present, so listed\n" << out;
    EXPECT_NE(out.find("present but not accessible: no permission: hidraw nodes belong to root unless a udev "
                       "rule grants access; copy 70-plovant03.rules"),
              std::string::npos)
        << out;

    clitest::TempDir dir;
    const std::string firmware = dir / "fw.moc";
    // Flashes a copy of the valid sample file, so that the refusals below are about the port and
    // not the firmware.
    ASSERT_EQ(
        std::system(("cp '" + std::string(PLOVANT03_BINARY_DIR) + "/sample.moc' '" + firmware + "'").c_str()),
        0);
    EXPECT_EQ(
        clitest::RunCommand({"flash", "--interface", "hid", "--port", "/dev/hidraw0", "--yes", firmware},
                            &out, 60000, asUser),
        1)
        << out;
    EXPECT_NE(out.find("Result 1 (CUR_FAILURE): cannot use '/dev/hidraw0': no permission: hidraw nodes "
                       "belong to root unless a "
                       "udev rule grants access"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sudo udevadm control --reload"), std::string::npos) << out;
    EXPECT_EQ(clitest::RunCommand(
                  {"flash", "--interface", "usb-serial", "--port", "/dev/ttyUSB0", "--yes", firmware}, &out,
                  60000, asUser),
              1)
        << out;
    // Uses the same serialAdvice string as the check on list, so the two commands cannot drift
    // apart in what they tell the user.
    EXPECT_NE(out.find("Result 1 (CUR_FAILURE): cannot use '/dev/ttyUSB0': " + serialAdvice),
              std::string::npos)
        << out;
}

} // namespace
