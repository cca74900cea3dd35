#pragma once

#include <string>

namespace vk::test {

// Live processes whose command line contains `needle` (for instance "--user-data-dir=<profile>"
// to count a browser with its helpers); zombies have an empty command line and are not counted.
int processes_naming(std::string const& needle);

} // namespace vk::test
