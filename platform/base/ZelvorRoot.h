#pragma once
// Where this machine's state lives. One environment variable, ZELVOR_ROOT, roots all of it
// (default /var/lib/zelvor): the settings store under "registry", the common application-data
// folder under "appdata". It is read on every call, so a test can point it at its own folder.
#include <string>

namespace ZPlatform {

constexpr char kZelvorRootVariable[] = "ZELVOR_ROOT";
constexpr char kDefaultZelvorRoot[] = "/var/lib/zelvor";
constexpr char kRegistryFolderName[] = "registry";
constexpr char kAppDataFolderName[] = "appdata";

std::string GetZelvorRoot();
std::string GetRegistryFolder();
std::string GetCommonAppDataFolder();

// Creates the folder and any missing parents; an existing folder is fine.
bool MakeDirectories(const std::string& path);

} // namespace ZPlatform
