/*
 * Builds uncompressed zip archives in memory and signs byte strings with libsodium. MakeZip writes
 * each item's local header, name and raw data to the output while adding a matching central
 * directory entry to a second buffer, then appends that directory and the end record that points
 * at it. A SigningKey draws one Ed25519 key pair when constructed and keeps it, so every Sign
 * result from the same object verifies against its PublicHex string.
 */
#pragma once
// Software packages made by tests: zip files written entry by entry (stored, with Unix modes, so a
// test can make links, executables and names a zip tool would refuse) and their detached
// Ed25519 signatures under a key pair made for the test.
#include <sodium.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace ZTest {

struct ZipItem {
    std::string name;
    std::string data;
    uint32_t mode = 0100644; // file type and permissions, as st_mode
};

// Appends the lowest bytes of value, least significant first, as zip fields need; PutLE(s, 0x0102,
// 2) adds 0x02 then 0x01, and any bits above 8 * bytes are dropped.
inline void PutLE(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((value >> (8 * i)) & 0xFF);
}

// Sizes and offsets go into 32-bit fields and counts and name lengths into 16-bit ones, with no
// Zip64 records, so the result holds only for archives under 4 GiB with at most 65535 items.
inline std::string MakeZip(const std::vector<ZipItem>& items)
{
    constexpr uint32_t kDosDate = 0x21; // 1980-01-01
    // Version made by: host byte 3 tells readers the external attributes carry Unix modes, and 20
    // stands for version 2.0.
    constexpr uint32_t kMadeByUnix = (3u << 8) | 20u;
    std::string out;
    std::string central;
    for (const ZipItem& item : items) {
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), uInt(item.data.size())));
        // Kept for the central entry, which must point back at this local header.
        const uint32_t offset = uint32_t(out.size());
        PutLE(out, 0x04034b50, 4);
        PutLE(out, 20, 2);
        PutLE(out, 0, 2);
        PutLE(out, 0, 2); // stored
        PutLE(out, 0, 2);
        PutLE(out, kDosDate, 2);
        PutLE(out, crc, 4);
        PutLE(out, uint32_t(item.data.size()), 4);
        PutLE(out, uint32_t(item.data.size()), 4);
        PutLE(out, uint32_t(item.name.size()), 2);
        PutLE(out, 0, 2);
        out += item.name;
        out += item.data;

        PutLE(central, 0x02014b50, 4);
        PutLE(central, kMadeByUnix, 2);
        PutLE(central, 20, 2);
        PutLE(central, 0, 2);
        PutLE(central, 0, 2);
        PutLE(central, 0, 2);
        PutLE(central, kDosDate, 2);
        PutLE(central, crc, 4);
        PutLE(central, uint32_t(item.data.size()), 4);
        PutLE(central, uint32_t(item.data.size()), 4);
        PutLE(central, uint32_t(item.name.size()), 2);
        PutLE(central, 0, 2);
        PutLE(central, 0, 2);
        PutLE(central, 0, 2);
        PutLE(central, 0, 2);
        // A Unix st_mode lives in the high 16 bits of the external attributes, which is how mode
        // 0100755 marks an executable.
        PutLE(central, item.mode << 16, 4);
        PutLE(central, offset, 4);
        central += item.name;
    }
    const uint32_t centralOffset = uint32_t(out.size());
    out += central;
    PutLE(out, 0x06054b50, 4);
    PutLE(out, 0, 2);
    PutLE(out, 0, 2);
    PutLE(out, uint32_t(items.size()), 2);
    PutLE(out, uint32_t(items.size()), 2);
    PutLE(out, uint32_t(central.size()), 4);
    PutLE(out, centralOffset, 4);
    PutLE(out, 0, 2);
    return out;
}

class SigningKey {
public:
    SigningKey()
    {
        // libsodium must be initialised before any key or signing call; a repeat call only reports
        // that it is already set up.
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(m_public, m_secret);
    }
    std::string Sign(const std::string& message) const
    {
        unsigned char sig[crypto_sign_BYTES];
        // Detached: only the signature of crypto_sign_BYTES is produced, not the signed message,
        // so message and signature travel separately.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             m_secret);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
    std::string PublicHex() const
    {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        // High nibble first, so the byte 0x3A gives "3a" and the whole key gives twice
        // crypto_sign_PUBLICKEYBYTES characters.
        for (unsigned char b : m_public) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }

private:
    unsigned char m_public[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_secret[crypto_sign_SECRETKEYBYTES];
};

// A first entry that proves it ran: it writes "started" into the marker file.
inline ZipItem MarkerProgram(const std::string& markerPath, const std::string& name = "setup.sh")
{
    // Mode 0100755 makes the script an executable regular file.
    return {name, "#!/bin/sh\necho started > '" + markerPath + "'\n", 0100755};
}

} // namespace ZTest
