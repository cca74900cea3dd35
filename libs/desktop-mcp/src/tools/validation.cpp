/*
 * Decides whether a tool call's arguments are acceptable, answering with nothing when they pass
 * and with a refusal text when they do not. validate_tool_call looks the tool up in the catalogue,
 * takes its input schema and picks a rule set by tool name. The schema walk in matches_schema
 * recurses through objects and arrays, and the rule sets add conditions between members on top of
 * it; the plain-text set reads the schema's properties and required lists itself instead. No state
 * is kept between calls, so the order of the checks matters mainly for which refusal is reported
 * first.
 */
#include <vk/mcp/tool_catalogue.hpp>
#include <vk/mcp/tool_validation.hpp>

#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>
#include <vk/core/uuid.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace vk::mcp {

namespace {

using core::json;
namespace texts = validation_texts;

// Limits that apply where a schema names none.
constexpr std::uint64_t default_max_length = 5000;
constexpr std::uint64_t default_max_items = 40;
// Compared with a byte count, while default_max_length is compared with code points. A text of
// 2000 three-byte characters is 6000 bytes and fails here, though it would fit a limit of 5000
// code points.
constexpr std::size_t plain_text_max_bytes = 5000;
// Covers the whole combination, modifiers and plus signs included.
constexpr std::size_t key_max_bytes = 80;

// The pointer leads into the given object, so it is good only while that object lives unchanged.
// Null means either that the value is not an object or that the key is missing; a member holding
// JSON null still gives a pointer.
json const* member(json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Tests presence only: a member whose value is JSON null or the empty text counts as present.
bool has(json const& object, std::string_view key)
{
    return member(object, key) != nullptr;
}

// The member's text, or the empty text when it is missing or not a text.
std::string_view text_of(json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value || !value->is_string())
        return {};
    // The view borrows the text stored in the object, which has to outlive it.
    return value->get_ref<std::string const&>();
}

// A schema keyword that is a whole non-negative number; anything else leaves the bound unset.
std::optional<std::uint64_t> bound(json const& schema, std::string_view keyword)
{
    auto const* value = member(schema, keyword);
    return value ? core::json_to_u64(*value) : std::nullopt;
}

// Only what the parser read from a literal without sign, fraction or exponent: nlohmann keeps
// exactly those as unsigned numbers ("-0" is held as a signed zero, 2^64 and 1e2 as floats).
std::optional<std::uint64_t> integer_literal(json const& value)
{
    // A json value built in code from a plain int is held as a signed number, so even a 5 made
    // that way is refused.
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get_ref<json::number_unsigned_t const&>();
}

// Members are refused unless the schema lets them in. A key outside "properties" passes only when
// "additionalProperties" is a schema it matches or the literal true; leaving that keyword out
// refuses extras, unlike standard JSON Schema. With only "a" declared, {"a":1} can pass and
// {"a":1,"b":2} cannot.
bool matches_object(json const& value, json const& schema)
{
    if (!value.is_object())
        return false;
    if (auto const least = bound(schema, "minProperties"); least && value.size() < *least)
        return false;
    if (auto const* required = member(schema, "required"); required && required->is_array()) {
        // An entry that is not a text makes the whole match fail, while a "required" that is not
        // an array is ignored.
        for (auto const& name : *required)
            if (!name.is_string() || !value.contains(name.get_ref<std::string const&>()))
                return false;
    }
    auto const* properties = member(schema, "properties");
    auto const* additional = member(schema, "additionalProperties");
    for (auto const& [key, item] : value.items()) {
        // A declared property is judged by its own schema alone; "additionalProperties" is
        // consulted only for the keys left over.
        if (auto const* property = properties ? member(*properties, key) : nullptr) {
            if (!matches_schema(item, *property))
                return false;
        } else if (additional && additional->is_object()) {
            if (!matches_schema(item, *additional))
                return false;
        } else if (!(additional && additional->is_boolean() && additional->get<bool>())) {
            return false;
        }
    }
    return true;
}

bool matches_string(json const& value, json const& schema)
{
    if (!value.is_string())
        return false;
    auto const& text = value.get_ref<std::string const&>();
    auto const length = core::count_code_points(text);
    if (auto const least = bound(schema, "minLength"); least && length < *least)
        return false;
    // Length is counted in code points and the limit is inclusive, so without "maxLength" a text
    // of 5000 passes and one of 5001 fails.
    if (length > bound(schema, "maxLength").value_or(default_max_length))
        return false;
    // "uuid" is the one format enforced; another format word has no effect on the result.
    auto const* format = member(schema, "format");
    if (format && format->is_string() && format->get_ref<std::string const&>() == "uuid")
        return core::is_uuid(text);
    return true;
}

// Both bounds are inclusive: with minimum 1 and maximum 10, the values 1 and 10 pass while 0 and
// 11 fail. A negative or fractional value is already turned away by integer_literal, before either
// bound is read.
bool matches_integer(json const& value, json const& schema)
{
    auto const number = integer_literal(value);
    if (!number)
        return false;
    if (auto const least = bound(schema, "minimum"); least && *number < *least)
        return false;
    if (auto const most = bound(schema, "maximum"); most && *number > *most)
        return false;
    return true;
}

bool matches_array(json const& value, json const& schema)
{
    if (!value.is_array())
        return false;
    if (auto const least = bound(schema, "minItems"); least && value.size() < *least)
        return false;
    // Without "maxItems" 40 elements pass and 41 fail, before a single element is examined.
    if (value.size() > bound(schema, "maxItems").value_or(default_max_items))
        return false;
    // An empty array has no elements to judge, so it passes even without an "items" schema,
    // provided "minItems" allowed it. A non-empty array with no "items" schema is refused.
    if (value.empty())
        return true;
    auto const* items = member(schema, "items");
    if (!items)
        return false;
    return std::ranges::all_of(value, [&](json const& item) { return matches_schema(item, *items); });
}

bool is_uuid_text(json const& object, std::string_view key)
{
    return core::is_uuid(text_of(object, key));
}

// The const index operator of nlohmann neither inserts nor reports a missing key, so each
// descriptor handed in must carry "inputSchema". The result refers into the descriptor and is not
// a copy.
json const& input_schema(json const& tool)
{
    return tool["inputSchema"];
}

// Works from the names under "properties" and ignores the types and bounds declared there: each
// argument has to be a known name holding a text within the byte limit. Unknown or badly typed
// arguments are reported first, then missing ones, then a bad account id.
ValidationResult plain_text_rules(std::string_view tool, json const& schema, json const& arguments)
{
    if (!arguments.is_object())
        return texts::not_an_object;
    auto const* properties = member(schema, "properties");
    for (auto const& [key, value] : arguments.items()) {
        if (!properties || !has(*properties, key) || !value.is_string()
            || value.get_ref<std::string const&>().size() > plain_text_max_bytes)
            return texts::invalid_tool_arguments;
    }
    if (auto const* required = member(schema, "required"); required && required->is_array()) {
        for (auto const& name : *required) {
            if (!name.is_string())
                return texts::missing_required;
            auto const& key = name.get_ref<std::string const&>();
            auto const* value = member(arguments, key);
            // Required texts must not be empty, with "value" as the exception, since an empty
            // value can be meant as such.
            if (!value || !value->is_string() || (key != "value" && value->get_ref<std::string const&>().empty()))
                return texts::missing_required;
        }
    }
    // Within this rule set only list_accounts may go without an account. For the other tool the id
    // is demanded whether or not the schema lists it as required, and a missing one reads as empty
    // text and gets the same refusal.
    if (tool != "list_accounts" && !is_uuid_text(arguments, "accountId"))
        return texts::invalid_account_id;
    return std::nullopt;
}

ValidationResult browser_target_rules(std::string_view tool, json const& schema, json const& arguments)
{
    if (!matches_schema(arguments, schema) || !has_single_browser_target(arguments))
        return texts::invalid_browser_arguments;
    // A missing action reads as the empty text, which differs from "list" and "inspect", so the id
    // is then demanded too. For browser_tabs, "list" passes without a tabId while another action
    // needs one.
    auto const action = text_of(arguments, "action");
    if (tool == "browser_downloads" && action != "list" && !has(arguments, "downloadId"))
        return texts::missing_download_id;
    if (tool == "browser_dialog" && action != "inspect" && !has(arguments, "dialogId"))
        return texts::missing_dialog_id;
    if (tool == "browser_tabs" && action != "list" && !has(arguments, "tabId"))
        return texts::missing_tab_id;
    return std::nullopt;
}

// One row of the browser_action table: the members an action needs and the ones it also takes.
struct ActionRow {
    // The views in a row point at string literals in action_row, so they stay good whatever
    // happens to the arguments.
    std::vector<std::string_view> required;
    std::vector<std::string_view> accepted;
};

// Accepted beside the members of each row without being required by it. That exactly one of
// accountId and sessionId is present has been settled by has_single_browser_target before this
// list is used.
constexpr std::array<std::string_view, 5> always_accepted_action_keys { "action", "accountId", "sessionId", "tabId",
    "frameId" };

// The row for the action, its variant chosen by the members present; nothing for an unknown action.
std::optional<ActionRow> action_row(std::string_view action, json const& arguments)
{
    static constexpr std::array<std::string_view, 5> pointer_actions { "click", "hover", "focus", "right_click",
        "double_click" };
    if (std::ranges::find(pointer_actions, action) != pointer_actions.end())
        return ActionRow { { "snapshotId", "ref" }, { "timeoutMs" } };
    if (action == "fill")
        return ActionRow { { "snapshotId", "ref", "value" }, { "timeoutMs" } };
    if (action == "type_text")
        return ActionRow { { "snapshotId", "ref", "value" }, { "slowly", "timeoutMs" } };
    if (action == "press_key")
        return ActionRow { { "snapshotId", "ref", "key" }, { "timeoutMs" } };
    if (action == "set_checked")
        return ActionRow { { "snapshotId", "ref", "checked" }, { "timeoutMs" } };
    if (action == "drag")
        return ActionRow { { "snapshotId", "ref", "targetRef" }, { "timeoutMs" } };
    if (action == "select_option") {
        // The plural form wins when present. Sending both "values" and "value" picks this row,
        // where "value" is in neither list, so browser_action_rules refuses the call instead of
        // choosing one.
        if (has(arguments, "values"))
            return ActionRow { { "snapshotId", "ref", "values" }, { "timeoutMs" } };
        return ActionRow { { "snapshotId", "ref", "value" }, { "timeoutMs" } };
    }
    if (action == "upload") {
        // Follows the same pattern as select_option: mediaIds decides the row, and a mediaId sent
        // along with it is refused.
        if (has(arguments, "mediaIds"))
            return ActionRow { { "snapshotId", "ref", "mediaIds" }, { "timeoutMs" } };
        return ActionRow { { "snapshotId", "ref", "mediaId" }, { "timeoutMs" } };
    }
    if (action == "scroll") {
        // Scrolling has three shapes. Without a direction it needs a snapshot and a ref, and takes
        // no distance; with a direction and a ref it also needs the snapshot; with a direction
        // alone it takes no snapshot, so direction plus snapshotId without a ref is refused.
        if (!has(arguments, "direction"))
            return ActionRow { { "snapshotId", "ref" }, {} };
        if (has(arguments, "ref"))
            return ActionRow { { "snapshotId", "ref", "direction" }, { "distance" } };
        return ActionRow { { "direction" }, { "distance" } };
    }
    if (action == "wheel")
        return ActionRow { { "snapshotId", "x", "y", "direction" }, { "distance" } };
    if (action == "click_at")
        return ActionRow { { "snapshotId", "x", "y" }, {} };
    if (action == "navigate" || action == "open_new_tab")
        return ActionRow { { "url" }, {} };
    if (action == "wait_for") {
        auto const condition = text_of(arguments, "condition");
        // "value" and "checked" are merely accepted here, because only some of these conditions
        // need them; wait_rules then demands the one that belongs to the condition.
        if (is_element_condition(condition))
            return ActionRow { { "condition", "snapshotId", "ref" }, { "timeoutMs", "value", "checked" } };
        if (condition == "new_tab" || condition == "navigation")
            return ActionRow { { "condition", "snapshotId" }, { "timeoutMs" } };
        // A condition outside the groups above lands here and must bring a value. A missing
        // condition lands here as well and then fails as a missing required member.
        return ActionRow { { "condition", "value" }, { "timeoutMs" } };
    }
    return std::nullopt;
}

bool listed(std::vector<std::string_view> const& names, std::string_view name)
{
    return std::ranges::find(names, name) != names.end();
}

// Settles what the wait_for rows leave open, so it has to run after the row check. value_equals
// needs a text, which may be empty, and checked needs a boolean.
ValidationResult wait_rules(json const& arguments)
{
    auto const condition = text_of(arguments, "condition");
    auto const* value = member(arguments, "value");
    if (condition == "value_equals" && !(value && value->is_string()))
        return texts::missing_wait_value;
    if (condition == "checked") {
        auto const* checked = member(arguments, "checked");
        if (!checked || !checked->is_boolean())
            return texts::missing_wait_value;
    }
    // An empty text is a meaningful target only for value_equals. With condition "checked", a
    // valid boolean and "value" set to "", the call is refused here.
    if (condition != "value_equals" && value && value->is_string() && value->get_ref<std::string const&>().empty())
        return texts::empty_wait_value;
    return std::nullopt;
}

// Narrows the schema, which covers all actions at once, down to the one action being called. The
// arguments are compared with the action's row in both directions: required members must be there,
// and members foreign to the action must not.
ValidationResult browser_action_rules(json const& schema, json const& arguments)
{
    if (!matches_schema(arguments, schema) || !has_single_browser_target(arguments))
        return texts::invalid_browser_arguments;
    auto const* action_value = member(arguments, "action");
    if (!action_value || !action_value->is_string())
        return texts::unsupported_action;
    auto const& action = action_value->get_ref<std::string const&>();
    auto const row = action_row(action, arguments);
    if (!row)
        return texts::unsupported_action;

    for (auto const name : row->required) {
        auto const* value = member(arguments, name);
        // "value" may be empty: filling with the empty text clears a field.
        if (!value || (name != "value" && value->is_string() && value->get_ref<std::string const&>().empty()))
            return texts::invalid_action_arguments;
    }
    // A member the schema knows can still be wrong for this action: "click" with a "url" is
    // refused, because "url" is neither in its row nor among the always accepted keys.
    for (auto const& [key, value] : arguments.items()) {
        if (std::ranges::find(always_accepted_action_keys, key) == always_accepted_action_keys.end()
            && !listed(row->required, key) && !listed(row->accepted, key))
            return texts::invalid_action_arguments;
    }

    // Only the single mediaId is checked as a UUID here; the entries of mediaIds have had just the
    // schema match.
    if (action == "upload" && !has(arguments, "mediaIds") && !is_uuid_text(arguments, "mediaId"))
        return texts::invalid_media_id;
    if (action == "wait_for")
        return wait_rules(arguments);
    if (action == "press_key" && !is_supported_key(text_of(arguments, "key")))
        return texts::unsupported_key;
    if (action == "navigate" || action == "open_new_tab")
        return check_web_url(text_of(arguments, "url"));
    return std::nullopt;
}

bool has_white_space(std::string_view text)
{
    // The text is decoded first so that white space outside ASCII, such as the three-byte
    // ideographic space U+3000, is found as well as plain blanks and tabs.
    return std::ranges::any_of(core::decode_utf8(text), core::is_unicode_white_space);
}

// Unlike the browser rule sets, this one does not ask for a single browser target. It adds the
// exclusion between a proxy and a network profile, the proxy's own rules and the start URL check.
ValidationResult session_rules(json const& schema, json const& arguments)
{
    if (!matches_schema(arguments, schema))
        return texts::invalid_session_arguments;
    auto const* proxy = member(arguments, "proxy");
    if (proxy && has(arguments, "networkProfileId"))
        return texts::profile_and_proxy;
    if (proxy) {
        // Empty after trimming or white space inside both reduce to: empty, or any white space.
        auto const host = text_of(*proxy, "host");
        if (host.empty() || has_white_space(host))
            return texts::invalid_proxy_host;
        // Compares presence, not content: both or neither must be given, and an empty password
        // beside a username still counts as a pair.
        if (has(*proxy, "username") != has(*proxy, "password"))
            return texts::proxy_credentials_pair;
    }
    if (auto const* url = member(arguments, "startupUrl"); url && url->is_string())
        return check_web_url(url->get_ref<std::string const&>());
    return std::nullopt;
}

// The switch in validate_tool_call has no default, so a new value needs its own case there;
// without one its tools would be refused as unknown.
enum class RuleSet : std::uint8_t { SchemaOnly, ElementLocator, PlainText, BrowserTarget, BrowserAction, Session };

// A tool not named here gets the schema check alone. A new tool that takes an accountId or
// sessionId therefore has no check for a single target until it is added to a list here.
RuleSet rule_set(std::string_view tool)
{
    if (tool == "get_element_locator")
        return RuleSet::ElementLocator;
    if (tool == "list_accounts" || tool == "stop_account")
        return RuleSet::PlainText;
    if (tool == "browser_snapshot" || tool == "browser_screenshot" || tool == "browser_tabs" || tool == "browser_dialog"
        || tool == "browser_downloads")
        return RuleSet::BrowserTarget;
    if (tool == "browser_action")
        return RuleSet::BrowserAction;
    if (tool == "start_browser_session")
        return RuleSet::Session;
    return RuleSet::SchemaOnly;
}

} // namespace

