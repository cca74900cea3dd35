// The URL parser, absolute and against a base: every result must parse again to the same text.
// Input layout: the first line is the base (empty for none), the rest the input.

#include "../fuzz_target.hpp"

#include <vk/core/url.hpp>

using namespace vk;

namespace {

void check_round_trip(core::Url const& url)
{
    auto again = core::parse_url(url.href());
    VK_FUZZ_CHECK(again);
    VK_FUZZ_CHECK(again->href() == url.href());
}

} // namespace

VK_FUZZ_TARGET(url)
{
    auto const text = fuzz::as_text(data, size);
    if (auto url = core::parse_url(text))
        check_round_trip(*url);

    auto const split = text.find('\n');
    if (split == std::string_view::npos)
        return 0;
    auto base = core::parse_url(text.substr(0, split));
    if (!base)
        return 0;
    if (auto url = core::parse_url(text.substr(split + 1), *base))
        check_round_trip(*url);
    if (auto host = core::parse_special_host(text.substr(split + 1)))
        VK_FUZZ_CHECK(host->find('\0') == std::string::npos);
    return 0;
}
