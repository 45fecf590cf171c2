// The shared library as its users load it: the ZVEth_* functions and nothing of its insides.
#include "drivers/ethapi/ZVoEthAPI.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Loads the built library as a user program would and checks, symbol by symbol, which names it
// makes visible. RTLD_NOW resolves every symbol at load, so an unresolved dependency fails the
// ASSERT here rather than at a later call.
TEST(EthApiExportTest, ExportsTheFlatInterfaceOnly)
{
    void* lib = dlopen(ZVOETHAPI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* exported[] = {"ZVEth_GetInterfacesInfo", "ZVEth_FreeInterfacesInfo", "ZVEth_Open",
                              "ZVEth_Close", "ZVEth_GetInterfaceMac", "ZVEth_Send",
                              "ZVEth_StartReceive", "ZVEth_StartReceiveWithIdle", "ZVEth_StopReceive"};
    for (const char* name : exported)
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // The test hooks and the platform layer stay inside.
    const char* hidden[] = {"_ZN5ZVEth10ResetHooksEv", "_ZN9ZPlatform20CreateEthernetDriverEv",
                            "_ZN9ZPlatform20ListEthernetAdaptersEPSt6vectorINS_15CEthAdapterInfoESaIS1_EE"};
    // These are mangled C++ names, because dlsym matches the exact linker symbol. A non-null
    // result means the name is visible outside the library.
    for (const char* name : hidden)
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;

    // Calls through the looked-up pointers: a null handle must give 0 from both functions, without
    // crashing.
    auto getMac = reinterpret_cast<decltype(&ZVEth_GetInterfaceMac)>(dlsym(lib, "ZVEth_GetInterfaceMac"));
    auto send = reinterpret_cast<decltype(&ZVEth_Send)>(dlsym(lib, "ZVEth_Send"));
    ASSERT_NE(getMac, nullptr);
    ASSERT_NE(send, nullptr);
    uint8_t mac[6] = {};
    EXPECT_EQ(getMac(nullptr, mac), 0);
    EXPECT_EQ(send(nullptr, mac, 1, mac), 0);
    dlclose(lib);
}

} // namespace
