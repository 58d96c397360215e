/*
 * Steps through the records packed one after another in a container's value and stops before
 * reading past the loaded bytes. FirstRecord and NextRecord share one cursor, m_ObjectFind;
 * FindRecord and WalkInBounds borrow it for a walk of their own and then put it back. The overrun
 * flag is not put back: once a walk has set it, it stays set for the life of the parser.
 */
#include "mocf_shared/TlvContainerParser.h"

#include "mocf_shared/invariant.h"

namespace {
constexpr const char kSource[] = "mocf_shared/TlvContainerParser";
constexpr uint32_t kMaxContainerLength = 0x7FFFFFFFu; // the walk counts in signed 32 bits
} // namespace

CTlvContainerParser::CTlvContainerParser(const void* container, size_t available)
    : m_pTlvContainer(AsTlvRecord(container)), m_ObjectFind{nullptr, 0},
      m_nAvailable(container ? available : 0), m_bWalkOverran(false) {}

const TlvRecord* CTlvContainerParser::GetTlvContainer() const {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    return m_pTlvContainer;
}

uint32_t CTlvContainerParser::GetLength() const {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    return m_nAvailable >= 8 ? TlvLength(m_pTlvContainer) : 0;
}

const TlvRecord* CTlvContainerParser::StartWalk() {
    // The cursor is set before the checks, so a rejected container leaves a non-null record with 0
    // bytes remaining: NextRecord then passes its invariant and Step returns null.
    m_ObjectFind.pRecord = m_nAvailable >= 8 ? AsTlvRecord(m_pTlvContainer->Value()) : m_pTlvContainer;
    m_ObjectFind.nRemaining = 0;
    if (m_nAvailable < 8) {
        m_bWalkOverran = true;
        return nullptr;
    }
    uint32_t length = TlvLength(m_pTlvContainer);
    // The subtraction cannot wrap, because fewer than 8 available bytes were turned away above.
    if (length > kMaxContainerLength || length > m_nAvailable - 8) {
        m_bWalkOverran = true; // the container passes the loaded bytes
        return nullptr;
    }
    if (length < 8) {
        // Empty; stray bytes that cannot hold a record header make the container malformed.
        if (length != 0) m_bWalkOverran = true;
        return nullptr;
    }
    m_ObjectFind.nRemaining = static_cast<int32_t>(length);
    const TlvRecord* first = m_ObjectFind.pRecord;
    if (8u + uint64_t(TlvLength(first)) > length) {
        m_bWalkOverran = true;
        return nullptr;
    }
    return first;
}

const TlvRecord* CTlvContainerParser::Step() {
    const TlvRecord* current = m_ObjectFind.pRecord;
    int64_t remaining = m_ObjectFind.nRemaining;
    if (remaining < 8) return nullptr; // no current record (empty or rejected container)
    uint64_t step = TlvStep(TlvLength(current));
    // The last record may lack its padding: it then ends the walk like an exact fit.
    if (uint64_t(remaining) <= step) return nullptr;
    // With 29 bytes remaining and a 5-byte value, step is 8 + 5 + 3 = 16 and rest is 13, so
    // another 5-byte record fits exactly. With 20 remaining, rest is 4, too short for a header,
    // and the walk counts as overrun. Testing rest first guards the read of the next length.
    int64_t rest = remaining - static_cast<int64_t>(step);
    const TlvRecord* next = AsTlvRecord(current->Bytes() + step);
    if (rest < 8 || 8u + uint64_t(TlvLength(next)) > uint64_t(rest)) {
        m_bWalkOverran = true;
        return nullptr;
    }
    m_ObjectFind.pRecord = next;
    m_ObjectFind.nRemaining = static_cast<int32_t>(rest);
    return next;
}

const TlvRecord* CTlvContainerParser::FirstRecord() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    return StartWalk();
}

const TlvRecord* CTlvContainerParser::NextRecord() {
    // A FindRecord before the first FirstRecord does not satisfy this, since it restores the null
    // cursor.
    MOCF_INVARIANT(m_ObjectFind.pRecord, kSource);
    return Step();
}

bool CTlvContainerParser::FindRecord(uint32_t type, const TlvRecord** record, int32_t* position) {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    TlvObjectFind saved = m_ObjectFind;
    bool found = false;
    int32_t place = 1;
    for (const TlvRecord* r = StartWalk(); r; r = Step(), ++place) {
        if (TlvType(r) == type) {
            if (record) *record = r;
            if (position) *position = place;
            found = true;
            // Stopping at the match leaves later records unchecked; WalkInBounds is the call that
            // goes to the end.
            break;
        }
    }
    m_ObjectFind = saved;
    return found;
}

bool CTlvContainerParser::WalkInBounds() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    TlvObjectFind saved = m_ObjectFind;
    for (const TlvRecord* r = StartWalk(); r; r = Step()) {
    }
    m_ObjectFind = saved;
    return !m_bWalkOverran;
}
