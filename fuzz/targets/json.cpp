// JSON text and the strict record reader: whatever parses must print back to the same value, and
// the reader must refuse or accept every member without throwing.

#include "../fuzz_target.hpp"

#include <vk/core/json.hpp>

using namespace vk;

// Parses the input with both the plain and the ordered parser, which must agree on accepting it,
// and stops there if they refuse. An accepted value then feeds the compact and indented round
// trips, the record reader and, for an object, the integer conversions of its direct members.
VK_FUZZ_TARGET(json)
{
    auto const text = fuzz::as_text(data, size);
    auto value = core::parse_json(text, 1 << 20);
    auto ordered = core::parse_ordered_json(text, 1 << 20);
    VK_FUZZ_CHECK(value.has_value() == ordered.has_value());
    if (!value)
        return 0;

    // The bound is sixteen times that of the first parse, because printed text can be longer than
    // its input.
    auto again = core::parse_json(core::to_text(*value), 1 << 24);
    VK_FUZZ_CHECK(again && *again == *value);
    auto pretty = core::parse_json(core::to_pretty_text(*value), 1 << 24);
    VK_FUZZ_CHECK(pretty && *pretty == *value);

    // The value need not be an object here, so the reader also meets arrays, texts and bare
    // numbers.
    core::RecordReader reader { *value, "fuzz record" };
    (void)reader.string("text");
    (void)reader.optional_secret("secret");
    (void)reader.boolean("flag");
    (void)reader.u64("count");
    (void)reader.optional_i64("offset");
    (void)reader.integer<std::uint16_t>("port", 1, 65535);
    (void)reader.optional_integer<std::uint32_t>("seconds", 30, 3600);
    (void)reader.optional_number("ratio");
    (void)reader.optional_any("extra");
    (void)reader.optional_object("nested");
    (void)reader.optional_array("items");
    (void)reader.one_of("mode", { "window", "headless" });
    auto finished = reader.finish();
    // The single reads drop their results, so this compares the reader's final verdict with its
    // own state.
    VK_FUZZ_CHECK(finished.has_value() == reader.ok());
    if (value->is_object())
        for (auto const& [key, member] : value->items())
            if (member.is_number()) {
                auto u = core::json_to_u64(member);
                auto i = core::json_to_i64(member);
                // Negative values are left out because the cast would wrap: -1 would become 2^64 -
                // 1.
                if (u && i && *i >= 0)
                    VK_FUZZ_CHECK(static_cast<std::uint64_t>(*i) == *u);
            }
    return 0;
}
