/*
 * Encodes and decodes snapshot files in memory with a pair of big-endian byte helpers, then builds
 * file loading and saving on top. Encoding writes each record with a placeholder end offset and
 * patches it once the record's size is known. Decoding checks every record against that offset and
 * inserts it into the list in sort order, so the order in the file does not matter. Saving writes
 * a complete temporary file, syncs it and renames it over the target; the prompt loop first
 * decides whether the user must pick another path.
 */
#include "manager/views/snapshot/SnapshotFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace {

// Appends to a growing byte vector, most significant byte first; Position and PatchU64 let a
// caller reserve a field and fill it in later.
class BigEndianWriter {
public:
    void U8(uint8_t v) { m_bytes.push_back(v); }
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void U64(uint64_t v) { Put(v, 8); }
    void Text(const std::string& text)
    {
        // A zero byte inside a name ends it, as it does for the reader.
        const size_t n = std::min(text.size(), std::strlen(text.c_str()));
        // For "ab\0c" n is 2, so the bytes written are a, b and the terminating zero.
        m_bytes.insert(m_bytes.end(), text.begin(), text.begin() + std::ptrdiff_t(n));
        m_bytes.push_back(0);
    }
    void Bytes(const std::vector<uint8_t>& data) { m_bytes.insert(m_bytes.end(), data.begin(), data.end()); }
    size_t Position() const { return m_bytes.size(); }
    void PatchU64(size_t at, uint64_t v)
    {
        // Overwrites eight bytes already written at at, lowest byte last: patching 0x0102 writes
        // six zeros, then 0x01 and 0x02. The caller must have reserved those eight bytes, as
        // U64(0) does.
        for (int i = 7; i >= 0; --i, v >>= 8)
            m_bytes[at + size_t(i)] = uint8_t(v);
    }
    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    void Put(uint64_t v, int n)
    {
        // Emits the low n bytes of v, highest first: U16(0x1234) appends 0x12 then 0x34.
        for (int i = n - 1; i >= 0; --i)
            m_bytes.push_back(uint8_t(v >> (8 * i)));
    }
    std::vector<uint8_t> m_bytes;
};

// Reads stop at the end of the data: a read that does not fit fails the reader and yields zero.
class BigEndianReader {
public:
    BigEndianReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // Once false it stays false and every later read yields zero or empty, so a caller can read a
    // run of fields and test ok once.
    bool ok() const { return m_ok; }
    size_t Position() const { return m_pos; }
    size_t Remaining() const { return m_size - m_pos; }