// Supports a small part of JSON Schema and refuses what it does not know: a schema without a text
// "type", or with a type such as "number", matches nothing. Each recursive call descends into a
// part of the schema, so the depth is bounded by the schema's nesting and not by the value's.
bool matches_schema(json const& value, json const& schema)
{
    if (auto const* allowed = member(schema, "enum"); allowed && allowed->is_array()) {
        // Passing the list is not enough, and the type is still checked below: nlohmann compares
        // 1.0 and 1 as equal, yet 1.0 is no integer for matches_integer.
        if (std::ranges::find(*allowed, value) == allowed->end())
            return false;
    }
    auto const* type = member(schema, "type");
    if (!type || !type->is_string())
        return false;
    auto const& name = type->get_ref<std::string const&>();
    if (name == "object")
        return matches_object(value, schema);
    if (name == "string")
        return matches_string(value, schema);
    if (name == "integer")
        return matches_integer(value, schema);
    if (name == "boolean")
        return value.is_boolean();
    if (name == "array")
        return matches_array(value, schema);
    return false;
}

bool has_single_browser_target(json const& arguments)
{
    bool const account = has(arguments, "accountId");
    bool const session = has(arguments, "sessionId");
    // Equal flags mean that both ids are present or that neither is, and both cases are refused.
    // Past this line exactly one exists, so the lookup below cannot give null.
    if (account == session)
        return false;
    auto const* target = member(arguments, account ? "accountId" : "sessionId");
    return target->is_string() && core::is_uuid(target->get_ref<std::string const&>());
}

