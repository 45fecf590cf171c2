#pragma once
// What makes a downloaded software package safe to start: a private folder made for it, the
// detached Ed25519 signature of the package checked against the public key from the settings
// before anything is read from the zip, entries that would land outside the folder refused
// before anything is written, and the package's first entry started only when it is an
// executable file of the package. A failure leaves nothing of the package behind.
// Thread safety: plain functions on files; the settings are read on any thread.
#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

#include "manager/shell/ManagerSettings.h"

namespace SoftwarePackage {

// The upgrade server's address (its path ends with "/Upgrader.ashx"); none is built in.
inline constexpr ManagerSettings::Key<const char*> kServerAddress{"SoftwareUpgrade_Server", ""};
// The Ed25519 public key that signs the packages, as 64 hexadecimal digits.
inline constexpr ManagerSettings::Key<const char*> kPublicKey{"SoftwareUpgrade_PublicKey", ""};

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
constexpr const char* kFolderPrefix = "zvupgrade-";
constexpr const char* kPackageFileName = "package.zip";
constexpr const char* kSignatureFileName = "package.zip.sig";
constexpr const char* kUnpackFolderName = "unpacked";

using PublicKey = std::array<uint8_t, kPublicKeyBytes>;

// False for anything but 64 hexadecimal digits (spaces around them are allowed).
bool ParsePublicKey(const juce::String& text, PublicKey& key);

// A new folder only this user can enter, under the system's temporary folder; an empty File
// (with the reason in error) when it cannot be made.
juce::File CreatePrivateFolder(juce::String& error);

// The package's signature holds for the key.
juce::Result VerifySignature(const juce::File& package, const juce::File& signature, const PublicKey& key);

// Longer than any path of a package; JUCE walks a path's folders recursively.
constexpr int kMaxEntryNameLength = 1024;
constexpr int kMaxEntryDepth = 64;

// Why the entry's name may not be unpacked ("" when it may): absolute paths, "..", links, names
// too long or too deep.
juce::String RefusedEntry(const juce::ZipFile::ZipEntry& entry);

// Checks every entry, then unpacks them all into folder (made here, and deleted again on any
// failure). program becomes the first entry's file when that is an executable file, else an
// empty File.
juce::Result Unpack(const juce::File& package, const juce::File& folder, juce::File& program);

} // namespace SoftwarePackage
