// The keep-list, the exclusions, the path rule, the I/O message rule and the digest text's form.

#include "tree_writer.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>

#include <vk/core/result.hpp>

#include <array>

namespace vk::engine {

namespace {

// Accepts "Default" or "Profile " followed by ASCII digits alone, case-sensitively: "Profile 12"
// passes, "Profile 1a" does not.
bool is_profile_folder_name(std::string_view name)
{
    if (name == "Default")
        return true;
    constexpr std::string_view profile = "Profile ";
    // The size test is needed because a bare "Profile " would give the digit loop nothing to
    // reject.
    if (!name.starts_with(profile) || name.size() == profile.size())
        return false;
    for (char c : name.substr(profile.size()))
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool is_cookie_database(std::string_view name)
{
    // SQLite may keep committed or rollback data in these companion files, so they are kept along
    // with the database.
    return name == "Cookies" || name == "Cookies-journal" || name == "Cookies-wal" || name == "Cookies-shm";
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds only `component`, so `lower` must already be lower case; bytes outside A-Z compare
// unchanged.
bool equals_ignoring_ascii_case(std::string_view component, std::string_view lower)
{
    if (component.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < component.size(); ++i)
        if (ascii_lower(component[i]) != lower[i])
            return false;
    return true;
}

} // namespace

// The walk does not enter a folder refused here, so parents such as "Default/Network" must be
// accepted for the files below them to be reached.
bool is_synced_path(std::string_view path, bool is_folder)
{
    // The cookie export file lives at the top of the profile, beside the profile folders.
    if (path == "vellumkite-cookies.json")
        return !is_folder;
    // "Default/Network/Cookies" splits into "Default" and "Network/Cookies"; "Default" alone
    // leaves `rest` empty.
    auto const slash = path.find('/');
    auto const first = path.substr(0, slash);
    auto const rest = slash == std::string_view::npos ? std::string_view {} : path.substr(slash + 1);
    if (!is_profile_folder_name(first))
        return false;
    if (rest.empty() || rest == "Network" || rest == "Local Storage" || rest == "IndexedDB")
        return is_folder;
    if (rest.starts_with("Local Storage/") || rest.starts_with("IndexedDB/"))
        return true;
    if (is_cookie_database(rest))
        return !is_folder;
    // 8 is the length of "Network/". A deeper path such as "Network/x/Cookies" leaves "x/Cookies",
    // which matches no database name.
    if (rest.starts_with("Network/") && is_cookie_database(rest.substr(8)))
        return !is_folder;
    return false;
}

// Cache names match whole components at any depth: "Default/IndexedDB/Cache/x" is excluded,
// "Default/IndexedDB/Cachet" is not.
bool is_excluded_path(std::string_view path)
{
    static constexpr std::array<std::string_view, 8> cache_names { "cache", "gpucache", "dawncache", "code cache",
        "shadercache", "dawnwebgpucache", "graphitedawncache", "dawngraphitecache" };
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        // A backslash also ends a component here, so "a\cache" is excluded although the walk sees
        // it as one name.
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        auto const component = path.substr(start, end - start);
        for (auto name : cache_names)
            if (equals_ignoring_ascii_case(component, name))
                return true;
        // These two names count only as the first component; deeper down they are not excluded.
        if (first
            && (equals_ignoring_ascii_case(component, "optimization_guide_model_store")
                || equals_ignoring_ascii_case(component, "optimizationguidemodelsmanifest")))
            return true;
        first = false;
        start = end + 1;
    }
    // The browser's single-instance lock files and its DevTools port file sit at the top.
    if (path.find('/') == std::string_view::npos)
        return path.starts_with("Singleton") || path == "DevToolsActivePort";
    return false;
}

// The walk and the unpacker both apply this rule; whether a path is on the keep-list is left to
// is_synced_path.
bool is_valid_archive_path(std::string_view path)
{
    return detail::is_plain_relative_path(path) && !is_excluded_path(path);
}

// A file that vanishes during packing counts as a changed profile. pack_profile_archive retries
// when the error starts with `file_changed`, so that text must stay in front.
std::string pack_io_error_text(std::error_code ec)
{
    if (ec == std::errc::no_such_file_or_directory) {
        std::string message(archive_messages::file_changed);
        message += ": ";
        message += core::io_error_text(ec);
        return message;
    }
    return core::io_error_text(ec);
}

std::string pack_io_error_text(int errno_value)
{
    // The generic category makes an errno value of ENOENT compare equal to the std::errc tested in
    // the other overload.
    return pack_io_error_text(std::error_code(errno_value, std::generic_category()));
}

// Exactly 71 characters: the 7 of "sha256:" and 64 hex digits. Upper-case digits are refused, so
// each digest has one accepted spelling.
bool is_valid_digest_text(std::string_view text)
{
    constexpr std::string_view prefix = "sha256:";
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix))
        return false;
    for (char c : text.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace vk::engine
