#pragma once
// What the fuzz targets share: a broken property stops the run at once, as a crash would, in the
// fuzzer and in the seed replay alike; inputs are copied to buffers of their exact size, so that
// the sanitizers see a read past them; files a target writes go to a folder of the run's own that
// goes when the run ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace ZFuzz {

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

inline std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    return copy;
}

// A folder of the process's own below the temporary folder, made on the first call and removed
// with all it holds when the process ends normally (a crash leaves it, as it leaves the input);
// empty when it could not be made. One per process: the first caller's name holds.
inline const std::string& RunFolder(const char* name)
{
    struct SFolder {
        std::string path;
        explicit SFolder(const char* name)
        {
            std::error_code error;
            const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
            std::string pattern = (temp / (std::string(name) + "-XXXXXX")).string();
            if (!error && ::mkdtemp(pattern.data()))
                path = pattern;
        }
        ~SFolder()
        {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
    };
    static const SFolder folder(name);
    return folder.path;
}

// The programs' data root (settings, application data) in the run's folder.
inline void UseRunFolderAsRoot(const char* name)
{
    static const bool done = [name] {
        const std::string& folder = RunFolder(name);
        return !folder.empty() && ::setenv("ZELVOR_ROOT", folder.c_str(), 1) == 0;
    }();
    (void)done;
}

} // namespace ZFuzz
