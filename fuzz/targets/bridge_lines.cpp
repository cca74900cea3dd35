// The line splitter both ends of the automation bridge use: fed in any pieces, it must produce the
// same lines as splitting the whole input at once, and never a line over its limit.
// Input layout: the first byte picks the limit and the piece sizes.

#include "../fuzz_target.hpp"

#include <vk/bridge/wire.hpp>

#include <string>
#include <vector>

using namespace vk;
using Splitter = bridge::wire::LineSplitter;

namespace {

struct Outcome {
    std::vector<std::string> lines;
    bool too_long = false;
};

Outcome split(std::string_view input, std::size_t limit, std::size_t piece)
{
    Outcome out;
    Splitter splitter { limit };
    std::string line;
    for (std::size_t at = 0; at < input.size() && !out.too_long; at += piece) {
        splitter.feed(input.substr(at, piece));
        for (;;) {
            auto const status = splitter.next(line);
            if (status == Splitter::Status::NeedMore)
                break;
            if (status == Splitter::Status::TooLong) {
                out.too_long = true;
                break;
            }
            VK_FUZZ_CHECK(line.size() <= limit);
            VK_FUZZ_CHECK(line.find('\n') == std::string::npos);
            out.lines.push_back(line);
        }
    }
    if (!out.too_long) {
        auto const status = splitter.rest(line);
        if (status == Splitter::Status::TooLong)
            out.too_long = true;
        else if (status == Splitter::Status::Line)
            out.lines.push_back(line);
    }
    return out;
}

} // namespace

VK_FUZZ_TARGET(bridge_lines)
{
    if (size == 0)
        return 0;
    std::size_t const limit = 1 + data[0] % 64;
    std::size_t const piece = 1 + (data[0] >> 6) * 7;
    auto const input = fuzz::as_text(data + 1, size - 1);
    auto const whole = split(input, limit, input.size() + 1);
    auto const pieces = split(input, limit, piece);
    // Pieces may see an over-long line sooner; up to there both agree.
    if (!whole.too_long && !pieces.too_long)
        VK_FUZZ_CHECK(whole.lines == pieces.lines);
    return 0;
}
