// What the four flash procedures share about the firmware file: reading it whole into one heap
// buffer, telling a multi-image file, and cutting a multi-image file into its images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dialogue/gate.h"
#include "platform/files.h"

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

struct FirmwareFile {
    // Private to the flash, or (ReadSharedFirmwareFile) shared read-only with the other tools
    // of the process that flash the same bytes at the same time.
    std::shared_ptr<uint8_t> bytes;
    size_t size = 0;
};

enum class FirmwareRead {
    Ok,
    CannotOpen, // the file cannot be opened (also a null path)
    NoMemory,   // no buffer of the file's size
    ShortRead   // the size cannot be found, does not fit 32 bits, or fewer bytes came
};

// Opens the file (through files) in byte mode, finds its size, reads it with one read and closes it.
FirmwareRead ReadFirmwareFile(plat::Files& files, const wchar_t* path, FirmwareFile* file);
// The same, except that when another tool holds a copy with the same name and the same bytes
// the file shares it (the fresh read is compared and dropped), so that tools flashing one file
// into many devices hold it once. The bytes must not be written.
FirmwareRead ReadSharedFirmwareFile(plat::Files& files, const wchar_t* path, FirmwareFile* file);

class Log;
struct FlashState;
enum class TransferOutcome : int32_t;

// ReadFirmwareFile with the flash's messages (to log). A multi-image file gets a private copy (cutting
// it rewrites it) and tells a missing buffer apart; a single-image file shares its copy.
FirmwareRead ReadFirmwareForFlash(plat::Files& files, Log* log, const wchar_t* path, FirmwareFile* file,
                                  bool multiImage);

// Sends one image: the progress counters and the transmitter's parameters are set afresh,
// and the storage report is awaited for flash type 5. Returns the transmitter's result.
TransferOutcome TransferImage(FlashState& flash, const uint8_t* image, size_t size);

// Whether the buffer parses as a Gen6 MOCF file; hasNestedImages tells a multi-image file.
bool ParsesAsGen6(const uint8_t* image, size_t size, bool* hasNestedImages);

// Builds the image table of a multi-image file (rewriting its outer part in place) and the
// gate's view of it. False when the table cannot be built.
bool BuildGateImages(uint8_t* file, size_t size, std::vector<GateImage>* images);

enum class ImageKind { Single, Multi };

enum class FirmwareLoad {
    Ready,
    CannotOpen, // told
    Failed,     // told when the file could not be read whole; not when it does not parse
    Nested      // a single-image flash found nested images: the file goes to the multi-image one
};

// The firmware a flash sends and the images the gate chooses from. A single-image file is one
// image, the whole file; a multi-image file is cut into the images of its table.
class FlashFirmware {
  public:
    explicit FlashFirmware(ImageKind kind) : m_kind(kind) {}
    FirmwareLoad Load(const FlashState& flash, const wchar_t* path);
    // The images, the kind and the size the gate judges.
    void DescribeTo(GateInput* request) const;
    // The image to send, as GateImageToSend chose it from the request DescribeTo filled.
    const GateImage& Image(int32_t chosen) const;
    // The transfer has ended: a single-image file lets its copy go at once, so that the copy it
    // may share with other tools is not held through the reboot; a multi-image file keeps its
    // own until the flash ends.
    void TransferEnded();

  private:
    ImageKind m_kind;
    FirmwareFile m_file;
    GateImage m_whole{nullptr, 0};
    std::vector<GateImage> m_images;
};
