#pragma once

// Binding of a typed command body to the table: each parameter is described once, read in the
// order given, and the body is called with exactly the described types. The first parameter
// that cannot be read ends the call with a plain-text rejection and the body does not run.

#include "dispatch/command_error.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/json.hpp>
#include <vk/core/result.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vk::desktop {

namespace detail {

// `invalid argument "<key>" of command "<command>": <reason>`. The reason never quotes the value.
std::string argument_rejection(std::string_view command, std::string_view key, std::string_view reason);
// How a JSON value looks, for "found ..." in a rejection: its kind only, never its content.
std::string found_description(core::json const& value);

enum class Presence : std::uint8_t { Missing, Null, Present };
struct Lookup {
    Presence presence;
    core::json const* value;
};
// A non-object argument body has no keys; raw bytes refuse every key.
TextResult<Lookup> lookup_argument(Invocation const& invocation, std::string_view key);

} // namespace detail

namespace param {

struct Text {
    using value_type = std::string;
    std::string_view key;
    TextResult<value_type> read(Invocation const& invocation) const;
};

struct Unsigned {
    using value_type = std::uint64_t;
    std::string_view key;
    TextResult<value_type> read(Invocation const& invocation) const;
};

struct OptionalUnsigned {
    using value_type = std::optional<std::uint64_t>;
    std::string_view key;
    TextResult<value_type> read(Invocation const& invocation) const;
};

// Whatever stands under the key, null included; the key itself must be there.
struct AnyValue {
    using value_type = core::json;
    std::string_view key;
    TextResult<value_type> read(Invocation const& invocation) const;
};

// The same, except that a value that cannot be read does not end the call: the body receives the
// refusal instead, for a command that must still act on it (a relayed result that cannot be read
// still ends the call that waits for it).
struct AnyValueOrRefusal {
    using value_type = TextResult<core::json>;
    std::string_view key;
    TextResult<value_type> read(Invocation const& invocation) const;
};

template <typename T> using RecordReaderFn = core::Result<T> (*)(core::json const&);

template <typename T>
TextResult<T> read_record_value(
    Invocation const& invocation, std::string_view key, core::json const& value, RecordReaderFn<T> reader)
{
    auto record = reader(value);
    if (!record)
        return std::unexpected(detail::argument_rejection(invocation.command, key, record.error().message));
    return std::move(*record);
}

// A record read by the rules of the library that defines it.
template <typename T> struct Record {
    using value_type = T;
    std::string_view key;
    RecordReaderFn<T> reader;

    TextResult<value_type> read(Invocation const& invocation) const
    {
        auto found = detail::lookup_argument(invocation, key);
        if (!found)
            return std::unexpected(std::move(found).error());
        if (found->presence == detail::Presence::Missing)
            return std::unexpected(detail::argument_rejection(invocation.command, key, "the key is missing"));
        return read_record_value(invocation, key, *found->value, reader);
    }
};

// Missing and null both give the body no record.
template <typename T> struct OptionalRecord {
    using value_type = std::optional<T>;
    std::string_view key;
    RecordReaderFn<T> reader;

    TextResult<value_type> read(Invocation const& invocation) const
    {
        auto found = detail::lookup_argument(invocation, key);
        if (!found)
            return std::unexpected(std::move(found).error());
        if (found->presence != detail::Presence::Present)
            return value_type {};
        auto record = read_record_value(invocation, key, *found->value, reader);
        if (!record)
            return std::unexpected(std::move(record).error());
        return value_type { std::move(*record) };
    }
};

template <typename T> struct RecordArray {
    using value_type = std::vector<T>;
    std::string_view key;
    RecordReaderFn<T> reader;

    TextResult<value_type> read(Invocation const& invocation) const
    {
        auto found = detail::lookup_argument(invocation, key);
        if (!found)
            return std::unexpected(std::move(found).error());
        if (found->presence == detail::Presence::Missing)
            return std::unexpected(detail::argument_rejection(invocation.command, key, "the key is missing"));
        if (!found->value->is_array())
            return std::unexpected(detail::argument_rejection(
                invocation.command, key, "expected an array, found " + detail::found_description(*found->value)));
        value_type records;
        records.reserve(found->value->size());
        for (std::size_t i = 0; i < found->value->size(); ++i) {
            auto record = reader((*found->value)[i]);
            if (!record)
                return std::unexpected(detail::argument_rejection(
                    invocation.command, key, "item " + std::to_string(i) + ": " + record.error().message));
            records.push_back(std::move(*record));
        }
        return records;
    }
};

// Managed state, looked up by type; never read from the arguments.
template <typename T> struct State {
    using value_type = std::reference_wrapper<T>;
    std::string_view name;

    TextResult<value_type> read(Invocation const& invocation) const
    {
        T* state = invocation.states ? invocation.states->find<T>() : nullptr;
        if (!state)
            return std::unexpected("managed state \"" + std::string(name) + "\" of command \"" + invocation.command
                + "\" is not registered");
        return std::ref(*state);
    }
};

struct App {
    using value_type = std::reference_wrapper<AppHandle const>;
    TextResult<value_type> read(Invocation const& invocation) const;
};

struct Window {
    using value_type = WindowHandle;
    TextResult<value_type> read(Invocation const& invocation) const;
};

constexpr Text text(std::string_view key)
{
    return { key };
}
constexpr Unsigned unsigned_integer(std::string_view key)
{
    return { key };
}
constexpr OptionalUnsigned optional_unsigned(std::string_view key)
{
    return { key };
}
constexpr AnyValue any_value(std::string_view key)
{
    return { key };
}
constexpr AnyValueOrRefusal any_value_or_refusal(std::string_view key)
{
    return { key };
}
template <typename T> constexpr Record<T> record(std::string_view key, RecordReaderFn<T> reader)
{
    return { key, reader };
}
template <typename T> constexpr OptionalRecord<T> optional_record(std::string_view key, RecordReaderFn<T> reader)
{
    return { key, reader };
}
template <typename T> constexpr RecordArray<T> record_array(std::string_view key, RecordReaderFn<T> reader)
{
    return { key, reader };
}
template <typename T> constexpr State<T> state(std::string_view name)
{
    return { name };
}
constexpr App app()
{
    return {};
}
constexpr Window window()
{
    return {};
}

} // namespace param