// Takes modifiers off the front until no plus sign is left, then judges the rest as one key.
// "Control+Shift+a" loses "Control" and "Shift" and ends with "a", which passes. A modifier on its
// own, as in "Control", is not a key and fails, and the spelling is case-sensitive.
bool is_supported_key(std::string_view key)
{
    static constexpr std::array<std::string_view, 4> modifiers { "Alt", "Meta", "Shift", "Control" };
    static constexpr std::array<std::string_view, 16> named_keys {
        "Tab",
        "End",
        "Home",
        "Plus",
        "Enter",
        "Space",
        "Escape",
        "PageUp",
        "Delete",
        "Insert",
        "ArrowUp",
        "PageDown",
        "ArrowDown",
        "ArrowLeft",
        "Backspace",
        "ArrowRight",
    };
    constexpr std::string_view single_characters = "',-./;=[\\]`";

    if (key.size() > key_max_bytes)
        return false;
    // One flag for each entry of modifiers, at the same index, so "Shift+Shift+a" is refused at
    // the second "Shift".
    std::array<bool, modifiers.size()> seen {};
    // The plus sign is always a separator. "Control++" leaves "+", whose part before the sign is
    // empty and matches no modifier, so the plus key has to be written as "Plus".
    for (auto plus = key.find('+'); plus != std::string_view::npos; plus = key.find('+')) {
        auto const found = std::ranges::find(modifiers, key.substr(0, plus));
        if (found == modifiers.end())
            return false;
        auto& used = seen[static_cast<std::size_t>(found - modifiers.begin())];
        if (used)
            return false;
        used = true;
        key.remove_prefix(plus + 1);
    }
    // The size is in bytes, so a single non-ASCII character is longer than one and falls through
    // to the named keys, where it is refused. So does the empty rest of "Control+".
    if (key.size() == 1) {
        char const c = key.front();
        bool const alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return alphanumeric || single_characters.find(c) != std::string_view::npos;
    }
    return std::ranges::find(named_keys, key) != named_keys.end();
}

