// Replays every checked-in corpus input through its fuzz target.

#include "fuzz_target.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vk::fuzz {

namespace {

// Targets register from static initializers in other source files, whose order is not fixed. A
// function-local static is built on first use, so the vector exists whichever comes first.
std::vector<Registered>& table()
{
    static std::vector<Registered> targets;
    return targets;
}

} // namespace

// The result only gives VK_FUZZ_TARGET's static bool something to be initialized from. `name` is
// kept as a pointer; the macro passes a string literal, which lives as long as the program.
bool register_target(char const* name, Target target)
{
    table().push_back({ name, target });
    return true;
}

std::span<Registered const> registered_targets() { return table(); }

namespace {

TEST(FuzzCorpus, EveryTargetHasACorpusAndReplaysIt)
{
    std::filesystem::path const root { VK_FUZZ_CORPUS_DIR };
    ASSERT_FALSE(registered_targets().empty());
    for (auto const& target : registered_targets()) {
        SCOPED_TRACE(target.name);
        auto const folder = root / target.name;
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << "no corpus folder for the target";
        std::vector<std::filesystem::path> inputs;
        for (auto const& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
        ASSERT_FALSE(inputs.empty());
        // Directory order is unspecified; sorting makes each run replay the inputs in the same
        // order.
        std::sort(inputs.begin(), inputs.end());
        for (auto const& input : inputs) {
            SCOPED_TRACE(input.filename().string());
            std::ifstream file(input, std::ios::binary);
            std::string const bytes { std::istreambuf_iterator<char>(file), {} };
            // A broken property aborts the whole process inside the target.
            EXPECT_EQ(target.target(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()), 0);
        }
    }
}

} // namespace
} // namespace vk::fuzz
