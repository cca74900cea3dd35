// The build-tree fallbacks for the automation extension and the native host are compiled into the
// test and Debug builds only: a release configured the default way (the test option left on)
// carries no build-tree path.

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fs = std::filesystem;
using namespace vk;

TEST(DevelopmentFallbacks, AReleaseConfiguredTheDefaultWayHasNone)
{
    test::TempDir tree("vk-release-tree");
    core::ProcessOptions cmake;
    cmake.program = "/usr/bin/cmake";
    // The window shell adds nothing to the engine's compile lines and only slows the configuration.
    cmake.arguments = { "-S", test::source_dir().string(), "-B", tree.path().string(), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release", "-DVK_BUILD_SHELL=OFF" };
    auto configured = core::run_program(cmake, 1 << 20, std::chrono::minutes(3));
    ASSERT_TRUE(configured) << configured.error().message;
    ASSERT_TRUE(configured->status.success()) << configured->standard_error;

    auto const commands = core::read_file(tree / "compile_commands.json", 64 << 20);
    ASSERT_TRUE(commands) << commands.error().message;
    ASSERT_NE(commands->find("automation_extension.cpp"), std::string::npos);
    EXPECT_EQ(commands->find("VK_DEV_AUTOMATION_EXTENSION_DIR"), std::string::npos);
    EXPECT_EQ(commands->find("VK_DEV_NATIVE_HOST_PATH"), std::string::npos);
}
