// Release manifests and semantic versions from the platform server: versions that parse print back
// to themselves and order consistently; any manifest is read or refused without a fault, and a
// release it picks is newer than the running version.
// Input layout: the first line is a version, the rest a manifest.

#include "../fuzz_target.hpp"

#include "updater/semver.hpp"
#include "updater/updates.hpp"

#include <vk/core/json.hpp>

using namespace vk;

VK_FUZZ_TARGET(release_manifest)
{
    auto const text = fuzz::as_text(data, size);
    auto const line_end = text.find('\n');
    auto const version_text = text.substr(0, line_end);
    auto version = desktop::parse_semver(version_text);
    if (version) {
        VK_FUZZ_CHECK(version->to_string() == version_text);
        VK_FUZZ_CHECK(desktop::compare_precedence(*version, *version) == std::strong_ordering::equal);
        VK_FUZZ_CHECK(desktop::compare_release_versions(*version, *version) == std::strong_ordering::equal);
    }
    (void)desktop::check_rfc3339(version_text);
    if (line_end == std::string_view::npos)
        return 0;

    auto manifest = core::parse_json(text.substr(line_end + 1), 1 << 20);
    if (!manifest)
        return 0;
    auto const current = version ? *version : desktop::SemVer { 0, 1, 0, {}, {} };
    auto release = desktop::read_release_manifest(*manifest, current);
    if (release && *release) {
        auto picked = desktop::parse_semver((*release)->version);
        VK_FUZZ_CHECK(picked);
        VK_FUZZ_CHECK(desktop::compare_release_versions(*picked, current) == std::strong_ordering::greater);
    }
    return 0;
}
