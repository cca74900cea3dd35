/*
 * Writes a shell script that stands in for a browser, and builds the shell lines with which such a
 * script answers DevTools requests. Files under the root steer it: every start is appended to
 * starts.log, while exit-code and transfer-browser decide how it goes on. They are looked up at
 * each start, so a test can change them between starts.
 */
#include <vk/test/scripted_browser.hpp>

#include <vk/test/file_text.hpp>

#include <fstream>

namespace fs = std::filesystem;

namespace vk::test {

fs::path write_scripted_browser(fs::path const& root)
{
    // Single quotes protect spaces in the path, but the root itself must not contain a single
    // quote.
    auto const quoted = [&root](char const* name) { return "'" + (root / name).string() + "'"; };
    fs::path const browser = root / "browser";
    // A start with the debugging pipe ignores exit-code: it runs transfer-browser if present and
    // otherwise sleeps.
    write_text(browser,
        "#!/bin/sh\n"
        "echo \"$*\" >> "
            + quoted("starts.log")
            + "\n"
              "code=$(cat "
            + quoted("exit-code")
            + " 2>/dev/null)\n"
              "case \"$*\" in *remote-debugging-pipe*)\n"
              "  [ -f "
            + quoted("transfer-browser") + " ] && exec sh " + quoted("transfer-browser")
            + "\n"
              "  exec sleep 1000;;\n"
              "esac\n"
              "[ -n \"$code\" ] && exit \"$code\"\n"
              "exec sleep 1000\n");
    fs::permissions(browser, fs::perms::owner_all);
    return browser;
}

// A missing log reads as no starts.
std::vector<std::string> scripted_browser_starts(fs::path const& root)
{
    std::vector<std::string> lines;
    std::ifstream in(root / "starts.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A request is one NUL-ended message, and the next comes only after this one's answer, so reading
// up to the first NUL takes exactly one.
std::string devtools_answer(int id, std::string_view result)
{
    // Requests arrive on descriptor 3 and answers leave on 4. The result becomes part of a
    // single-quoted printf format, so it must not contain single quotes, percent signs or
    // backslashes meant literally.
    return "head -z -n 1 <&3 >/dev/null\nprintf '{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result)
        + "}\\000' >&4\n";
}

std::string devtools_refusal(int id)
{
    return "head -z -n 1 <&3 >/dev/null\nprintf '{\"id\":" + std::to_string(id)
        + ",\"error\":{\"code\":-32602,\"message\":\"Invalid cookie fields\"}}\\000' >&4\n";
}

} // namespace vk::test