    uint64_t Read(size_t n)
    {
        if (!m_ok || Remaining() < n) {
            m_ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = (v << 8) | m_data[m_pos++];
        return v;
    }
    uint8_t U8() { return uint8_t(Read(1)); }
    uint16_t U16() { return uint16_t(Read(2)); }
    uint32_t U32() { return uint32_t(Read(4)); }
    uint64_t U64() { return Read(8); }

    // Up to the zero byte, which is consumed; fails when there is none.
    std::string Text()
    {
        if (!m_ok)
            return {};
        const uint8_t* start = m_data + m_pos;
        // memchr looks only at the remaining bytes, so a name without its zero is never read past
        // the end.
        const void* zero = std::memchr(start, 0, Remaining());
        if (!zero) {
            m_ok = false;
            return {};
        }
        const size_t n = size_t(static_cast<const uint8_t*>(zero) - start);
        m_pos += n + 1;
        return std::string(reinterpret_cast<const char*>(start), n);
    }

    bool Bytes(std::vector<uint8_t>& out, size_t n)
    {
        if (!m_ok || Remaining() < n) {
            m_ok = false;
            return false;
        }
        out.assign(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

// One record starting at the reader's position, or none when it is damaged: a field past the
// data, or an end that is not the stored end offset.
std::unique_ptr<SnapshotRecord> DecodeRecord(BigEndianReader& in, bool oldLayout)
{
    // Fields are read with no checks in between; a short read turns every later one into zero, and
    // the single ok test below rejects the record.
    auto record = std::make_unique<SnapshotRecord>();
    const uint64_t endOffset = in.U64();
    record->device.major = uint16_t(in.U32());
    record->device.minor = uint16_t(in.U32());
    // Old-layout files store this field in four bytes and newer ones in eight; the encoder always
    // writes eight.
    record->device.serial = oldLayout ? in.U32() : uint32_t(in.U64());
    record->device.subIndex = uint16_t(in.U32());
    record->deviceName = in.Text();
    record->machineName = in.Text();
    record->order = int8_t(in.U8());
    record->kind = int8_t(in.U8());
    const int32_t itemCount = int32_t(in.U32());
    if (!in.ok())
        return nullptr;
    // A damaged count can claim far more items than the data holds: every item read takes at
    // least its header from the data, so the loop ends at the first item past the end.
    for (int32_t i = 0; i < itemCount; ++i) {
        SnapshotItem item;
        item.offset = in.U32();
        const uint16_t length = in.U16();
        if (!in.Bytes(item.data, length))
            return nullptr;
        record->items.push_back(std::move(item));
    }
    // endOffset counts from the start of the data, as the encoder patches it, so extra or missing
    // bytes inside the record mark it damaged.
    if (in.Position() != endOffset)
        return nullptr;
    return record;
}

// "name.zvs" -> "name.zvs.~<pid>-<n>", created exclusively so two savers never share it.
std::FILE* OpenTemporaryBeside(const std::filesystem::path& path, std::filesystem::path& tempPath)
{
    // The counter keeps increasing across calls, so a name left by an earlier save is skipped on
    // the next try rather than tried again.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = path;
        tempPath += ".~" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        // Mode "x" makes fopen fail with EEXIST when the name exists; that case tries the next
        // number, while any other error gives up at once.
        if (std::FILE* f = std::fopen(tempPath.c_str(), "wbx"))
            return f;
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

} // namespace

std::string SnapshotRecord::GetDisplayText() const
{
    return machineName.empty() ? deviceName : deviceName + " on " + machineName;
}

int CompareSnapshotRecords(const SnapshotRecord& a, const SnapshotRecord& b)
{
    // Higher order sorts first: comparing order 5 with order 2 gives -1.
    if (a.order != b.order)
        return a.order > b.order ? -1 : 1;
    if (const int c = ZVNS::DeviceID::Compare(a.device, b.device))
        return c;
    if (a.kind != b.kind)
        return a.kind < b.kind ? -1 : 1;
    return 0;
}

void SnapshotRecordList::Insert(std::unique_ptr<SnapshotRecord> record)
{
    // upper_bound finds the first record that sorts after the new one, so equal records keep the
    // order in which they were inserted.
    const auto at = std::upper_bound(m_records.begin(), m_records.end(), record,
                                     [](const std::unique_ptr<SnapshotRecord>& a, const std::unique_ptr<SnapshotRecord>& b) {
                                         return CompareSnapshotRecords(*a, *b) < 0;
                                     });
    m_records.insert(at, std::move(record));
}

std::optional<std::vector<uint8_t>> EncodeSnapshotFile(const SnapshotRecordList& records)
{
    // Counts are written as u32 but read back as s32, so anything above INT32_MAX is refused.
    constexpr size_t kMaxCount = size_t(std::numeric_limits<int32_t>::max());
    if (records.size() > kMaxCount)
        return std::nullopt;
    BigEndianWriter out;
    out.U32(kSnapshotMagic);
    out.U32(uint32_t(records.size()));
    for (const auto& record : records) {
        if (record->items.size() > kMaxCount)
            return std::nullopt;
        const size_t start = out.Position();
        out.U64(0); // end offset, patched once the record is written
        out.U32(record->device.major);
        out.U32(record->device.minor);
        // Always the eight-byte field; the magic written above tells the reader so.
        out.U64(record->device.serial);
        out.U32(record->device.subIndex);
        out.Text(record->deviceName);
        out.Text(record->machineName);
        out.U8(uint8_t(int8_t(record->order)));
        out.U8(uint8_t(int8_t(record->kind)));
        out.U32(uint32_t(record->items.size()));
        for (const SnapshotItem& item : record->items) {
            if (item.data.size() > kSnapshotMaxItemLength)
                return std::nullopt;
            out.U32(item.offset);
            out.U16(uint16_t(item.data.size()));
            out.Bytes(item.data);
        }
        // The end offset is the writer's absolute position after the record: a first record of 40
        // bytes after the 8-byte header gets 48.
        out.PatchU64(start, out.Position());
    }
    return std::move(out.bytes());
}

ESnapshotLoadResult DecodeSnapshotFile(const uint8_t* data, size_t size, SnapshotRecordList& records)
{
    if (size < kSnapshotHeaderSize)
        return kSnapshotLoadDamaged;
    BigEndianReader in(data, size);
    const uint32_t magic = in.U32();
    if (magic != kSnapshotMagic && magic != kSnapshotMagicOld)
        return kSnapshotLoadDamaged;
    // A count that reads as negative runs the loop zero times and returns kSnapshotLoadOk with
    // nothing appended.
    const int32_t count = int32_t(in.U32());
    for (int32_t i = 0; i < count; ++i) {
        auto record = DecodeRecord(in, magic == kSnapshotMagicOld);
        if (!record)
            return kSnapshotLoadDamaged;
        records.Insert(std::move(record));
    }
    return kSnapshotLoadOk;
}

ESnapshotLoadResult LoadSnapshotFile(const std::filesystem::path& path, SnapshotRecordList& records)
{
    std::error_code ec;
    // exists also returns false when it reports an error in ec, so that case counts as missing
    // too.
    if (!std::filesystem::exists(path, ec))
        return kSnapshotLoadMissing;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return kSnapshotLoadCannotOpen;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    // Reads in 64 KiB chunks until fread returns zero; ferror then tells a read failure apart from
    // the end of the file.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return kSnapshotLoadCannotOpen;
    return DecodeSnapshotFile(bytes.data(), bytes.size(), records);
}

bool WriteSnapshotFile(const SnapshotRecordList& records, const std::filesystem::path& path)
{
    const auto bytes = EncodeSnapshotFile(records);
    if (!bytes || path.empty())
        return false;
    std::filesystem::path tempPath;
    std::FILE* f = OpenTemporaryBeside(path, tempPath);
    if (!f)
        return false;
    // Each call comes before && ok, so fflush, fsync and fclose still run after an earlier failure
    // and the file is always closed.
    bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(::fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) {
        // The data is synced before this, so the rename never exposes a partly written file under
        // path.
        std::filesystem::rename(tempPath, path, ec);
        ok = !ec;
    }
    // On any failure the temporary file is removed and path is left as it was.
    if (!ok)
        std::filesystem::remove(tempPath, ec);
    return ok;
}

std::string SnapshotOverwriteMessage(const std::filesystem::path& path)
{
    return "The file \"" + path.string() + "\" already exists.\n Do you want to overwrite it?";
}

bool SaveSnapshotFile(const SnapshotRecordList& records, std::filesystem::path path, ISnapshotSavePrompts& prompts)
{
    std::error_code ec;
    // choose starts true only when an existing file's overwrite was refused; an empty path skips
    // every prompt and reaches WriteSnapshotFile, which returns false.
    bool choose = !path.empty() && std::filesystem::exists(path, ec) && !prompts.ConfirmOverwrite(path);
    for (;;) {
        // Runs for the first path and again for each chosen one: a file lacking the owner write
        // bit sends the user to the chooser, with no second overwrite question because the chooser
        // warns on its own.
        if (!choose && std::filesystem::exists(path, ec)) {
            const auto perms = std::filesystem::status(path, ec).permissions();
            choose = (perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
        }
        if (!choose)
            return WriteSnapshotFile(records, path);
        const auto chosen = prompts.ChooseFile();
        if (!chosen)
            return false;
        path = *chosen;
        choose = false;
    }
}