// Result values to JSON: records through their own to_json (members in declared order).
inline core::ordered_json reply_json(core::ordered_json const& value)
{
    return value;
}
inline core::ordered_json reply_json(core::json const& value)
{
    return core::ordered_json(value);
}
inline core::ordered_json reply_json(std::string const& value)
{
    return value;
}
inline core::ordered_json reply_json(bool value)
{
    return value;
}
inline core::ordered_json reply_json(std::uint64_t value)
{
    return value;
}
inline core::ordered_json reply_json(std::nullptr_t)
{
    return nullptr;
}
template <typename T>
requires requires(T const& value)
{
    {
        to_json(value)
        } -> std::convertible_to<core::ordered_json>;
}
core::ordered_json reply_json(T const& value)
{
    return to_json(value);
}
template <typename T> core::ordered_json reply_json(std::optional<T> const& value)
{
    return value ? reply_json(*value) : core::ordered_json(nullptr);
}
template <typename T> core::ordered_json reply_json(std::vector<T> const& values)
{
    auto array = core::ordered_json::array();
    for (auto const& value : values)
        array.push_back(reply_json(value));
    return array;
}

namespace detail {

template <typename T> struct IsExpected : std::false_type {
};
template <typename T, typename E> struct IsExpected<std::expected<T, E>> : std::true_type {
};

template <typename T> struct AwaitableValue;
template <typename T> struct AwaitableValue<asio::awaitable<T>> {
    using type = T;
};

inline Reply encode_failure(CommandError error)
{
    return rejection_reply(command_error_to_invoke_error(std::move(error)));
}
inline Reply encode_failure(std::string text)
{
    return plain_rejection(std::move(text));
}

template <typename T> Reply encode_success(T const& value)
{
    try {
        return success_reply(core::to_text(reply_json(value)));
    } catch (std::exception const& e) {
        return plain_rejection(std::string("failed to serialise the result: ") + e.what());
    }
}

// A body's outcome: a value, std::expected<T or void, CommandError or plain text>.
template <typename Outcome> Reply encode_outcome(Outcome&& outcome)
{
    using O = std::remove_cvref_t<Outcome>;
    if constexpr (IsExpected<O>::value) {
        if (!outcome)
            return encode_failure(std::move(outcome).error());
        if constexpr (std::is_void_v<typename O::value_type>)
            return success_reply("null");
        else
            return encode_success(*outcome);
    } else {
        return encode_success(outcome);
    }
}

template <typename Param, typename Slot>
bool read_one(Invocation const& invocation, Param const& param, Slot& slot, std::string& failure)
{
    auto value = param.read(invocation);
    if (!value) {
        failure = std::move(value).error();
        return false;
    }
    slot.emplace(std::move(*value));
    return true;
}

template <typename... P>
TextResult<std::tuple<typename P::value_type...>> read_params(Invocation const& invocation, P const&... params)
{
    std::tuple<std::optional<typename P::value_type>...> slots;
    std::string failure;
    auto const described = std::tie(params...);
    // The left fold over && stops at the first parameter that cannot be read.
    bool const ok = [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        return (true && ... && read_one(invocation, std::get<I>(described), std::get<I>(slots), failure));
    }
    (std::index_sequence_for<P...> {});
    if (!ok)
        return std::unexpected(std::move(failure));
    return std::apply([](auto&... slot) { return std::tuple<typename P::value_type...>(std::move(*slot)...); }, slots);
}

template <typename Fn, typename... P>
asio::awaitable<Reply> run_task_body(Fn fn, std::tuple<P...> params, Invocation& invocation)
{
    auto values = std::apply([&invocation](auto const&... p) { return read_params(invocation, p...); }, params);
    if (!values)
        co_return plain_rejection(std::move(values).error());
    using Outcome = typename AwaitableValue<std::invoke_result_t<Fn, typename P::value_type...>>::type;
    if constexpr (std::is_void_v<Outcome>) {
        co_await std::apply(fn, std::move(*values));
        co_return success_reply("null");
    } else {
        auto outcome = co_await std::apply(fn, std::move(*values));
        co_return encode_outcome(std::move(outcome));
    }
}

} // namespace detail

