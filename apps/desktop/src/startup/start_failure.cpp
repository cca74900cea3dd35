/*
 * Turns the state of folders and environment variables into one piece of advice for a start that
 * failed. folder_advice walks a path from the root down and returns at the first obstacle; an
 * empty result means the folders explain no failure. check_writable_folder asks about a single
 * existing folder, and display_failure_text reads the two display variables. Nothing on disk is
 * created or changed, and no state is kept between calls.
 */
#include "startup/start_failure.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace vk::desktop {

namespace {

std::string quoted(std::string const& text)
{
    return "\"" + text + "\"";
}

std::string make_writable(std::string const& folder)
{
    return "make " + folder + " writable";
}

} // namespace

std::optional<std::string> folder_advice(std::filesystem::path const& folder, FolderUse use)
{
    std::string const& text = folder.native();
    std::string parent = "/";
    // Every folder on the way, from the top: the first one that is missing must be made in the
    // folder above it; anything but a folder on the way stops every start.
    for (std::size_t end = 1; end <= text.size(); ++end) {
        if (end != text.size() && text[end] != '/')
            continue;
        // Repeated slashes end no new name: "/a//b" is examined as "/a" and then as "/a//b".
        if (text[end - 1] == '/')
            continue;
        std::string const path = text.substr(0, end);
        bool const last = end == text.size();
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT)
                return make_writable(parent);
            // For "/home/u/x/y" with "x" missing, "/home/u" is the folder that must allow
            // creation; everything deeper is missing too, so the walk ends here.
            if (::access(parent.c_str(), W_OK | X_OK) != 0)
                return make_writable(parent);
            return std::nullopt;
        }
        if (S_ISLNK(info.st_mode)) {
            // A link on the way is the user's choice of place; the private folder itself is never one.
            if (last && use == FolderUse::Private)
                return "move the link " + path + " away";
            // stat follows the link and overwrites info, so the folder test below judges the
            // target.
            if (::stat(path.c_str(), &info) != 0)
                return "move the broken link " + path + " away";
        }
        if (!S_ISDIR(info.st_mode))
            return "move the file " + path + " away";
        if (last && use == FolderUse::Private) {
            if (info.st_uid != ::geteuid())
                return "move " + path + " away: it belongs to another user";
            // Any group or other bit counts: 0750 & 077 leaves 050 and gives the advice, 0700
            // leaves 0.
            if ((info.st_mode & 077) != 0)
                return "chmod 700 " + path;
        }
        // Folders further up need not be writable, only passable; a missing search permission
        // there shows as a failed lstat one level deeper.
        if (last && ::access(path.c_str(), W_OK | X_OK) != 0)
            return make_writable(path);
        parent = path;
    }
    return std::nullopt;
}

core::Result<void> check_writable_folder(std::filesystem::path const& folder)
{
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::unexpected(core::from_errno("cannot write into folder " + folder.native(), errno));
    return {};
}

std::string display_failure_text()
{
    char const* x = std::getenv("DISPLAY");
    char const* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable set to the empty string counts as unset.
    bool const has_x = x && *x;
    bool const has_wayland = wayland && *wayland;
    if (!has_x && !has_wayland)
        return "cannot open the display: DISPLAY is not set; start the program in a graphical session, or set "
               "DISPLAY to the display to use";
    std::string const x_display = has_x ? "the X display " + quoted(x) + " (DISPLAY)" : "";
    std::string const wayland_display
        = has_wayland ? "the Wayland display " + quoted(wayland) + " (WAYLAND_DISPLAY)" : "";
    if (has_x && has_wayland)
        return "cannot open the display: neither " + wayland_display + " nor " + x_display
            + " answers; check that they name a running display of this session";
    return "cannot open the display: " + (has_x ? x_display : wayland_display)
        + " does not answer; check that it names a running display of this session";
}

} // namespace vk::desktop
