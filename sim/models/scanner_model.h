// The scanner side of every exchange: device models that check what they receive and record
// what they store. Pure logic over a caller-supplied clock (milliseconds), used by the sim
// platform, by pty hosts in real time, and by the command's simulate and demo.
//
// Layers:
//   ScannerModel  the protocol engine of one device (corded scanner or cordless base with its
//                 linked scanners): commands, identification, the VELTRAN receiver, storage,
//                 reboot and relink. It consumes host bytes and produces timed messages.
//   SerialScanner the engine behind a serial line (byte stream, QORB packets, handshake flow).
//   HidScanner    the engine behind USB HID reports (output/feature reports in, input reports out).
//
// Time: every call passes `now` (ms, uint32, may wrap; compared by signed difference). The
// engine never reads a clock. NextEventTime(now) tells a driver when something will next
// happen (a reply becomes due, the device leaves or returns, a scanner relinks), so a driver
// can sleep until then. The observation accessors (Images, Trace, Online state...) show the
// device as of the last call that carried a time: call Advance(now) before looking. None of
// these classes is thread-safe; the caller serialises access.
//
// After an acknowledged EOT the device stores for storeDelayMs (answering no command), keeps
// the image (Images()), and then: flash type 5 sends its storage report; the device itself
// reboots (off line rebootDelayMs, back with Generation()+1); a base relaying to a linked
// scanner ACKs and stays while that scanner drops off and relinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class DeviceKind { CordedScanner, CordlessBase };
enum class StorageReply { Ack, Nak, Silent };
enum class Transport { Serial, Hid };
// Who receives an image sent to a base. Auto: a linked scanner whose compatible id the image
// lists (the first such), else the device itself.
enum class FlashTarget { Auto, Self, Linked };
// How the lines of a P_INFO reply end, its empty line included. Mixed: CR, LF and CR LF in turn.
enum class LineEnd { CrLf, Cr, Lf, Mixed };