// A text that does not parse gets invalid_url, while one that parses but is not http or https, has
// no host or carries a user name or password gets unsupported_url.
ValidationResult check_web_url(std::string_view text)
{
    auto const url = core::parse_url(text);
    if (!url)
        return texts::invalid_url;
    bool const web = url->scheme() == "http" || url->scheme() == "https";
    bool const has_host = url->host().has_value() && !url->host()->empty();
    if (!web || !has_host || !url->username().empty() || !url->password().empty())
        return texts::unsupported_url;
    return std::nullopt;
}

// The whole "element_" prefix counts, so new conditions named that way get the snapshot and ref
// requirement in action_row without a change here.
bool is_element_condition(std::string_view condition)
{
    return condition.starts_with("element_") || condition == "checked" || condition == "value_equals";
}

ValidationResult validate_tool_call(std::string_view tool, json const& arguments)
{
    auto const* descriptor = find_tool(tool);
    if (!descriptor)
        return texts::unknown_tool;
    auto const& schema = input_schema(*descriptor);
    switch (rule_set(tool)) {
    case RuleSet::SchemaOnly:
        if (!matches_schema(arguments, schema))
            return texts::invalid_tool_arguments;
        return std::nullopt;
    case RuleSet::ElementLocator:
        // Makes the same two checks that open the browser rule sets, but reports the general
        // refusal text.
        if (!matches_schema(arguments, schema) || !has_single_browser_target(arguments))
            return texts::invalid_tool_arguments;
        return std::nullopt;
    case RuleSet::PlainText:
        return plain_text_rules(tool, schema, arguments);
    case RuleSet::BrowserTarget:
        return browser_target_rules(tool, schema, arguments);
    case RuleSet::BrowserAction:
        return browser_action_rules(schema, arguments);
    case RuleSet::Session:
        return session_rules(schema, arguments);
    }
    // Reached only when rule_set gives a value that has no case above, and then refuses the call.
    return texts::unknown_tool;
}

} // namespace vk::mcp
