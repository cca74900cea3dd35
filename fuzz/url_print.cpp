// Prints what our URL parser makes of each input file, one JSON line per reading, for the
// differential against Node's URL (url_differential.js). A file is read the way the url fuzz
// target reads it: the whole text as an absolute URL, and, when it has a line break, the rest as
// a reference against the first line.

#include <vk/core/json.hpp>
#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

using namespace vk;

namespace {

void print(std::string const& file, std::string_view input, std::optional<std::string_view> base)
{
    if (!core::is_valid_utf8(input) || (base && !core::is_valid_utf8(*base)))
        return; // Node would read other characters than we do
    core::json line { { "file", file }, { "input", std::string(input) } };
    std::optional<core::Url> parsed_base;
    if (base) {
        auto b = core::parse_url(*base);
        if (!b)
            return;
        parsed_base = *b;
        line["base"] = b->href();
    }
    auto url = parsed_base ? core::parse_url(input, *parsed_base) : core::parse_url(input);
    line["ours"] = url ? core::json(url->href()) : core::json("failure");
    std::cout << core::to_text(line) << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string const text { std::istreambuf_iterator<char>(in), {} };
        print(argv[i], text, std::nullopt);
        auto const split = text.find('\n');
        if (split != std::string::npos)
            print(argv[i], std::string_view(text).substr(split + 1), std::string_view(text).substr(0, split));
    }
    return 0;
}