// The line settings of one end of a serial line. Both ends must agree, or what crosses the line
// arrives garbled (framing and parity errors, wrong bits).
struct LineSettings {
    uint32_t baud = 115200;
    uint8_t dataBits = 8;
    uint8_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    bool operator==(const LineSettings& o) const {
        return baud == o.baud && dataBits == o.dataBits && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator!=(const LineSettings& o) const { return !(*this == o); }
    std::string Text() const; // "115200 8N1"
};

struct LinkedScanner {
    uint32_t compatId = 0;
    std::string productName = "RF-SCANNER";
    int flashType = 3;
};

// Fault knobs. Block numbers count data blocks from 1 (not wrapped).
struct Faults {
    std::vector<uint32_t> nakBlocks; // NAK these blocks (each nakTimes times)
    uint32_t nakTimes = 1;
    uint32_t nakSessions = 0; // NAK nakBlocks in the first nakSessions sessions only; 0: in every one
    std::vector<uint32_t> silentBlocks; // no answer to these blocks (once each); block not stored
    uint32_t escAtBlock = 0;            // answer ESC to this block
    bool noReady = false;               // never send "C"
    bool escInsteadOfReady = false;
    bool plainXmodem = false;         // ignore the announcement byte and the header block
    bool nakHeader = false;           // NAK the header block (then stores all block bytes)
    bool escAtAnnouncement = false;   // ESC instead of ACK to the announcement byte
    bool announcementAckLost = false; // takes the announcement, but its ACK never reaches the host
    bool escAtHeader = false;         // ESC instead of ACK to the header block
    bool noRecoveryAck = false;       // no answer to the recovery byte 0x03
    bool nakFirstEot = false;
    bool silentEot = false;    // no answer to EOT at all
    bool noAckCompid = false;  // answer COMPID? without ACK ("COMPID" ENQ ".")
    bool pinfoRefused = false; // answer P_INFO with "P_INFO" ENQ "." (RPTSCN fallback)
    bool silentPinfo = false;
    std::vector<std::string> silentCommands;  // commands (e.g. "COMPID?.") never answered
    std::vector<uint32_t> lostProbes;         // these COMPID?. probes (1: the first) lost on their way
    StorageReply storage = StorageReply::Ack; // flash type 5 storage report
    bool qorbBefore = false;                  // a QORB packet before each reply
    bool qorbAfter = false;                   // a QORB packet after each reply
    uint32_t qorbInsideAt = 0;                // >0: a QORB packet after this many bytes of each reply
    bool qorbSplit = false;                   // every packet arrives in two pieces (header cut)
    uint32_t qorbSplitAt = 3;                 // bytes of the first piece
    uint32_t qorbSplitGapMs = 600;            // delay of the second piece (and all that follows)
    bool qorbInTransfer = false;              // packets also around the VELTRAN control bytes
    std::string qorbOnly;                     // when set, only replies to this command get packets
    uint32_t qorbPayload = 3;
    bool noAckAfterTransfer = false;      // base relaying to its scanner: no ACK after the transfer
    bool nakAfterTransfer = false;        // NAK (byte or report) after the transfer; nothing stored
    bool ackAfterTransfer = false;        // the device itself sends ACK after storing, then reboots
    bool answerProbeWhileStoring = false; // answers COMPID?. while it stores (before it leaves)
    bool neverReturns = false;            // does not come back after the reboot
    // Reset half-way through storing: off line, the image lost, back after resetAwayMs
    // (0: stays away). No storage report, ACK or NAK follows.
    bool resetWhileStoring = false;
    uint32_t resetAwayMs = 0;
    bool newNameAfterReboot = false; // comes back under a new port name / device path
    bool noCompidStarAnswer = false; // HID: never answers COMPID*.
    bool noBtAcm1Ack = false;        // base: BT_ACM1 not acknowledged (count of times below)
    uint32_t noBtAcm1AckTimes = 0;   // 0 with noBtAcm1Ack: never acknowledged
    // Late answers: the first ACK of each of these data blocks (and of the EOT) comes
    // lateAckMs after the block; the device answers nothing meanwhile (its line keeps order).
    std::vector<uint32_t> lateAckBlocks;
    bool lateEotAck = false;
    uint32_t lateAckMs = 0;
    uint64_t stopReadingAfter = 0;  // serial: takes no host bytes after this many (0: never)
    bool loneSynInTransfer = false; // serial: a SYN byte (no QORB header) before each control byte
    // Serial: >0: from the acknowledged EOT until the device leaves, a QORB packet of qorbPayload
    // bytes this often (payload 21 puts a NAK byte into its header).
    uint32_t qorbAfterTransferMs = 0;
    // >0: a scanner flashed through its base, once it drops off to reboot, is linked again this
    // long after (in place of rebootDelayMs + relinkDelayMs): a relink quicker than a poll.
    uint32_t quickRelinkMs = 0;
};

struct ScannerConfig {
    DeviceKind kind = DeviceKind::CordedScanner;
    int flashType = 3;
    std::string productName = "1950g";
    uint32_t compatId = 1;
    std::vector<LinkedScanner> linked; // cordless base: its linked scanners
    uint32_t rebootDelayMs = 2000;     // time off line while rebooting
    uint32_t storeDelayMs = 1000;      // time to store after EOT (flash type 5: before the report);
                                       // commands meanwhile are recorded but not answered
    // Base: time for a linked scanner to drop off and relink (after RESET_, and after a base
    // reboot). A scanner flashed through its base is away for rebootDelayMs + relinkDelayMs.
    // The serial reboot loop identifies about every 6-7 s: shorter absences may go unseen.
    uint32_t relinkDelayMs = 8000;
    uint32_t linkedDropAfterMs = 1000;        // scanner flashed through the base: online this long after
                                              // the base's ACK before it drops off to reboot
    uint32_t reportGapMs = 1000;              // storage report / after-transfer ACK to going off line
    uint32_t replyDelayMs = 5;                // delay of every command reply
    uint32_t readyDelayMs = 0;                // start command to the first "C"
    uint32_t readyIntervalMs = 1000;          // "C" repeats until the announcement
    uint32_t readyRepeats = 60;               // at most this many "C"
    std::string pingReply = "\x06";           // answer to the ping SYN 'C' CR ("" = none)
    std::vector<std::string> extraPinfoLines; // further "name: value" lines (before the empty line)
    std::string pinfoReply;                   // when set, the P_INFO reply sent as is
    uint32_t pinfoReplyTimes = 0;             // pinfoReply answers only the first this many (0: all)
    uint32_t pinfoChunk = 0;                  // serial: bytes of the P_INFO reply released per DC1 (0 = all)
    LineEnd pinfoLineEnd = LineEnd::CrLf;     // line ends of the P_INFO reply (not of pinfoReply)
    FlashTarget target = FlashTarget::Auto;
    bool strictBlockSize = true;        // NAK large blocks of the wrong type (0x0C vs STX)
    uint32_t maxImageBytes = 64u << 20; // blocks beyond this are NAKed
    // Serial: the device runs at flashLine until its first reboot or RESET_, at ownLine after
    // (its configured speed, which the host's line settings are meant to match).
    LineSettings flashLine{115200, 8, 0, 0};
    LineSettings ownLine{9600, 8, 0, 0};
    // Serial: RESET_ is taken only when its bytes come at least this far apart (the device
    // loses the bytes of a reset written at full speed); 0 takes it at any pace.
    uint32_t resetPaceMs = 8;
    Faults faults;
};

// An image the device (or a linked scanner) accepted and kept.
struct StoredImage {
    int target = -1; // -1: the device itself; i: linked scanner i
    uint32_t at = 0;
    std::vector<uint8_t> bytes;
};

// One data block as received.
struct BlockRecord {
    uint32_t session = 0; // start commands seen when it arrived (from 1)
    uint32_t index = 0;   // expected block index (from 1) when it arrived
    uint8_t type = 0;     // 0x01, 0x02 or 0x0C
    uint8_t number = 0, complement = 0;
    uint32_t payload = 0; // 128, 1024 or 131072
    bool crcOk = false;
    bool duplicate = false; // the previous block again (ACKed, not stored)
    uint8_t answer = 0;     // ACK, NAK, ESC, or 0 for none
};

struct HeaderRecord {
    bool seen = false;
    bool crcOk = false;
    bool accepted = false;
    uint32_t paddedSize = 0;  // tag 100
    uint32_t imageSize = 0;   // tag 101
    std::vector<uint8_t> raw; // the 130 bytes
};

struct TraceEntry {
    uint32_t at;
    std::string text; // e.g. "rx CMD P_INFO.", "tx ACK", "offline", "online gen 1"
};

// A device message that becomes due at `at`: one reply, one control byte, one QORB piece.
struct OutMessage {
    uint32_t at = 0;
    std::vector<uint8_t> bytes;
    bool ownLine = false; // sent at the device's own line settings (else the flash-time ones)
};

// The protocol engine of one device.
class ScannerModel {
  public:
    ScannerModel(ScannerConfig config, Transport transport);

