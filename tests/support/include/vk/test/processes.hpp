#pragma once

#include <vk/core/process.hpp>

#include <string>
#include <vector>

namespace vk::test {

// Live processes whose command line contains `needle` (for instance "--user-data-dir=<profile>"
// to count a browser with its helpers); zombies have an empty command line and are not counted.
int processes_naming(std::string const& needle);

// The TCP sockets (IPv4 and IPv6) in the listening state held by live processes whose command line
// contains `needle`, one "pid P port N" line each.
std::vector<std::string> listening_sockets_of(std::string const& needle);

// A child that only sleeps for `seconds`: a stand-in for a browser or helper that is still running.
core::Result<core::Child> spawn_sleeper(int seconds = 600);

} // namespace vk::test
