/*
 * Checks a MOCF container and computes its SHA-1 digest. Parse goes from the header to the bounds,
 * then to the format, digest and compatible-products records, and stops at the first failure,
 * which Fail stores for FailedCheck and FailedRecord. The bounds check must come before the record
 * checks because they read values without testing them against the file's end. ComputeDigest does
 * its own walk and can be called without Parse.
 */
#include "mocf_shared/MocfParser.h"

#include <cstring>

#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/invariant.h"

namespace {
constexpr const char kSource[] = "mocf_shared/MocfParser";

// The digest record cannot cover its own value, and the two trailing types can change without
// altering the digest.
bool LeftOutOfDigest(uint32_t type) {
    return type == MOCF_REC_DIGEST || type == MOCF_REC_TRAILING_2 || type == MOCF_REC_TRAILING_3;
}
} // namespace

CMocfParser::CMocfParser(const void* file, size_t fileSize) : CTlvContainerParser(file, fileSize) {}

bool CMocfParser::Parse() {
    // Clearing both fields keeps a failure from an earlier call from being reported after a
    // success.
    m_FailedCheck = MocfCheck::None;
    m_pFailedRecord = nullptr;
    if (!m_pTlvContainer || m_nAvailable < 8) return Fail(MocfCheck::Header);
    if (TlvType(m_pTlvContainer) != MOCF_MAGIC) return Fail(MocfCheck::Magic);
    // Every later walk may then trust the records to lie inside the file.
    if (!WalkInBounds()) return Fail(MocfCheck::Bounds);

    const TlvRecord* record = nullptr;
    int32_t position = 0;
    // Positions count from 1, so the format record must be the very first one.
    if (!FindRecord(MOCF_REC_FORMAT, &record, &position) || position != 1) return Fail(MocfCheck::Format);
    if (TlvLength(record) < 1 || TlvValue(record)[0] != 0) return Fail(MocfCheck::Format, record);

    // A file without a digest record passes this step; if present, the record must come second and
    // match the bytes in memory.
    if (FindRecord(MOCF_REC_DIGEST, &record, &position)) {
        if (position != 2 || TlvLength(record) != MOCF_DIGEST_SIZE)
            return Fail(MocfCheck::DigestRecord, record);
        uint8_t digest[MOCF_DIGEST_SIZE];
        if (!ComputeDigest(digest)) return Fail(MocfCheck::DigestCount);
        if (std::memcmp(digest, TlvValue(record), MOCF_DIGEST_SIZE) != 0)
            return Fail(MocfCheck::DigestMismatch, record);
    }

    // The list is optional at this level. CGen6MocfParser::Parse makes it compulsory.
    if (FindRecord(MOCF_REC_COMPAT_PRODUCTS, &record, nullptr)) {
        CMocfCompatProdParser compat(
            record, m_nAvailable - static_cast<size_t>(record->Bytes() - m_pTlvContainer->Bytes()));
        if (!compat.Validate()) return Fail(MocfCheck::CompatList, record);
    }
    return true;
}

bool CMocfParser::ComputeDigest(uint8_t* digest) {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    m_Sha1.Reset();
    if (m_nAvailable < 8) {
        // The digest buffer is written on every path, so a false result still leaves 20 bytes
        // there that must not be taken for the container's digest.
        m_Sha1.Final(digest);
        return false;
    }
    // The header is hashed too, so changing the container's length changes the digest even when
    // the added records are left out of it.
    m_Sha1.Update(m_pTlvContainer->Bytes(), 8);
    uint32_t length = TlvLength(m_pTlvContainer);
    if (uint64_t(length) > m_nAvailable - 8) {
        m_Sha1.Final(digest);
        return false;
    }
    // The count is exact only when the steps add up to the length; a record that would pass
    // the end is not hashed (it lies outside the container) and the count stays non-zero.
    uint64_t count = length;
    const uint8_t* record = m_pTlvContainer->Value();
    while (count > 0) {
        // Fewer than eight bytes cannot hold a record header, and reading the length at record + 4
        // could pass the end. The remainder makes the result false.
        if (count < 8) break;
        uint64_t step = TlvStep(TlvReadU32(record + 4));
        if (step > count) break;
        // A record left out of the hash still uses up its share of the count below. The cast loses
        // nothing, as step is at most count, which began as a 32-bit length. Steps of 12 and 28
        // take a length of 40 to 0, giving true.
        if (!LeftOutOfDigest(TlvReadU32(record))) m_Sha1.Update(record, static_cast<uint32_t>(step));
        count -= step;
        record += step;
    }
    m_Sha1.Final(digest);
    return count == 0;
}

bool CMocfParser::CollectNestedImages(std::vector<std::pair<uint32_t, uint32_t>>* list) {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    // The walk below moves the parser's shared position. Saving and restoring it lets a caller in
    // the middle of its own walk carry on.
    TlvObjectFind saved = m_ObjectFind;
    bool found = false;
    for (const TlvRecord* r = FirstRecord(); r; r = NextRecord()) {
        if (TlvType(r) != MOCF_REC_NESTED_IMAGE) continue;
        // With a null list the method just answers whether there is such a record. Entries already
        // in the list are kept.
        if (list) list->emplace_back(TlvType(r), TlvLength(r));
        found = true;
    }
    m_ObjectFind = saved;
    return found;
}

const char* MocfCheckText(MocfCheck check) {
    switch (check) {
    case MocfCheck::None:
        return "every check passes";
    case MocfCheck::Header:
        return "the file is shorter than a container header";
    case MocfCheck::Magic:
        return "the file does not begin with \"MOCF\"";
    case MocfCheck::Bounds:
        return "the container or one of its records reaches past the bytes of the file";
    case MocfCheck::Format:
        return "the format record is not the first record or does not begin with 0";
    case MocfCheck::DigestRecord:
        return "the digest record is not the second record or is not 20 bytes long";
    case MocfCheck::DigestCount:
        return "the records do not add up to the container's length";
    case MocfCheck::DigestMismatch:
        return "the stored SHA-1 digest is not the digest of the file";
    case MocfCheck::CompatList:
        return "the compatible products record's count does not match its length";
    case MocfCheck::NoCompatList:
        return "the file has no compatible products record";
    case MocfCheck::CompatMix:
        return "the compatible products list ids 2 and 3 but the file has no 0x60000000 firmware image";
    case MocfCheck::ObjectRecord:
        return "an object record does not check out";
    case MocfCheck::NoMemory:
        return "no memory was left to check a record";
    case MocfCheck::Repeated:
        return "a record that may appear once appears again";
    }
    // Reached for a value outside the enumeration. There is no default case, so compilers that
    // warn about unhandled enumerators can point out a new check without a text.
    return "unknown check";
}
