// SHA-1 (FIPS 180-1) behind the CHash interface; the context and result codes are those of the
// RFC 3174 sample code.
#pragma once

#include <cstdint>

enum {
    shaSuccess = 0,
    shaNull = 1,         // null context, buffer or digest
    shaInputTooLong = 2, // not used: an overflowing length poisons the context with 1
    shaStateError = 3    // input after the digest was finalised
};

inline constexpr int SHA1HashSize = 20;

struct SHA1Context {
    uint32_t Intermediate_Hash[SHA1HashSize / 4];
    uint32_t Length_Low; // message length in bits
    uint32_t Length_High;
    int16_t Message_Block_Index;
    uint8_t Message_Block[64];
    int32_t Computed;
    int32_t Corrupted;
};

class CHash {
  public:
    virtual int Compute(const uint8_t* pBuffer, uint32_t length, uint8_t* pDigest) = 0;
    virtual void Reset() = 0;
    virtual int Update(const uint8_t* pBuffer, uint32_t length) = 0;
    virtual int Final(uint8_t* pDigest) = 0;

  protected:
    CHash() = default;
    ~CHash() = default; // never deleted through the interface
};

class CSha1 : public CHash {
  public:
    // Starts reset, so a context never holds indeterminate values.
    CSha1() { Reset(); }
    int Compute(const uint8_t* pBuffer, uint32_t length, uint8_t* pDigest) override;
    void Reset() override;
    int Update(const uint8_t* pBuffer, uint32_t length) override;
    int Final(uint8_t* pDigest) override;

    SHA1Context m_Sha1Context;

  private:
    void PadMessage();
};
