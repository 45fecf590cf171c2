#pragma once
// Loadable modules and the plug-in folder: the stand-in for the system's library loading, file
// search and own-path queries. The plug-in loader is the only user.
#include <string>
#include <vector>

namespace ZPlatform {

// Opens a shared library with all its symbols resolved now and kept local; null on failure.
void* OpenLibrary(const std::string& path);
// The address of an exported symbol; null when the library lacks it.
void* GetLibrarySymbol(void* library, const char* name);
// Unloads a library opened with OpenLibrary; null is accepted.
void CloseLibrary(void* library);

// Names (not paths) of the regular files in `folder` whose names end in `suffix`, in byte order
// of their names. An unreadable or missing folder gives an empty list.
std::vector<std::string> ListFilesWithSuffix(const std::string& folder, const std::string& suffix);

// Full path of the running executable; false when it cannot be read.
bool GetExecutablePath(std::string& path);

} // namespace ZPlatform
