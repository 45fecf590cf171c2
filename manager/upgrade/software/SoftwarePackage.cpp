/*
 * These functions take a downloaded package from raw files to a program that can be started: a key
 * parsed from hexadecimal, a mode-0700 temporary folder, a libsodium detached check over the whole
 * package file, a check on each entry's name, and unpacking. Unpack runs RefusedEntry over all
 * entries before it makes any folder, so a refused package writes nothing. A failed extraction
 * deletes the folder again.
 */
#include "manager/upgrade/software/SoftwarePackage.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "manager/shell/MarkupNesting.h"

namespace SoftwarePackage {
namespace {

// Unix file modes sit in the upper half of a zip entry's external attributes.
constexpr int kUnixModeShift = 16;

uint32_t UnixMode(const juce::ZipFile::ZipEntry& entry)
{
    // For example, attributes 0x81ED0000 give 0x81ED, octal 100755: a regular file with mode 755.
    return entry.externalFileAttributes >> kUnixModeShift;
}

bool IsDirectoryEntry(const juce::ZipFile::ZipEntry& entry)
{
    return entry.filename.endsWithChar('/') || entry.filename.endsWithChar('\\');
}

} // namespace

bool ParsePublicKey(const juce::String& text, PublicKey& key)
{
    const juce::String hex = text.trim();
    // The trimmed text must be exactly 64 hexadecimal digits. Digit pair i fills key[i], so "0a"
    // in first place makes key[0] equal 10.
    if (hex.length() != int(2 * kPublicKeyBytes) || !hex.containsOnly("0123456789abcdefABCDEF"))
        return false;
    for (size_t i = 0; i < kPublicKeyBytes; ++i)
        key[i] = uint8_t(hex.substring(int(2 * i), int(2 * i + 2)).getHexValue32());
    return true;
}

juce::File CreatePrivateFolder(juce::String& error)
{
    const juce::File temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    // mkdtemp replaces the six X's in place, so pattern then holds the created folder's path.
    std::string pattern = temp.getChildFile(juce::String(kFolderPrefix) + "XXXXXX").getFullPathName().toStdString();
    // mkdtemp makes the folder with mode 0700 under a name nobody can guess or take first.
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "No folder could be made for the download in " + temp.getFullPathName() + ".";
        return {};
    }
    return juce::File(juce::String(pattern));
}

juce::Result VerifySignature(const juce::File& package, const juce::File& signature, const PublicKey& key)
{
    // sodium_init returns 1 when already initialised, so only a negative result counts as failure
    // and the function may be called repeatedly.
    if (sodium_init() < 0)
        return juce::Result::fail("The signature checker could not start.");
    juce::MemoryBlock sig;
    if (!signature.loadFileAsData(sig) || sig.getSize() != kSignatureBytes)
        return juce::Result::fail("The package's signature is not a signature: the package was not installed.");
    juce::MemoryMappedFile mapped(package, juce::MemoryMappedFile::readOnly);
    const juce::int64 size = package.getSize();
    // An empty package maps to no data, so the mapping is checked only when there are bytes; its
    // length must then equal the file size.
    if (size > 0 && (mapped.getData() == nullptr || juce::int64(mapped.getSize()) != size))
        return juce::Result::fail("The downloaded package could not be read.");
    const auto* data = static_cast<const unsigned char*>(mapped.getData());
    // The signed message is the whole package file; a zero return means the 64-byte signature
    // matches under key.
    if (crypto_sign_verify_detached(static_cast<const unsigned char*>(sig.getData()), size > 0 ? data : nullptr,
                                    (unsigned long long)size, key.data()) != 0)
        return juce::Result::fail("The package's signature does not match: the package was not installed.");
    return juce::Result::ok();
}