    const ScannerConfig& Config() const { return config_; }
    ScannerConfig& MutableConfig() { return config_; } // knobs may change between calls
    Transport GetTransport() const { return transport_; }

    // --- link side (transports)
    // Host bytes in arrival order (serial stream, or the data bytes of HID output reports).
    void Receive(const uint8_t* data, size_t n, uint32_t now);
    // Runs every timed transition up to now (sending, leaving, returning, relinking).
    void Advance(uint32_t now);
    // Removes and returns the next message due by now; false when none is due.
    bool TakeMessage(uint32_t now, OutMessage* out);
    // The earliest pending event time (a message or a transition), possibly <= now when a
    // message is due but not taken; nullopt when nothing is scheduled.
    std::optional<uint32_t> NextEventTime(uint32_t now);
    // Powered and attached (a USB device is on the bus, a serial device drives DSR).
    bool Online(uint32_t now);
    // 0 at start; +1 every time the device comes back after leaving.
    uint32_t Generation() const { return generation_; }
    // At its own line settings: after a reboot, or after a RESET_ (which restarts the device's
    // interface even where the device itself stays on line, as a base does).
    bool AtOwnLine() const { return generation_ > 0 || resetTaken_; }
    bool InTransfer() const; // between the start command and the end of the VELTRAN session

    // --- test controls
    void Note(uint32_t at, const std::string& text); // adds a line to the trace
    void Reboot(uint32_t now);                       // off line for rebootDelayMs, then back
    void Unplug(uint32_t now);                       // off line until Plug
    void Plug(uint32_t now);
    // Off line from now until backAt: a device plugged in later (another scanner that comes
    // while the flashed one is away).
    void UnplugUntil(uint32_t now, uint32_t backAt);
    // Unplugged at `at` for good, whatever it is doing then.
    void UnplugAt(uint32_t at);
    void DropLinked(size_t i, uint32_t now, uint32_t awayMs); // scanner i leaves its base

