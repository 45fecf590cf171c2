#pragma once
// Finds the link-port plug-ins ("*.zrp") in a folder, loads them in name order and keeps a copy
// of each one's interface record for as long as the library stays loaded.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/ZRPInterface.h"

namespace ZUZ {

constexpr uint32_t kZRPLoaderOK = 0;
constexpr uint32_t kZRPLoaderNoMemory = 1;
constexpr uint32_t kZRPLoaderIndexOutOfRange = 3;
constexpr uint32_t kZRPLoaderNoFolder = 6;
// A plug-in that asks for a larger record than this is not believed.
constexpr uint32_t kZRPMaxNegotiatedSize = 0x10000;

// Threads: used by the plug-in link controller on the thread that starts and stops the service.
class CZRPPluginLoader {
public:
    struct SPlugin {
        ZRP_INTERFACE table; // our copy of the plug-in's record
        void* module;
    };

    CZRPPluginLoader() = default;
    ~CZRPPluginLoader() { FreePlugins(); }
    CZRPPluginLoader(const CZRPPluginLoader&) = delete;
    CZRPPluginLoader& operator=(const CZRPPluginLoader&) = delete;

    // Frees the current list, then tries every "*.zrp" file of the folder in name order. 0, 6 for
    // an empty folder path, 1 when memory runs out. Files that are not usable plug-ins are skipped.
    uint32_t LoadPlugins(const std::string& folder);
    // Loads one file and appends it when its size negotiation and version are right; otherwise
    // the library is unloaded again. True when it was appended.
    bool TryLoadPlugin(const std::string& folder, const std::string& file);
    uint32_t GetPluginCount() const { return uint32_t(m_plugins.size()); }
    // Copies the index-th record; 3 when there is none.
    uint32_t GetPluginAt(uint32_t index, ZRP_INTERFACE& table) const;
    // The index-th record in place (stable until FreePlugins), or null.
    const ZRP_INTERFACE* GetPluginTable(uint32_t index) const;
    // Unloads every library and forgets the records. The caller has ended the plug-ins (Term).
    void FreePlugins();

private:
    std::vector<SPlugin*> m_plugins; // load order; entries stay put while the list grows
};

} // namespace ZUZ
