/*
 * Turns the arguments of one call into the typed values a command body takes, or into a plain-text
 * rejection naming the command. The readers that take a key go through lookup_argument, which
 * sorts the key into missing, null or present; required() makes missing a rejection, while the
 * optional reader accepts it as no value. A lookup points into the invocation's JSON, so the
 * invocation must stay unchanged until the reader has copied the value out. The application handle
 * and the calling window come from the invocation itself, not from its arguments.
 */
#include "dispatch/command_binding.hpp"
#include "dispatch/text_result.hpp"

#include <algorithm>

namespace vk::desktop {

namespace detail {

std::string argument_rejection(std::string_view command, std::string_view key, std::string_view reason)
{
    return "invalid argument \"" + std::string(key) + "\" of command \"" + std::string(command)
        + "\": " + std::string(reason);
}

std::string found_description(core::json const& value)
{
    switch (value.type()) {
    case core::json::value_t::null:
        return "null";
    case core::json::value_t::boolean:
        return "a boolean";
    case core::json::value_t::string:
        return "a string";
    case core::json::value_t::object:
        return "an object";
    case core::json::value_t::array:
        return "an array";
    case core::json::value_t::number_unsigned:
        return "an unsigned integer";
    case core::json::value_t::number_integer:
        // The signed kind alone does not prove a negative value: JSON built in code from the int 5
        // is number_integer too, so the sign is tested.
        return value.get_ref<core::json::number_integer_t const&>() < 0 ? "a negative integer" : "an integer";
    case core::json::value_t::number_float:
        // nlohmann keeps integers beyond 64 bits as floats too.
        return "a number with a fraction or exponent part, or beyond 64 bits";
    case core::json::value_t::binary:
    case core::json::value_t::discarded:
        break;
    }
    return "an unreadable value";
}

TextResult<Lookup> lookup_argument(Invocation const& invocation, std::string_view key)
{
    // Must come before the general raw-body refusal below, which would otherwise hide the parser's
    // message that parse_arguments stored here.
    if (auto const* raw = std::get_if<RawBody>(&invocation.arguments); raw && !raw->unreadable.empty())
        return std::unexpected(
            argument_rejection(invocation.command, key, "the arguments cannot be read: " + raw->unreadable));
    auto const* object = std::get_if<core::json>(&invocation.arguments);
    if (!object)
        return std::unexpected(
            argument_rejection(invocation.command, key, "the call carried raw bytes instead of a JSON object"));
    // Checked before the object is searched, so the key is refused for its depth whatever the
    // object holds under it. Other keys of the same call can still be read.
    if (std::ranges::find(invocation.too_deep_arguments, key) != invocation.too_deep_arguments.end())
        return std::unexpected(argument_rejection(invocation.command, key,
            "the value is nested deeper than the " + std::to_string(core::limits::json_depth)
                + " levels the arguments may have"));
    // With arguments such as [1, 2] or null, an optional parameter therefore reads as absent and a
    // required one is rejected as missing.
    if (!object->is_object())
        return Lookup { Presence::Missing, nullptr };
    auto it = object->find(key);
    if (it == object->end())
        return Lookup { Presence::Missing, nullptr };
    // Null still carries a pointer to the null value, which AnyValue copies and Text reports as
    // "found null". Only Missing carries nullptr.
    return Lookup { it->is_null() ? Presence::Null : Presence::Present, &*it };
}

TextResult<Lookup> required(Invocation const& invocation, std::string_view key)
{
    // A lookup error passes through unchanged, and null counts as found. On success the value
    // pointer is not null, so callers dereference it without a check.
    auto found = lookup_argument(invocation, key);
    if (found && found->presence == Presence::Missing)
        return std::unexpected(argument_rejection(invocation.command, key, "the key is missing"));
    return found;
}

std::string expected_found(std::string_view expected, core::json const& value)
{
    return "expected " + std::string(expected) + ", found " + found_description(value);
}

} // namespace detail

namespace param {

TextResult<std::string> Text::read(Invocation const& invocation) const
{
    auto found = detail::required(invocation, key);
    if (!found)
        return std::unexpected(std::move(found).error());
    if (!found->value->is_string())
        return std::unexpected(
            detail::argument_rejection(invocation.command, key, detail::expected_found("a string", *found->value)));
    return found->value->get_ref<std::string const&>();
}

namespace {

// The upper bound is 2^64 - 1, the largest std::uint64_t.
constexpr std::string_view unsigned_expected = "an unsigned integer in 0..18446744073709551615";

TextResult<std::uint64_t> to_unsigned(Invocation const& invocation, std::string_view key, core::json const& value)
{
    // A refused -1 would read "expected an unsigned integer in 0..18446744073709551615, found a
    // negative integer".
    if (auto number = core::json_to_u64(value))
        return *number;
    return std::unexpected(
        detail::argument_rejection(invocation.command, key, detail::expected_found(unsigned_expected, value)));
}

} // namespace

TextResult<std::uint64_t> Unsigned::read(Invocation const& invocation) const
{
    auto found = detail::required(invocation, key);
    if (!found)
        return std::unexpected(std::move(found).error());
    return to_unsigned(invocation, key, *found->value);
}

TextResult<std::optional<std::uint64_t>> OptionalUnsigned::read(Invocation const& invocation) const
{
    auto found = detail::lookup_argument(invocation, key);
    if (!found)
        return std::unexpected(std::move(found).error());
    // Missing and null both mean no value. A present value of the wrong kind is still rejected
    // below, so a caller's mistake is not taken for an omitted argument.
    if (found->presence != detail::Presence::Present)
        return std::optional<std::uint64_t> {};
    auto number = to_unsigned(invocation, key, *found->value);
    if (!number)
        return std::unexpected(std::move(number).error());
    return std::optional<std::uint64_t> { *number };
}

TextResult<core::json> AnyValue::read(Invocation const& invocation) const
{
    auto found = detail::required(invocation, key);
    if (!found)
        return std::unexpected(std::move(found).error());
    return *found->value;
}

TextResult<TextResult<core::json>> AnyValueOrRefusal::read(Invocation const& invocation) const
{
    // std::in_place stores the whole inner result, a refusal for a missing key included, as the
    // outer value. The outer result thus never holds an error, and read_params goes on to the next
    // parameter.
    return TextResult<TextResult<core::json>>(std::in_place, AnyValue { key }.read(invocation));
}

TextResult<std::reference_wrapper<AppHandle const>> App::read(Invocation const& invocation) const
{
    if (!invocation.app)
        return std::unexpected("the application handle of command \"" + invocation.command + "\" is missing");
    // Only a reference is handed on, so the handle must outlive the body, including the time a
    // task spends suspended.
    return std::cref(*invocation.app);
}

TextResult<WindowHandle> Window::read(Invocation const& invocation) const
{
    // The label is used only when the caller is a window; any other view is refused before the
    // body runs.
    if (invocation.caller.view != ViewKind::Window)
        return std::unexpected("command \"" + invocation.command + "\" needs a calling window, and the caller is not one");
    return WindowHandle { invocation.caller.window_label };
}

} // namespace param

std::string not_available(std::string_view command)
{
    return std::string(command) + " is not available yet in this build";
}

} // namespace vk::desktop