    // --- what the device saw and did
    const std::vector<std::string>& Commands() const { return commands_; } // "P_INFO.", ...
    const std::vector<TraceEntry>& Trace() const { return trace_; }
    std::string TraceText() const; // one entry a line, for failure messages
    const std::vector<StoredImage>& Images() const { return images_; }
    const std::vector<BlockRecord>& Blocks() const { return blocks_; }
    const HeaderRecord& Header() const { return header_; }
    uint32_t Sessions() const { return sessions_; } // start commands seen
    uint32_t Reboots() const { return reboots_; }
    uint32_t Pings() const { return pings_; }
    uint32_t Handshakes() const { return dc1s_; } // DC1 bytes seen (ACK DC1 pairs)
    uint32_t CountCommand(const std::string& command) const;
    size_t LinkedCount(uint32_t now);          // scanners linked to the base right now
    uint32_t LinkedGeneration(size_t i) const; // +1 each time scanner i relinks
    // Image-level failures seen (bad CRC, wrong number, short image...), in words.
    const std::vector<std::string>& Errors() const { return errors_; }

  private:
    enum class Mode { Idle, Ready, Header, Blocks };
    enum class TimerKind { Ready, Offline, Online, Store, LinkedDrop, LinkedBack, Qorb };
    struct Timer {
        uint32_t at;
        TimerKind kind;
        int arg;
        uint32_t aux;
    };
    struct LinkedState {
        bool linked = true;
        uint32_t generation = 0;
        uint32_t token = 0; // invalidates the relink of an earlier drop
    };

    void RunTimers(uint32_t now);
    void Schedule(uint32_t at, TimerKind kind, int arg = 0, uint32_t aux = 0);
    void FireTimer(const Timer& t);
    void GoOffline(uint32_t at, bool returns, uint32_t awayMs);
    void ComeOnline(uint32_t at);
    void ByteIdle(uint8_t b, uint32_t now);
    void ByteTransfer(uint8_t b, uint32_t now);
    void Command(const std::string& text, uint32_t now);
    void Reply(const std::string& command, const std::string& text, uint32_t now);
    void Control(uint8_t b, uint32_t at);
    void Emit(uint32_t at, std::vector<uint8_t> bytes, bool allowQorb, const std::string& command);
    void HeaderDone(uint32_t now);
    void BlockDone(uint32_t now);
    void EotReceived(uint32_t now);
    void TransferComplete(uint32_t now);
    int ChooseTarget() const;
    std::string PinfoText(uint32_t now);
    std::string RptscnText(uint32_t now);
    void Log(uint32_t at, std::string text);
    void StartSession(uint32_t now);
    void EndSession();
    void CancelReady();

    ScannerConfig config_;
    Transport transport_;
    uint32_t last_ = 0;
    bool started_ = false;
    bool online_ = true;
    uint32_t generation_ = 0;
    std::vector<Timer> timers_;
    std::deque<OutMessage> out_;
    std::vector<LinkedState> linked_;

    // command parser
    std::string cmd_;
    bool inCmd_ = false;
    uint32_t cmdByteAt_ = 0;  // arrival of the command's last byte
    bool cmdUnpaced_ = false; // two of its bytes came closer than resetPaceMs
    // serial: P_INFO / RPTSCN reply held for DC1
    std::string held_;
    std::string heldCommand_;

    // VELTRAN receiver
    Mode mode_ = Mode::Idle;
    std::vector<uint8_t> blk_;
    size_t blkNeed_ = 0;
    uint32_t nextBlock_ = 1;
    bool headerOk_ = false;
    uint32_t readySent_ = 0;
    uint32_t eots_ = 0;
    std::vector<uint8_t> data_;
    size_t refuseNeed_ = 0;        // bytes left of a block that came where the header is due
    std::vector<uint8_t> pending_; // the image between EOT and storing
    bool lastComplete_ = false;    // the last session ended with an acknowledged EOT
    bool storing_ = false;         // between EOT and the end of storing: commands unanswered
    std::vector<uint32_t> nakCount_;
    std::vector<uint32_t> silentUsed_;
    std::vector<uint32_t> lateUsed_;
    bool lateEotUsed_ = false;
    uint32_t btAcm1Seen_ = 0;
    bool resetTaken_ = false;

    // records
    std::vector<std::string> commands_;
    std::vector<TraceEntry> trace_;
    std::vector<StoredImage> images_;
    std::vector<BlockRecord> blocks_;
    HeaderRecord header_;
    std::vector<std::string> errors_;
    uint32_t sessions_ = 0, reboots_ = 0, pings_ = 0, dc1s_ = 0;
};

// A device behind a serial line. Bytes the device sends are due at their message's time plus
// their time on the line (byteTimeUs per byte, or the bit time at the device's line speed when
// 0); the line keeps their order. Each direction passes the host's line settings: bytes that
// cross while they differ from the device's (DeviceLine) arrive garbled.
class SerialScanner {
  public:
    explicit SerialScanner(ScannerConfig config);

