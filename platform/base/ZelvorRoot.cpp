#include "platform/base/ZelvorRoot.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace ZPlatform {

std::string GetZelvorRoot()
{
    const char* root = std::getenv(kZelvorRootVariable);
    if (!root || !*root)
        return kDefaultZelvorRoot;
    std::string path(root);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string GetRegistryFolder() { return GetZelvorRoot() + "/" + kRegistryFolderName; }

std::string GetCommonAppDataFolder() { return GetZelvorRoot() + "/" + kAppDataFolderName; }

bool MakeDirectories(const std::string& path)
{
    if (path.empty())
        return false;
    // Walk the path once, creating each missing level; mkdir's EEXIST covers races with another
    // process creating the same folder.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string level = path.substr(0, pos);
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace ZPlatform