// A command answered within the dispatch call. `fn` is a plain function of the parameters' types.
template <typename Fn, typename... P> Command sync_command(std::string name, Fn fn, P... params)
{
    Command command;
    command.name = std::move(name);
    command.run = RunKind::Sync;
    command.sync = [fn, params...](Invocation& invocation) -> Reply {
        auto values = detail::read_params(invocation, params...);
        if (!values)
            return plain_rejection(std::move(values).error());
        if constexpr (std::is_void_v<std::invoke_result_t<Fn, typename P::value_type...>>) {
            std::apply(fn, std::move(*values));
            return success_reply("null");
        } else {
            return detail::encode_outcome(std::apply(fn, std::move(*values)));
        }
    };
    return command;
}

// A command run as a task of the backend runtime. `fn` returns asio::awaitable<outcome>.
template <typename Fn, typename... P> Command task_command(std::string name, Fn fn, P... params)
{
    Command command;
    command.name = std::move(name);
    command.run = RunKind::Task;
    command.task = [fn, described = std::make_tuple(params...)](
                       Invocation& invocation) { return detail::run_task_body(fn, described, invocation); };
    return command;
}

// The same, with the parameters given as one tuple (a command's signature).
template <typename Fn, typename... P> Command sync_command(std::string name, Fn fn, std::tuple<P...> params)
{
    return std::apply([&](auto&... p) { return sync_command(std::move(name), fn, p...); }, params);
}
template <typename Fn, typename... P> Command task_command(std::string name, Fn fn, std::tuple<P...> params)
{
    return std::apply([&](auto&... p) { return task_command(std::move(name), fn, p...); }, params);
}

// A command's one declaration: its name, whether it runs within the dispatch call or as a task,
// and the parameters its body receives, in the order they are read.
template <RunKind Kind, typename... P> struct Signature {
    std::string_view name;
    std::tuple<P...> params;
};

template <typename... P> constexpr Signature<RunKind::Sync, P...> sync_signature(std::string_view name, P... params)
{
    return { name, std::tuple<P...> { params... } };
}
template <typename... P> constexpr Signature<RunKind::Task, P...> task_signature(std::string_view name, P... params)
{
    return { name, std::tuple<P...> { params... } };
}

// Binds a body to its signature. A sync body returns its outcome, a task body
// asio::awaitable<outcome>; the outcome is a value or std::expected<T or void, CommandError or
// plain text>, and the body's parameters are the signature's value types in order.
template <RunKind Kind, typename... P, typename Fn> Command bind(Signature<Kind, P...> const& signature, Fn fn)
{
    if constexpr (Kind == RunKind::Sync)
        return sync_command(std::string(signature.name), fn, signature.params);
    else
        return task_command(std::string(signature.name), fn, signature.params);
}

// The text of a command whose body is not part of this build yet.
[[nodiscard]] std::string not_available(std::string_view command);

namespace detail {

template <typename... P>
asio::awaitable<Reply> read_then_reply(std::tuple<P...> params, Reply reply, Invocation& invocation)
{
    auto values = std::apply([&invocation](auto const&... p) { return read_params(invocation, p...); }, params);
    if (!values)
        co_return plain_rejection(std::move(values).error());
    co_return reply;
}

} // namespace detail

// A command whose body is not built yet. It reads its parameters as the real body will, then
// fails with not_available(): as a CommandError with `code`, or as plain text when `code` is empty.
template <RunKind Kind, typename... P>
Command not_built(Signature<Kind, P...> const& signature, std::string_view code = {})
{
    auto text = not_available(signature.name);
    Reply failure = code.empty() ? plain_rejection(std::move(text))
                                 : detail::encode_failure(CommandError { std::string(code), std::move(text) });
    Command command;
    command.name = std::string(signature.name);
    command.run = Kind;
    if constexpr (Kind == RunKind::Sync) {
        command.sync = [params = signature.params, failure](Invocation& invocation) -> Reply {
            auto values
                = std::apply([&invocation](auto const&... p) { return detail::read_params(invocation, p...); }, params);
            if (!values)
                return plain_rejection(std::move(values).error());
            return failure;
        };
    } else {
        command.task = [params = signature.params, failure](
                           Invocation& invocation) { return detail::read_then_reply(params, failure, invocation); };
    }
    return command;
}

} // namespace vk::desktop
