#pragma once

// A browser stand-in for the engine's tests, steered by files in one folder, and the lines of the
// DevTools side its cookie-transfer browser plays.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vk::test {

// Writes the shell script <root>/browser and returns its path. Each start appends its arguments
// as one line to <root>/starts.log; it then runs until killed, or exits at once with the code in
// <root>/exit-code when that file exists. Started as a cookie-transfer browser
// (--remote-debugging-pipe) it runs the script <root>/transfer-browser where there is one, with the
// DevTools pipe on its descriptors 3 and 4, and otherwise runs until killed.
std::filesystem::path write_scripted_browser(std::filesystem::path const& root);

// The argument lines of every start so far.
[[nodiscard]] std::vector<std::string> scripted_browser_starts(std::filesystem::path const& root);

// Lines of a transfer-browser script: take the next request off the pipe, then answer it with
// `result` (a JSON text without a NUL, a single quote, a backslash or a percent sign), or refuse it with an error.
[[nodiscard]] std::string devtools_answer(int id, std::string_view result = "{}");
[[nodiscard]] std::string devtools_refusal(int id);

} // namespace vk::test
