/*
 * Thin dlopen and dlsym wrappers, plus the folder listing and own-path lookup used for plug-ins.
 */
#include "platform/base/PluginLibrary.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace ZPlatform {

void* OpenLibrary(const std::string& path)
{
    // RTLD_NOW makes an unresolved symbol fail the open instead of a later call; RTLD_LOCAL keeps
    // this library's symbols from resolving references of libraries opened later.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetLibrarySymbol(void* library, const char* name)
{
    if (!library || !name)
        return nullptr;
    return ::dlsym(library, name);
}

void CloseLibrary(void* library)
{
    if (library)
        ::dlclose(library);
}

std::vector<std::string> ListFilesWithSuffix(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The name must be longer than the suffix, so a file named exactly as the suffix is passed
        // over.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat info;
        const std::string path = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
        // stat follows symbolic links, so a link to a regular file is listed, while folders and
        // dangling links are not.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool GetExecutablePath(std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not add a terminator, and a result that fills the whole buffer may have been
    // cut, so it is refused.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return false;
    path.assign(buffer, size_t(n));
    return true;
}

} // namespace ZPlatform
