#pragma once
// Loading the test plug-ins of ZELVOR_TEST_PLUGIN_DIR the way the host does (dlopen / dlsym,
// then the two-step size negotiation).
#include <dlfcn.h>

#include <string>

#include "plugins/ZRPInterface.h"

namespace ZTestPlugins {

inline std::string PluginPath(const char* name)
{
    return std::string(ZELVOR_TEST_PLUGIN_DIR) + "/" + name + kZRPFileSuffix;
}

// Whether the process has the plug-in file loaded right now.
inline bool IsResident(const char* name)
{
    void* handle = dlopen(PluginPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

// A plug-in file named by its full path (the plug-ins the service ships are built elsewhere).
struct PluginFile {
    std::string path;
};

// A loaded plug-in with its record; Term and unload on destruction.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const char* name) : LoadedPlugin(PluginFile{PluginPath(name)}) {}
    explicit LoadedPlugin(const PluginFile& file) : m_handle(dlopen(file.path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedPlugin()
    {
        Terminate();
        if (m_handle)
            dlclose(m_handle);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    bool IsLoaded() const { return m_handle != nullptr; }
    // Ends the plug-in's ports and threads, so no callback reaches the host after this.
    void Terminate()
    {
        if (m_record.Term)
            m_record.Term();
        m_record.Term = nullptr;
    }
    template <typename F> F Symbol(const char* name) const
    {
        return m_handle ? reinterpret_cast<F>(dlsym(m_handle, name)) : nullptr;
    }
    ZRP_GetInterfaceFunction GetInterface() const
    {
        return Symbol<ZRP_GetInterfaceFunction>(kZRPGetInterfaceName);
    }
    // The host's two-step negotiation; true when the record was copied.
    bool Negotiate()
    {
        ZRP_GetInterfaceFunction get = GetInterface();
        uint32_t size = 0;
        if (!get || get(nullptr, &size) != kZRPResultBufferTooSmall || size < kZRPInterfaceSize)
            return false;
        return get(&m_record, &size) == kZRPResultSuccess && size == kZRPInterfaceSize;
    }
    const ZRP_INTERFACE& Record() const { return m_record; }

private:
    void* m_handle;
    ZRP_INTERFACE m_record{};
};

} // namespace ZTestPlugins
