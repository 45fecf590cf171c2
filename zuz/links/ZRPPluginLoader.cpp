/*
 * Loads the "*.zrp" libraries of a folder and keeps a checked copy of each one's interface record.
 * Each file goes through a two-call size negotiation with its exported getter, a copy of the first
 * kZRPInterfaceSize bytes into a new SPlugin, a size and version check, and an append to
 * m_plugins. Any failure unloads that library again. FreePlugins unloads and deletes every entry;
 * it runs before each load and from the destructor.
 */
#include "zuz/links/ZRPPluginLoader.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/base/PluginLibrary.h"

namespace ZUZ {

uint32_t CZRPPluginLoader::LoadPlugins(const std::string& folder)
{
    // The previous list is freed first, even when the folder is empty, so earlier record pointers
    // are invalid after any call.
    FreePlugins();
    if (folder.empty())
        return kZRPLoaderNoFolder;
    const std::vector<std::string> files = ZPlatform::ListFilesWithSuffix(folder, kZRPFileSuffix);
    try {
        // Reserving up front reports running out of memory as 1 before any library is opened.
        m_plugins.reserve(files.size());
    } catch (const std::bad_alloc&) {
        return kZRPLoaderNoMemory;
    }
    // Files that fail to load are skipped silently; the result stays 0 even when none loaded.
    for (const std::string& file : files)
        TryLoadPlugin(folder, file);
    return kZRPLoaderOK;
}

bool CZRPPluginLoader::TryLoadPlugin(const std::string& folder, const std::string& file)
{
    // A slash is added only when the folder does not already end in one.
    const std::string path = folder.empty() || folder.back() == '/' ? folder + file : folder + "/" + file;
    void* module = ZPlatform::OpenLibrary(path);
    if (!module)
        return false;
    auto getInterface = reinterpret_cast<ZRP_GetInterfaceFunction>(
        ZPlatform::GetLibrarySymbol(module, kZRPGetInterfaceName));
    // The plug-in first tells the size it needs, then fills a buffer of that size.
    uint32_t size = 0;
    // The first call, with no buffer, must answer "buffer too small" and a size between
    // kZRPInterfaceSize and kZRPMaxNegotiatedSize.
    if (!getInterface || getInterface(nullptr, &size) != kZRPResultBufferTooSmall || size < kZRPInterfaceSize ||
        size > kZRPMaxNegotiatedSize) {
        ZPlatform::CloseLibrary(module);
        return false;
    }
    // The buffer is zero-filled, so bytes the plug-in leaves unwritten read as 0 in the copied
    // record.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]());
    uint32_t filled = size;
    if (!buffer || getInterface(reinterpret_cast<ZRP_INTERFACE*>(buffer.get()), &filled) != kZRPResultSuccess) {
        ZPlatform::CloseLibrary(module);
        return false;
    }
    std::unique_ptr<SPlugin> plugin(new (std::nothrow) SPlugin{});
    if (!plugin) {
        ZPlatform::CloseLibrary(module);
        return false;
    }
    // Only the first kZRPInterfaceSize bytes are kept; any larger negotiated record is freed on
    // return.
    std::memcpy(&plugin->table, buffer.get(), kZRPInterfaceSize);
    const ZRP_INTERFACE& t = plugin->table;
    if (t.Size < kZRPInterfaceSize || !ZRPIsSupportedVersion(t.Version[0], t.Version[1])) {
        ZPlatform::CloseLibrary(module);
        return false;
    }
    plugin->module = module;
    try {
        m_plugins.push_back(plugin.get());
    } catch (const std::bad_alloc&) {
        ZPlatform::CloseLibrary(module);
        return false;
    }
    // The list now owns the entry; releasing it before the push would leak it when the push
    // throws.
    plugin.release();
    return true;
}

uint32_t CZRPPluginLoader::GetPluginAt(uint32_t index, ZRP_INTERFACE& table) const
{
    if (index >= m_plugins.size())
        return kZRPLoaderIndexOutOfRange;
    table = m_plugins[index]->table;
    return kZRPLoaderOK;
}

const ZRP_INTERFACE* CZRPPluginLoader::GetPluginTable(uint32_t index) const
{
    return index < m_plugins.size() ? &m_plugins[index]->table : nullptr;
}

void CZRPPluginLoader::FreePlugins()
{
    // Each library is closed before its record is deleted, and the list is emptied so that a
    // second call does nothing.
    for (SPlugin* plugin : m_plugins) {
        ZPlatform::CloseLibrary(plugin->module);
        delete plugin;
    }
    m_plugins.clear();
}

} // namespace ZUZ