    ScannerModel& Model() { return model_; }
    const ScannerModel& Model() const { return model_; }

    // The line settings the device runs at now (flashLine until its first reboot or RESET_,
    // then ownLine).
    LineSettings DeviceLine() const;
    void Write(const uint8_t* data, size_t n, uint32_t now, const LineSettings& host); // host -> device
    // Moves the bytes due by now into out (appending), as a host at `host` receives them;
    // returns their number.
    size_t TakeDue(uint32_t now, std::vector<uint8_t>* out, const LineSettings& host);
    uint64_t GarbledToDevice() const { return garbledIn_; } // host bytes the device could not read
    uint64_t GarbledToHost() const { return garbledOut_; }  // device bytes the host could not read
    std::optional<uint32_t> NextEventTime(uint32_t now);
    bool Online(uint32_t now) { return model_.Online(now); }
    uint32_t Generation() const { return model_.Generation(); }

    const std::vector<uint8_t>& HostBytes() const { return host_; } // everything written, raw
    // Host bytes the device still takes (Faults::stopReadingAfter); SIZE_MAX when unlimited.
    size_t Room() const;
    uint32_t byteTimeUs = 0; // line time per byte (0: from the device's line settings)

  private:
    void Pull(uint32_t now);
    ScannerModel model_;
    std::vector<uint8_t> host_;
    struct Pending {
        uint32_t at;
        uint8_t byte;
        LineSettings line; // the device's line when it sent the byte
    };
    uint64_t garbledIn_ = 0, garbledOut_ = 0;
    std::deque<Pending> line_;
    uint32_t lineFree_ = 0; // time (ms) the line finishes the last queued byte
    uint32_t lineFracUs_ = 0;
};

// Kinds of output report, as the HID transport classified them.
enum class ReportKind { Command, Data, Malformed };

struct HostReport {
    uint32_t at = 0;
    ReportKind kind = ReportKind::Data;
    std::vector<uint8_t> raw; // the whole report as written
};

// A device behind USB HID. Output reports: FD, count, bytes (a command report carries the
// command and counts two more; a data report counts its data bytes). Input reports: byte 0 id,
// byte 1 count, data from byte 5, at most reportData bytes each, zero-filled.
class HidScanner {
  public:
    explicit HidScanner(ScannerConfig config);

    ScannerModel& Model() { return model_; }
    const ScannerModel& Model() const { return model_; }

    void WriteOutputReport(const uint8_t* report, size_t len, uint32_t now);
    void SetFeature(const uint8_t* report, size_t len, uint32_t now);
    // The next input report due by now (inputReportLength bytes); false when none.
    bool TakeInputReport(uint32_t now, std::vector<uint8_t>* report);
    std::optional<uint32_t> NextEventTime(uint32_t now);
    bool Online(uint32_t now) { return model_.Online(now); }
    uint32_t Generation() const { return model_.Generation(); }

    const std::vector<HostReport>& OutputReports() const { return output_; }
    const std::vector<HostReport>& FeatureReports() const { return features_; }
    // The command texts of the command reports, in order ("COMPID?.", ...).
    std::vector<std::string> CommandReports() const;

    uint32_t inputReportLength = 64;
    uint32_t reportData = 59; // data bytes per input report (at most length - 5)
    uint8_t inputReportId = 0x01;

  private:
    void Pull(uint32_t now);
    ScannerModel model_;
    std::vector<HostReport> output_;
    std::vector<HostReport> features_;
    struct Pending {
        uint32_t at;
        std::vector<uint8_t> report;
    };
    std::deque<Pending> reports_;
};

// Helpers for tests and hosts.
uint16_t Crc16Xmodem(const uint8_t* data, size_t n);
// The compatible ids listed in a MOCF image (top-level record 2); empty when none/unreadable.
std::vector<uint32_t> ImageCompatIds(const std::vector<uint8_t>& image);
// What a byte sent at one line setting looks like to a receiver at another: a fixed mangling
// that never yields a control byte or printable text the protocol uses.
uint8_t GarbledByte(uint8_t b);
// Bit time of one byte (start, data, parity, stop bits) at the given settings, in microseconds.
uint32_t ByteTimeUs(const LineSettings& line);
// Product names that take 128 KiB blocks.
bool IsLargeBlockProduct(const std::string& productName);

} // namespace sim
