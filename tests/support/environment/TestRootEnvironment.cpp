// Built into every test program: unless the caller chose a root, the whole run keeps the
// machine's state (settings store, data files, service database) in a temporary folder of its
// own, so that no test touches the real one. Tests that need a fresh root still make their own.
// Likewise the service switches use the service database, never the machine's systemd, unless
// the caller chose otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/service/SystemdService.h"
#include "platform/base/ZelvorRoot.h"
#include "support/TempRoot.h"

namespace {

class TestRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv(ZPlatform::kZelvorRootVariable))
            m_root = std::make_unique<ZTest::TempRoot>();
        setenv(ZPlatform::kServiceManagerVariable, ZPlatform::kServiceManagerDatabase, 0);
    }
    void TearDown() override { m_root.reset(); }

private:
    std::unique_ptr<ZTest::TempRoot> m_root;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TestRootEnvironment);

} // namespace
