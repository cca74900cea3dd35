// The engine's records from the web UI and the user-data API's reply bodies: any JSON either reads
// or is refused with a text that never quotes a value of the input.
// Input layout: the first byte picks the reader, the rest is the JSON text.

#include "../fuzz_target.hpp"

#include <vk/core/json.hpp>
#include <vk/engine/profile_sync/user_data_types.hpp>
#include <vk/engine/types.hpp>

#include <string>
#include <vector>

using namespace vk;

namespace {

// String values a refusal must not repeat. Values with one of these marks cannot be mistaken for
// the key names and fixed words a complaint is made of.
void collect_marked_strings(core::json const& value, std::vector<std::string>& out)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (text.size() >= 6 && text.find_first_of("#@!~^") != std::string::npos)
            out.push_back(text);
    } else if (value.is_structured()) {
        for (auto const& member : value)
            collect_marked_strings(member, out);
    }
}

void check_refusal(std::string const& message, core::json const& input)
{
    std::vector<std::string> marked;
    collect_marked_strings(input, marked);
    for (auto const& text : marked)
        VK_FUZZ_CHECK(message.find(text) == std::string::npos);
}

template<typename Read>
void try_json_reader(Read read, core::json const& input)
{
    auto result = read(input);
    if (!result)
        check_refusal(result.error().message, input);
}

template<typename Read>
void try_body_reader(Read read, std::string_view body, core::json const* input)
{
    auto result = read(body);
    if (!result && input)
        check_refusal(result.error(), *input);
}

} // namespace

VK_FUZZ_TARGET(records)
{
    if (size == 0)
        return 0;
    auto const body = fuzz::as_text(data + 1, size - 1);
    auto parsed = core::parse_json(body, 1 << 20);
    core::json const* input = parsed ? &*parsed : nullptr;
    switch (data[0] % 9) {
    case 0:
        if (input)
            try_json_reader(engine::read_start_account_request, *input);
        break;
    case 1:
        if (input)
            try_json_reader(engine::read_lease_binding, *input);
        break;
    case 2:
        if (input)
            try_json_reader(engine::read_connection_config, *input);
        break;
    case 3:
        if (input)
            try_json_reader(engine::read_browser_extension_package, *input);
        break;
    case 4:
        if (input)
            try_json_reader(engine::read_browser_extension_packages, *input);
        break;
    case 5:
        try_body_reader(engine::read_current_data, body, input);
        break;
    case 6:
        try_body_reader(engine::read_transfer, body, input);
        break;
    case 7:
        try_body_reader(engine::read_upload_grant, body, input);
        break;
    case 8:
        try_body_reader(engine::read_commit_result, body, input);
        break;
    }
    return 0;
}