juce::String RefusedEntry(const juce::ZipFile::ZipEntry& entry)
{
    // The name's bytes are looked at before JUCE walks it: a malformed UTF-8 sequence carries its
    // string walk past the end, and such a name sent its folder check into endless recursion.
    const char* raw = entry.filename.toRawUTF8();
    const std::string_view bytes(raw, std::strlen(raw));
    if (!MarkupNesting::IsValidUtf8(bytes))
        return "a name that is not UTF-8 text";
    // Bytes of 0x80 and above pass here, as parts of the UTF-8 sequences already checked.
    for (const char c : bytes)
        if (uint8_t(c) < 0x20 || c == 0x7f)
            return "a name with control characters";
    const juce::String name = entry.filename.replaceCharacter('\\', '/');
    if (name.isEmpty())
        return "an entry without a name";
    // JUCE takes a name that starts with '~' for a path from a home folder.
    if (name.startsWithChar('/') || name.startsWithChar('~') || (name.length() >= 2 && name[1] == ':'))
        return "an absolute path (" + name + ")";
    if (name.length() > kMaxEntryNameLength)
        return "a name longer than " + juce::String(kMaxEntryNameLength) + " characters";
    juce::StringArray parts;
    parts.addTokens(name, "/", "");
    // Depth counts the tokens between slashes, so "a/b/c" has three.
    if (parts.size() > kMaxEntryDepth)
        return "a path deeper than " + juce::String(kMaxEntryDepth) + " folders";
    if (parts.contains(".."))
        return "a path that leaves the package's folder (" + name + ")";
    // JUCE lists no name made only of dots, so such a file could be neither checked nor removed.
    for (const juce::String& part : parts)
        if (part.length() > 2 && part.containsOnly("."))
            return "a name made only of dots (" + name + ")";
    // Either the entry's own link flag or a link type in its Unix mode marks it as a link.
    if (entry.isSymbolicLink || (UnixMode(entry) & S_IFMT) == S_IFLNK)
        return "a link (" + name + ")";
    return {};
}

juce::Result Unpack(const juce::File& package, const juce::File& folder, juce::File& program)
{
    program = juce::File();
    juce::ZipFile zip(package);
    if (zip.getNumEntries() == 0)
        return juce::Result::fail("The package is not a zip file, or it is empty: nothing was installed.");
    for (int i = 0; i < zip.getNumEntries(); ++i) {
        const juce::String refused = RefusedEntry(*zip.getEntry(i));
        if (refused.isNotEmpty())
            return juce::Result::fail("The package holds " + refused + ": nothing was installed.");
    }
    // An existing folder is refused, so unpacked files never mix with ones already there.
    if (folder.exists() || !folder.createDirectory())
        return juce::Result::fail("The folder " + folder.getFullPathName() + " could not be made: nothing was installed.");
    for (int i = 0; i < zip.getNumEntries(); ++i) {
        const juce::ZipFile::ZipEntry& entry = *zip.getEntry(i);
        const juce::Result r =
            zip.uncompressEntry(i, folder, juce::ZipFile::OverwriteFiles::yes, juce::ZipFile::FollowSymlinks::no);
        if (r.failed()) {
            folder.deleteRecursively();
            return juce::Result::fail("The package could not be unpacked (" + r.getErrorMessage() +
                                      "): nothing was installed.");
        }
        const juce::File file = folder.getChildFile(entry.filename.replaceCharacter('\\', '/'));
        // Any execute bit (owner, group or others) in the stored mode gives the written file
        // execute permission.
        if (!IsDirectoryEntry(entry) && (UnixMode(entry) & 0111) != 0)
            file.setExecutePermission(true);
    }
    const juce::ZipFile::ZipEntry& first = *zip.getEntry(0);
    const juce::File firstFile = folder.getChildFile(first.filename.replaceCharacter('\\', '/'));
    const uint32_t mode = UnixMode(first);
    // The first entry becomes the program only if its stored mode is a regular file with the owner
    // execute bit, and the written file exists inside folder and is not a link. Otherwise program
    // stays empty and the result is still ok.
    if (!IsDirectoryEntry(first) && (mode & S_IFMT) == S_IFREG && (mode & S_IXUSR) != 0 && firstFile.existsAsFile() &&
        !firstFile.isSymbolicLink() && firstFile.isAChildOf(folder))
        program = firstFile;
    return juce::Result::ok();
}

} // namespace SoftwarePackage
