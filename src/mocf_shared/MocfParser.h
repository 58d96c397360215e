// The MOCF file: container checks and digest (CMocfParser) and the complete check of a Gen6
// file (CGen6MocfParser). Built over the start of the file buffer, with the number of bytes
// loaded; the buffer must stay alive and unchanged while the parser or its records are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "mocf_shared/TlvContainerParser.h"
#include "mocf_shared/sha1.h"

inline constexpr uint32_t MOCF_MAGIC = 0x46434F4D; // "MOCF"
inline constexpr uint32_t MOCF_REC_FORMAT = 0;
inline constexpr uint32_t MOCF_REC_DIGEST = 1;
inline constexpr uint32_t MOCF_REC_COMPAT_PRODUCTS = 2;
inline constexpr uint32_t MOCF_REC_NESTED_MOCF = 0x50000000;
inline constexpr uint32_t MOCF_REC_FIRMWARE = 0x60000000;
inline constexpr uint32_t MOCF_REC_FIRMWARE_ALT = 0x60000001;
inline constexpr uint32_t MOCF_REC_USER_FILE = 0x60000002;
inline constexpr uint32_t MOCF_REC_SW_KEYS = 0x60000003;
inline constexpr uint32_t MOCF_REC_CUSTOM_DEF_MENU = 0x60000004;
inline constexpr uint32_t MOCF_REC_MENU_SETTINGS = 0x60000005;
inline constexpr uint32_t MOCF_REC_UNCHECKED_6 = 0x60000006;
inline constexpr uint32_t MOCF_REC_EXECUTE_MENU = 0x60000007;
inline constexpr uint32_t MOCF_REC_NESTED_IMAGE = 0x6000000A;
inline constexpr uint32_t MOCF_REC_TRAILING_2 = 0x70000002;
inline constexpr uint32_t MOCF_REC_TRAILING_3 = 0x70000003;
inline constexpr uint32_t MOCF_DIGEST_SIZE = 20;

// The check that made Parse fail, so that a caller can say why a file does not verify.
enum class MocfCheck {
    None,
    Header,         // fewer bytes than a container header
    Magic,          // the container is not "MOCF"
    Bounds,         // the container or a record passes the loaded bytes, or stray bytes in it
    Format,         // the format record is not first or does not start with 0
    DigestRecord,   // the digest record is not second or not 20 bytes
    DigestCount,    // the records do not add up to the container's length
    DigestMismatch, // the stored digest is not the digest of the container
    CompatList,     // the compatible-products count does not match its length
    NoCompatList,   // no compatible-products record
    CompatMix,      // ids 2 and 3 listed with high records but no 0x60000000 image
    ObjectRecord,   // an object record does not check out (FailedRecord says which)
    NoMemory,       // no memory for a record's parser
    Repeated,       // a record type that may appear once appears again (FailedRecord)
};
// The check in words, without a final stop.
const char* MocfCheckText(MocfCheck check);

class CMocfParser : public CTlvContainerParser {
  public:
    CMocfParser(const void* file, size_t fileSize);

    // Why the last Parse failed (None after a success) and the record it failed on, if any.
    MocfCheck FailedCheck() const { return m_FailedCheck; }
    const TlvRecord* FailedRecord() const { return m_pFailedRecord; }

    // Container checks: magic, format record, digest record, compatible-products length.
    bool Parse();
    // Digest of the container as it is now in memory; true when the records add up exactly
    // to the container's length.
    bool ComputeDigest(uint8_t* digest);
    // Appends (type, length) of every top-level nested image record; true when one was found.
    bool CollectNestedImages(std::vector<std::pair<uint32_t, uint32_t>>* list);

  protected:
    // Notes the failed check; always false, so a check can return it.
    bool Fail(MocfCheck check, const TlvRecord* record = nullptr) {
        m_FailedCheck = check;
        m_pFailedRecord = record;
        return false;
    }

    CSha1 m_Sha1;
    MocfCheck m_FailedCheck = MocfCheck::None;
    const TlvRecord* m_pFailedRecord = nullptr;
};

class CGen6MocfParser : public CMocfParser {
  public:
    CGen6MocfParser(const void* file, size_t fileSize) : CMocfParser(file, fileSize) {}

    // The complete check of a Gen6 file (defined with the object-record parsers).
    virtual bool Parse();
};
