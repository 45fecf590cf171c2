#pragma once
// Snapshot files ("*.zvs"): the setup data collected from the devices of the network, one record
// per device and kind of data. Integers are big-endian, names UTF-8 with a terminating zero.
//
//   file:   magic u32 (0xC05F0102 written, 0xC05F0101 also read), record count s32, records
//   record: end offset u64 (absolute position after the record), identifier fields as u32, u32,
//           u64 (u32 in 0xC05F0101 files), u32; device name; machine name; order s8; kind s8;
//           item count s32; items
//   item:   offset u32, length u16, the bytes
//
// Plain functions on memory and files, no JUCE: the manager's dialogs put their prompts on top.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/ValueTypes.h"

constexpr uint32_t kSnapshotMagic = 0xC05F0102;
constexpr uint32_t kSnapshotMagicOld = 0xC05F0101; // third identifier field 32 bits wide
constexpr size_t kSnapshotHeaderSize = 8;
constexpr size_t kSnapshotMaxItemLength = 0xFFFF;
constexpr const char* kSnapshotExtension = ".zvs";

// Kinds of data a record holds.
constexpr int kSnapshotKindSystem = 1;        // system data and connections
constexpr int kSnapshotKindApplication = 2;   // application data
constexpr int kSnapshotKindAdditional = 3;    // additional application data

// LoadSnapshotFile and DecodeSnapshotFile results.
enum class [[nodiscard]] ESnapshotLoadResult {
    kSnapshotLoadOk = 0,
    kSnapshotLoadMissing = 1,
    kSnapshotLoadCannotOpen = 2,
    kSnapshotLoadDamaged = 3,
};
using enum ESnapshotLoadResult;

struct SnapshotItem {
    uint32_t offset = 0;       // position of the block in the device's data
    std::vector<uint8_t> data; // at most kSnapshotMaxItemLength bytes
};

struct SnapshotRecord {
    ZVNS::DeviceID device;
    std::string deviceName;  // UTF-8
    std::string machineName; // UTF-8; empty for a device without a machine
    int order = 0;           // larger values are restored first; one signed byte in the file
    int kind = 0;            // kSnapshotKind*; one signed byte in the file
    std::vector<SnapshotItem> items;

    // The device name, then " on " and the machine name when there is one.
    std::string GetDisplayText() const;
};

// -1, 0 or 1: larger order first, then device identifier ascending, then kind ascending.
int CompareSnapshotRecords(const SnapshotRecord& a, const SnapshotRecord& b);

// Records kept in CompareSnapshotRecords order; a record equal to others goes after them.
class SnapshotRecordList {
public:
    void Insert(std::unique_ptr<SnapshotRecord> record);
    size_t size() const { return m_records.size(); }
    bool empty() const { return m_records.empty(); }
    const SnapshotRecord& operator[](size_t i) const { return *m_records[i]; }
    void clear() { m_records.clear(); }

    auto begin() const { return m_records.begin(); }
    auto end() const { return m_records.end(); }

private:
    std::vector<std::unique_ptr<SnapshotRecord>> m_records;
};

// The file's bytes for the list (magic 0xC05F0102); none when an item is longer than
// kSnapshotMaxItemLength or a count does not fit its field, since the file could not hold it.
std::optional<std::vector<uint8_t>> EncodeSnapshotFile(const SnapshotRecordList& records);

// Appends the records of a file's bytes to the list: kSnapshotLoadOk, or kSnapshotLoadDamaged
// for a foreign or damaged content, in which case the records before the damaged one stay.
ESnapshotLoadResult DecodeSnapshotFile(const uint8_t* data, size_t size, SnapshotRecordList& records);

// kSnapshotLoad*: the file's records appended to the list.
ESnapshotLoadResult LoadSnapshotFile(const std::filesystem::path& path, SnapshotRecordList& records);

// Writes the list to a temporary file beside `path`, checks that every byte reached the disk,
// then renames it over `path`. False on any error, with the file at `path` left as it was.
bool WriteSnapshotFile(const SnapshotRecordList& records, const std::filesystem::path& path);

// What SaveSnapshotFile asks the user; the manager's dialogs answer it.
class ISnapshotSavePrompts {
public:
    virtual ~ISnapshotSavePrompts() = default;
    // "Overwrite confirmation": true for "Yes".
    virtual bool ConfirmOverwrite(const std::filesystem::path& path) = 0;
    // "Choose the file to save..." (filter "*.zvs", with the chooser's own overwrite warning);
    // none when the user cancels.
    virtual std::optional<std::filesystem::path> ChooseFile() = 0;
};

// The texts of the overwrite question.
constexpr const char* kSnapshotOverwriteTitle = "Overwrite confirmation";
constexpr const char* kSnapshotOverwriteYes = "Yes";
constexpr const char* kSnapshotOverwriteYesTooltip = "Overwrite the file";
constexpr const char* kSnapshotOverwriteNo = "No";
constexpr const char* kSnapshotOverwriteNoTooltip = "Choose another file name";
constexpr const char* kSnapshotChooserTitle = "Choose the file to save...";
constexpr const char* kSnapshotChooserFilter = "*.zvs";
// "The file "<path>" already exists.\n Do you want to overwrite it?"
std::string SnapshotOverwriteMessage(const std::filesystem::path& path);

// Saves the list at `path`: an existing file is replaced only after the user confirms; a refused
// or read-only file leads to the file chooser. False when the user cancels the chooser or the
// file cannot be written.
bool SaveSnapshotFile(const SnapshotRecordList& records, std::filesystem::path path, ISnapshotSavePrompts& prompts);
