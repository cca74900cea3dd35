/*
 * Builds the JSON descriptors that tell agents which tools exist and what arguments they take,
 * then serves them as an array, by name and as text. Small schema builders feed input_schema,
 * which wraps a tool's arguments, and descriptor joins the result with name, text and hints. The
 * build and append functions add tools in a fixed order, which becomes the order of the array.
 * tool_catalogue builds that array once and keeps it; find_tool and tool_catalogue_text derive
 * from it and rely on it never changing. Nothing here checks a call's arguments, it only describes
 * them.
 */
#include <vk/mcp/tool_catalogue.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>

namespace vk::mcp {

namespace {

using core::json;

// The texts agents read to choose and call a tool.
namespace descriptions {
constexpr std::string_view list_accounts
    = "List accounts you can operate in the signed-in VellumKite organization, including stopped "
      "accounts. Use search to find the requested account and nextCursor to paginate.";
constexpr std::string_view start_browser_session
    = "Start a disposable fingerprint browser session without creating a managed account. Generates a "
      "fresh random fingerprint on every launch and deletes temporary browser data on stop or idle "
      "timeout. Supports optional headless mode, direct connection, a team networkProfileId, or an "
      "inline proxy.";
constexpr std::string_view list_browser_sessions
    = "List running disposable fingerprint browser sessions on this desktop.";
constexpr std::string_view stop_browser_session
    = "Stop a running disposable fingerprint browser session and delete its temporary browser data.";
constexpr std::string_view start_account
    = "Start an account browser using its lease and restored profile. Optional headless launches in "
      "--headless=new mode. Returns busy if another user or device holds it.";
constexpr std::string_view stop_account = "Stop a local account browser, commit its profile, and release its lease.";
// The rule that exactly one of accountId and sessionId must be given lives in texts like this one.
// The schemas of these tools offer both as optional properties and do not express the choice.
constexpr std::string_view browser_snapshot
    = "Observe the page for an accountId or disposable sessionId (provide exactly one). Returns content "
      "in DOM reading order, including rendered text, headings, lists, tables and inline refs; elements "
      "provides each ref's name, role, context and control state. Text is not truncated. Includes "
      "accessible frames and open shadow roots, scroll containers, bounds, focus and form options. "
      "Shared context text is in contexts, referenced by contextId. Starts an available account if "
      "needed. Refs expire after actions or navigation.";
constexpr std::string_view browser_screenshot
    = "Capture the page for an accountId or disposable sessionId (provide exactly one). Starts an "
      "available account if needed.";
// Carries the rules for combining arguments, because the schema is one flat list in which only
// action is required. A new action or condition needs its enum entry in
// add_browser_action_properties and its argument rules here.
constexpr std::string_view browser_action
    = "Operate a tab (optional tabId) for an accountId or disposable sessionId (provide exactly one). "
      "Use snapshotId/ref from the latest snapshot for element actions; optional frameId must match the "
      "ref. click/double_click/right_click/hover/drag use trusted mouse input with "
      "visibility/stability/hit testing; drag also requires targetRef. fill replaces text; type_text "
      "appends value (slowly sends per-character key events); press_key requires key; focus focuses; "
      "set_checked requires checked. select_option accepts value or values. upload accepts mediaId or "
      "mediaIds and a file-input ref (including hidden inputs) or a chooser-button ref. scroll with ref "
      "only reveals the element; direction plus optional distance scrolls the page, or the referenced "
      "container when ref/snapshotId are included. click_at requires snapshotId/x/y; wheel adds "
      "direction/distance, in top-level viewport CSS pixels. navigate/open_new_tab require HTTP(S) url. "
      "wait_for accepts text_visible/text_hidden/url_contains with value; "
      "element_visible/element_hidden/element_enabled with snapshotId/ref; value_equals additionally "
      "value; checked additionally checked; new_tab/navigation use an earlier snapshotId as baseline. "
      "timeoutMs defaults to 10s for wait, max 25s. Mutations invalidate refs. Results report observed "
      "navigation, opened tabs and dialogs, not business success. Inspect after unknown results; do not "
      "blindly repeat submissions.";
constexpr std::string_view get_element_locator
    = "Get a persistent CSS selector from a current snapshot ref for an accountId or disposable "
      "sessionId (provide exactly one). Uses captured element information and validates a unique "
      "current match. Does not execute an action or consume the snapshot. Returns "
      "{target:{selector,path}} for config.target; top-level elements also return selector for legacy "
      "config.selector. Paths support iframe and open shadow roots. Never invent selectors.";
constexpr std::string_view browser_tabs
    = "List, select, close, go back/forward or reload tabs in this account or disposable browser "
      "session (provide exactly one of accountId or sessionId). tabId is required except for list. New "
      "tabs are opened with browser_action open_new_tab.";
constexpr std::string_view browser_dialog
    = "Inspect or accept/dismiss a JavaScript dialog for an accountId or disposable sessionId (provide "
      "exactly one). Observation/interaction attaches a Page-domain debugger monitor; call inspect "
      "before manually causing a dialog. dialogId from inspect is required for accept/dismiss; "
      "promptText is only for accepting prompts.";
constexpr std::string_view browser_downloads
    = "List downloads observed since this account or disposable browser session connected, or get/wait "
      "for one (provide exactly one of accountId or sessionId). Returns state, bytes, local filename "
      "and error. Does not initiate downloads or bypass browser download restrictions.";
constexpr std::string_view get_automation_schema
    = "Read graph structure, node versions/config schemas, selector guidance and variable rules before "
      "generating a script. No browser is started.";
constexpr std::string_view validate_automation_script
    = "Validate a proposed script using server rules. Returns valid/errors/warnings, saves and executes "
      "nothing.";
// The retry rule for requestId matches the idempotent hint that build_automation_tools gives this
// tool; the two should change together.
constexpr std::string_view create_automation_script
    = "Validate and save an automation script in the current team. Does not execute, schedule or "
      "publish. Obtain CSS selectors via get_element_locator; use version 1 nodes with config.target or "
      "legacy config.selector. Supply a UUID requestId and reuse it with identical payload on retries "
      "to prevent duplicate scripts.";
constexpr std::string_view update_automation_script
    = "Validate and save a new version of an existing team automation script. Read it with "
      "get_automation_script first, then supply scriptId and the complete replacement graph; optionally "
      "supply name to rename it. Platform is preserved. Does not execute, schedule or publicly publish. "
      "Each successful call creates a new version; inspect the current version before retrying an "
      "uncertain result.";
constexpr std::string_view get_automation_script = "Read an existing script and its graph/version in the current team.";
constexpr std::string_view run_automation_script
    = "Start a saved script once on the local desktop using its immutable version and an available "
      "account. Supply a stable UUID requestId and reuse the same arguments on retry. Returns runId and "
      "initial state. Poll get_automation_run for progress and node outputs.";
constexpr std::string_view get_automation_run
    = "Read a run's current state, business and commit outcomes, and individual node results including "
      "outputs and errors.";
constexpr std::string_view list_automation_runs
    = "List all visible automation runs in the current team, newest first. Optionally filter by "
      "accountId or scriptId. Pass nextCursor as cursor with the same filters until nextCursor is "
      "empty. Use an item's id with get_automation_run for node results.";
constexpr std::string_view search_contents
    = "Search content in the current team. Returns up to 24 items and total; paginate using offset. "
      "Includes media metadata and revision. Defaults to non-archived content.";
constexpr std::string_view get_content = "Read team content, media metadata, and revision before editing.";
constexpr std::string_view create_content
    = "Create team content. Omitted fields default to empty. Saves only; does not publish. mediaIds "
      "must reference existing authorized media.";
// The difference between an omitted and an empty field matters for content_fields_schema, which
// therefore sets no lower length on its texts and arrays.
constexpr std::string_view update_content
    = "Update only supplied content fields; omitted fields are preserved, empty strings/arrays clear "
      "fields. Requires the revision previously read. Conflicts must be re-read and reviewed, never "
      "blindly retried. Saves only; does not publish.";
constexpr std::string_view copy_content = "Copy existing team content into a new item. Does not publish.";
constexpr std::string_view archive_content
    = "Archive content using the revision previously read. Does not delete media or cancel "
      "publications.";
constexpr std::string_view restore_content = "Restore archived content using the revision previously read.";
// The file types and size limits appear only in this text. The schema sees just a path string, so
// it cannot express them.
constexpr std::string_view upload_media
    = "Upload an image or video from an absolute filePath on the computer running VellumKite to the "
      "current team content library. Only upload files the user asked to use. JPEG/PNG/GIF/WebP up to "
      "20 MiB; MP4/MOV/WebM up to 100 MiB. Returns media metadata including id for "
      "create_content/update_content fields.mediaIds. Does not attach or publish automatically. Do not "
      "retry an unknown upload result automatically.";
} // namespace descriptions

// Property-schema builders. Every number in a schema is a whole non-negative number.
json string_schema()
{
    return json { { "type", "string" } };
}

// A bound that is not set leaves its keyword out, which means no limit on that side. For example
// (1, 255) gives minLength 1 and maxLength 255 and so refuses the empty string, while (nullopt,
// 200) accepts it.
json string_schema(std::optional<std::uint64_t> min_length, std::optional<std::uint64_t> max_length)
{
    auto schema = string_schema();
    if (min_length)
        schema["minLength"] = *min_length;
    if (max_length)
        schema["maxLength"] = *max_length;
    return schema;
}

json uuid_schema()
{
    return json { { "type", "string" }, { "format", "uuid" } };
}

// The minimum is written even when it is 0, so negative numbers are refused everywhere. Without a
// maximum, as in integer_schema(1) for tabId, the value has no upper limit.
json integer_schema(std::uint64_t minimum, std::optional<std::uint64_t> maximum = std::nullopt)
{
    json schema { { "type", "integer" }, { "minimum", minimum } };
    if (maximum)
        schema["maximum"] = *maximum;
    return schema;
}

json boolean_schema()
{
    return json { { "type", "boolean" } };
}

// The values become a JSON array in the order given, and a caller must match one of them exactly,
// including case.
json enum_schema(std::initializer_list<char const*> values)
{
    return json { { "type", "string" }, { "enum", json(values) } };
}

// The upper limit is mandatory, so no array argument is unbounded. Leaving out min_items lets an
// empty array through, which some callers rely on to clear a field.
json array_schema(json items, std::optional<std::uint64_t> min_items, std::uint64_t max_items)
{
    json schema { { "type", "array" }, { "items", std::move(items) }, { "maxItems", max_items } };
    if (min_items)
        schema["minItems"] = *min_items;
    return schema;
}

// For objects whose members are not described here, such as a node's config or a script's inputs.
// It is the deliberate opposite of the closed objects used elsewhere, where an unlisted member is
// refused.
json open_object_schema()
{
    return json { { "type", "object" }, { "additionalProperties", true } };
}

// The largest signed 32-bit value, used as the upper bound for revisions, script versions and
// search offsets.
constexpr std::uint64_t max_i32 = 2'147'483'647;

// Revisions start at 1, so an agent cannot pass 0 to mean an unknown revision.
json revision_schema()
{
    return integer_schema(1, max_i32);
}

// Tells whether the schema has a "required" member at all. Listed writes it even when the list is
// empty: browser_snapshot gets "required": [], while list_accounts, built with Absent, has no such
// member. Both forms make every argument optional.
enum class Required : std::uint8_t { Listed, Absent };

// The envelope every input schema shares. Unknown arguments are never accepted.
json input_schema(json properties, json required, Required form = Required::Listed)
{
    json schema { { "type", "object" }, { "properties", std::move(properties) }, { "additionalProperties", false } };
    // Under Absent the callers pass {} for required, which is a JSON null. It has to stay out of
    // the schema, where only an array is valid for this keyword.
    if (form == Required::Listed)
        schema["required"] = std::move(required);
    return schema;
}

// Each hint has three states: true, false or not given. One that is not given is left out of the
// output, which a client may treat differently from an explicit false.
struct Hints {
    std::optional<bool> read_only;
    std::optional<bool> destructive;
    std::optional<bool> idempotent;
};

// A tool without any hint has no "annotations" member at all.
json descriptor(std::string_view name, std::string_view description, json schema, std::optional<Hints> hints)
{
    json tool { { "name", name }, { "description", description }, { "inputSchema", std::move(schema) } };
    if (hints) {
        // Starts as an empty object rather than null, so annotations is still an object if Hints
        // is given with nothing set.
        json annotations = json::object();
        // Tests whether the hint was given, not what it says. A hint set to false is still
        // written, so all_hints(false, false, false) yields three members.
        if (hints->read_only)
            annotations["readOnlyHint"] = *hints->read_only;
        if (hints->destructive)
            annotations["destructiveHint"] = *hints->destructive;
        if (hints->idempotent)
            annotations["idempotentHint"] = *hints->idempotent;
        tool["annotations"] = std::move(annotations);
    }
    return tool;
}

// Sets all three hints, so none is left to the client's default. The arguments are bare booleans
// in the order read-only, destructive, idempotent, and a swapped pair would still compile.
Hints all_hints(bool read_only, bool destructive, bool idempotent)
{
    return { read_only, destructive, idempotent };
}

// The object is closed by hand, because input_schema refuses unknown members only at the top level
// and not inside nested objects. Credentials may be left out, but when present they cannot be
// empty, and port 0 is refused.
json proxy_schema()
{
    json properties {
        { "type", enum_schema({ "http", "https", "socks5" }) },
        { "host", string_schema(1, 255) },
        { "port", integer_schema(1, 65'535) },
        { "username", string_schema(1, 255) },
        { "password", string_schema(1, 255) },
    };
    return json {
        { "type", "object" },
        { "properties", std::move(properties) },
        { "required", json::array({ "type", "host", "port" }) },
        { "additionalProperties", false },
    };
}

// No argument is required, so a call with an empty object is valid. The idle timeout, when given,
// must lie between 30 and 3600 seconds.
json start_browser_session_schema()
{
    json properties {
        { "headless", boolean_schema() },
        { "environmentOs", enum_schema({ "macos", "windows" }) },
        { "startupUrl", string_schema(1, 2048) },
        { "networkProfileId", uuid_schema() },
        { "proxy", proxy_schema() },
        { "matchProxyLocale", boolean_schema() },
        { "locale", string_schema(2, 32) },
        { "timezone", string_schema(1, 64) },
        { "idleTimeoutSec", integer_schema(30, 3600) },
    };
    return input_schema(std::move(properties), {}, Required::Absent);
}

// The arguments browser_action takes besides its target.
void add_browser_action_properties(json& properties)
{
    // Writes into the caller's object, which already holds accountId, sessionId and tabId, so
    // reusing one of those names here would replace the earlier entry. The caller also puts action
    // in the required list.
    properties["action"] = enum_schema(
        { "click", "fill", "scroll", "upload", "navigate", "open_new_tab", "press_key", "select_option", "wait_for",
            "type_text", "focus", "set_checked", "hover", "double_click", "right_click", "drag", "click_at", "wheel" });
    // 0 is a valid frame id here, unlike tabId, which starts at 1.
    properties["frameId"] = integer_schema(0);
    properties["targetRef"] = string_schema(1, std::nullopt);
    // Coordinates are whole numbers, so a fractional pixel position does not match the schema.
    properties["x"] = integer_schema(0, 100'000);
    properties["y"] = integer_schema(0, 100'000);
    properties["checked"] = boolean_schema();
    properties["slowly"] = boolean_schema();
    // At least one entry is needed, so an empty selection cannot be sent as an empty array. The
    // entries themselves may be empty strings.
    properties["values"] = array_schema(string_schema(), 1, 100);
    properties["mediaIds"] = array_schema(uuid_schema(), 1, 40);
    properties["snapshotId"] = string_schema();
    properties["ref"] = string_schema();
    // Written out by hand because the string builders have no way to attach a description to a
    // property.
    properties["mediaId"] = json {
        { "type", "string" },
        { "description",
            "Required only for upload. Existing authorized content-library media UUID; never a local path." },
    };
    // Has no minLength on purpose: the empty string is a meaningful value that clears an input.
    // Adding a lower limit would take that ability away from fill.
    properties["value"] = json {
        { "type", "string" },
        { "maxLength", 5000 },
        { "description", "Required for fill, select_option and wait_for. Empty string clears the input." },
    };
    properties["url"] = string_schema(std::nullopt, 2048);
    properties["key"] = string_schema(1, 80);
    properties["direction"] = enum_schema({ "up", "down", "left", "right" });
    properties["distance"] = integer_schema(1, 10'000);
    properties["condition"] = enum_schema({ "text_visible", "text_hidden", "url_contains", "element_visible",
        "element_hidden", "element_enabled", "value_equals", "checked", "new_tab", "navigation" });
    // 25'000 ms is the 25s maximum named in the browser_action text, so both must be changed
    // together. The 10s default is given only in that text.
    properties["timeoutMs"] = integer_schema(1, 25'000);
}

// Both views point at string literals, which live as long as the program, and descriptor copies
// them into the JSON.
struct NamedTool {
    std::string_view name;
    std::string_view description;
};

// start_account, stop_account and the three page tools grow from one shape: a plain accountId,
// then what the name calls for.
void append_target_tools(json& tools)
{
    // Row order is catalogue order. The loop below chooses arguments by comparing names, so
    // renaming a row can silently change its schema.
    NamedTool const table[] = {
        { "start_account", descriptions::start_account },
        { "stop_account", descriptions::stop_account },
        { "browser_snapshot", descriptions::browser_snapshot },
        { "browser_screenshot", descriptions::browser_screenshot },
        { "browser_action", descriptions::browser_action },
    };
    for (auto const& [name, description] : table) {
        json properties { { "accountId", string_schema() } };
        json required = json::array();
        // Page tools take an account or a disposable session, so accountId cannot be required for
        // them. The two account tools have no other target and do require it. For example
        // stop_account ends with required ["accountId"], and browser_screenshot with an empty
        // list.
        if (name.starts_with("browser_")) {
            properties["sessionId"] = uuid_schema();
            properties["tabId"] = integer_schema(1);
        } else {
            required.push_back("accountId");
            if (name == "start_account") {
                // Replaces the plain string set at the top of the loop. Only start_account asks
                // for the UUID format here; the other four keep an accountId of any text.
                properties["accountId"] = uuid_schema();
                properties["headless"] = boolean_schema();
            }
        }
        if (name == "browser_action") {
            add_browser_action_properties(properties);
            required.push_back("action");
        }
        // All five share the same hints. Snapshot and screenshot are not marked read-only either,
        // and their texts say that they may start an account.
        tools.push_back(descriptor(name, description, input_schema(std::move(properties), std::move(required)),
            all_hints(false, true, false)));
    }
}

// Only the read-only hint is given, so annotations holds that single member. A snapshotId and a
// ref are both required and non-empty, because a ref is looked up within a snapshot; the target
// stays optional in the schema.
json element_locator_tool()
{
    json properties {
        { "accountId", uuid_schema() },
        { "sessionId", uuid_schema() },
        { "tabId", integer_schema(1) },
        { "snapshotId", string_schema(1, std::nullopt) },
        { "ref", string_schema(1, std::nullopt) },
    };
    return descriptor("get_element_locator", descriptions::get_element_locator,
        input_schema(std::move(properties), json::array({ "snapshotId", "ref" })), Hints { .read_only = true });
}

// browser_tabs, browser_dialog and browser_downloads: their own arguments plus both targets, and
// no hints.
void append_tab_tools(json& tools)
{
    struct TabTool {
        std::string_view name;
        std::string_view description;
        json properties;
    };
    // Not const, because the loop below adds the targets to each row's properties and then moves
    // them out. The rows are spent after one pass.
    TabTool table[] = {
        { "browser_tabs", descriptions::browser_tabs,
            json {
                { "action", enum_schema({ "list", "select", "close", "back", "forward", "reload" }) },
                { "tabId", integer_schema(1) },
            } },
        { "browser_dialog", descriptions::browser_dialog,
            json {
                { "action", enum_schema({ "inspect", "accept", "dismiss" }) },
                { "tabId", integer_schema(1) },
                { "dialogId", string_schema(1, std::nullopt) },
                { "promptText", string_schema(std::nullopt, 5000) },
            } },
        { "browser_downloads", descriptions::browser_downloads,
            json {
                { "action", enum_schema({ "list", "get", "wait" }) },
                { "downloadId", integer_schema(0) },
                { "timeoutMs", integer_schema(1, 25'000) },
            } },
    };
    for (auto& tool : table) {
        // Added after the table so that the three rows cannot drift apart. Both targets use the
        // UUID format here, and neither is required; action is the one argument always needed, and
        // the others depend on it.
        tool.properties["accountId"] = uuid_schema();
        tool.properties["sessionId"] = uuid_schema();
        tools.push_back(descriptor(tool.name, tool.description,
            input_schema(std::move(tool.properties), json::array({ "action" })), std::nullopt));
    }
}

// All five members are required, so even a node without a successor must carry an empty next
// object. {"id":"a","type":"t","version":1,"config":{},"next":{}} is the smallest shape that fits.
// The schema cannot tell whether a target id in next exists or whether config suits the type.
json script_node_schema()
{
    json properties {
        { "id", string_schema(1, 80) },
        { "type", string_schema(1, std::nullopt) },
        { "version", integer_schema(1) },
        { "config", open_object_schema() },
        // Exit name to target node id.
        { "next", json { { "type", "object" }, { "additionalProperties", string_schema(1, std::nullopt) } } },
    };
    return json {
        { "type", "object" },
        { "properties", std::move(properties) },
        { "required", json::array({ "id", "type", "version", "config", "next" }) },
        { "additionalProperties", false },
    };
}

// schemaVersion is an enum with the single value 1, so a graph in another format is refused
// outright. A graph needs between 1 and 200 nodes, while inputs and layout may be left out. That
// entry names one of the nodes is not something this schema can express.
json script_graph_schema()
{
    json properties {
        { "schemaVersion", json { { "type", "integer" }, { "enum", json::array({ 1 }) } } },
        { "entry", string_schema(1, std::nullopt) },
        { "nodes", array_schema(script_node_schema(), 1, 200) },
        { "inputs", array_schema(open_object_schema(), std::nullopt, 50) },
        { "layout", open_object_schema() },
    };
    return json {
        { "type", "object" },
        { "properties", std::move(properties) },
        { "required", json::array({ "schemaVersion", "entry", "nodes" }) },
        { "additionalProperties", false },
    };
}

// Every field is optional, but minProperties refuses an empty object, so a call must supply at
// least one. {"title":""} passes: it counts as one property, and its empty text is how an update
// clears the title. The limit of 36 on coverId is the length of a UUID in text form.
json content_fields_schema()
{
    json properties {
        { "name", string_schema(std::nullopt, 200) },
        { "title", string_schema(std::nullopt, 500) },
        { "body", string_schema(std::nullopt, 50'000) },
        { "link", string_schema(std::nullopt, 2048) },
        { "tags", array_schema(string_schema(std::nullopt, 50), std::nullopt, 30) },
        { "hashtags", array_schema(string_schema(std::nullopt, 50), std::nullopt, 30) },
        { "mediaIds", array_schema(uuid_schema(), std::nullopt, 40) },
        // No minimum: the empty text clears the cover.
        { "coverId", string_schema(std::nullopt, 36) },
    };
    return json {
        { "type", "object" },
        { "properties", std::move(properties) },
        { "additionalProperties", false },
        { "minProperties", 1 },
    };
}

} // namespace

json build_automation_tools()
{
    // Built once and copied into the validate, create and update tools, so a script that passes
    // validation is described by the same graph schema when it is saved.
    auto const graph = script_graph_schema();
    json tools = json::array();

    NamedTool const table[] = {
        { "get_automation_schema", descriptions::get_automation_schema },
        { "validate_automation_script", descriptions::validate_automation_script },
        { "create_automation_script", descriptions::create_automation_script },
        { "update_automation_script", descriptions::update_automation_script },
        { "get_automation_script", descriptions::get_automation_script },
    };
    for (auto const& [name, description] : table) {
        json properties = json::object();
        json required = json::array();
        // Captures this iteration's properties and required by reference, so the two stay in step:
        // a key enters the required list only together with its schema. The schema is taken by
        // value, which copies the shared graph instead of emptying it.
        auto const add = [&](char const* key, json schema, bool is_required) {
            properties[key] = std::move(schema);
            if (is_required)
                required.push_back(key);
        };
        bool const is_update = name == "update_automation_script";
        bool const is_create = name == "create_automation_script";
        // get_automation_schema matches none of these branches and ends with empty properties and
        // an empty required list.
        if (name == "get_automation_script" || is_update)
            add("scriptId", uuid_schema(), true);
        if (name == "validate_automation_script" || is_create) {
            add("name", string_schema(1, 120), true);
            add("platform", string_schema(1, 80), true);
            add("graph", graph, true);
        }
        // An update names its script by scriptId and has no platform argument, since the platform
        // is preserved. The name is optional here because it only serves to rename, while creating
        // needs one.
        if (is_update) {
            add("graph", graph, true);
            add("name", string_schema(1, 120), false);
        }
        if (is_create)
            add("requestId", uuid_schema(), true);
        // The two flags give three outcomes in the order read-only, destructive, idempotent.
        // Reading and validating get true, false, true; create gets false, false, true, as a retry
        // reuses its requestId; update gets false, true, false, because each successful call makes
        // another version.
        tools.push_back(descriptor(name, description, input_schema(std::move(properties), std::move(required)),
            all_hints(!is_create && !is_update, is_update, !is_update)));
    }

    // Only inputs is optional. The version must be named explicitly, so a run stays tied to one
    // saved graph even if the script is updated later.
    json run_properties {
        { "scriptId", uuid_schema() },
        { "accountId", uuid_schema() },
        { "requestId", uuid_schema() },
        { "scriptVersion", integer_schema(1, max_i32) },
        { "inputs", open_object_schema() },
    };
    // Destructive and idempotent are both true: a run can change things, yet the text lets a retry
    // reuse the same requestId and arguments.
    tools.push_back(descriptor("run_automation_script", descriptions::run_automation_script,
        input_schema(std::move(run_properties), json::array({ "scriptId", "accountId", "scriptVersion", "requestId" })),
        all_hints(false, true, true)));

    tools.push_back(descriptor("get_automation_run", descriptions::get_automation_run,
        input_schema(json { { "runId", uuid_schema() } }, json::array({ "runId" })), all_hints(true, false, true)));

    auto limit = integer_schema(1, 100);
    // Added by hand because integer_schema has no default parameter. In JSON Schema a default is
    // only information for the caller and does not fill in a missing value.
    limit["default"] = 20;
    json runs_properties {
        { "accountId", uuid_schema() },
        { "scriptId", uuid_schema() },
        { "limit", std::move(limit) },
        { "cursor", string_schema(std::nullopt, 128) },
    };
    tools.push_back(descriptor("list_automation_runs", descriptions::list_automation_runs,
        input_schema(std::move(runs_properties), {}, Required::Absent), all_hints(true, false, true)));
    return tools;
}

json build_content_tools()
{
    // Shared by create_content and update_content, so both accept the same fields with the same
    // limits. It is const, and each use makes a copy.
    auto const fields = content_fields_schema();
    json tools = json::array();

    NamedTool const table[] = {
        { "search_contents", descriptions::search_contents },
        { "get_content", descriptions::get_content },
        { "create_content", descriptions::create_content },
        { "update_content", descriptions::update_content },
        { "copy_content", descriptions::copy_content },
        { "archive_content", descriptions::archive_content },
        { "restore_content", descriptions::restore_content },
    };
    // Each tool's arguments are assembled from its name. For example update_content collects
    // contentId, expectedRevision and fields, all required, while copy_content needs contentId
    // alone and search_contents requires nothing.
    for (auto const& [name, description] : table) {
        json properties = json::object();
        json required = json::array();
        bool const is_search = name == "search_contents";
        bool const read_only = is_search || name == "get_content";
        // Searching and creating are the two operations that do not address an existing item.
        if (!is_search && name != "create_content") {
            properties["contentId"] = uuid_schema();
            required.push_back("contentId");
        }
        if (is_search) {
            properties["search"] = string_schema(std::nullopt, 1000);
            properties["tag"] = string_schema(std::nullopt, 50);
            properties["kind"] = enum_schema({ "text", "image", "video", "document" });
            properties["author"] = uuid_schema();
            properties["archived"] = boolean_schema();
            properties["offset"] = integer_schema(0, max_i32);
        }
        // The tools that change an item in place must send the revision they read, so that an edit
        // based on stale content can be recognised. Copying leaves its source as it was and asks
        // for no revision.
        if (name == "update_content" || name == "archive_content" || name == "restore_content") {
            properties["expectedRevision"] = revision_schema();
            required.push_back("expectedRevision");
        }
        if (name == "create_content" || name == "update_content") {
            properties["fields"] = fields;
            required.push_back("fields");
        }
        // All three hints follow from one flag: search and get receive true, false, true, and the
        // other five receive false, true, false. Create and copy therefore count as destructive
        // here, unlike create_automation_script.
        tools.push_back(descriptor(name, description, input_schema(std::move(properties), std::move(required)),
            all_hints(read_only, !read_only, read_only)));
    }

    // Stands outside the table because its hints fit neither pattern: it changes data but destroys
    // nothing, and repeating it is not idempotent. That agrees with the text, which warns against
    // automatic retries.
    tools.push_back(descriptor("upload_media", descriptions::upload_media,
        input_schema(json { { "filePath", string_schema(1, 4096) } }, json::array({ "filePath" })),
        all_hints(false, false, false)));
    return tools;
}

// The order of the calls below is the order agents see. Names must stay unique across all groups,
// since find_tool keeps just the first entry for a name.
json build_tool_catalogue()
{
    json tools = json::array();

    json account_properties { { "search", string_schema() }, { "cursor", string_schema() } };
    tools.push_back(descriptor("list_accounts", descriptions::list_accounts,
        input_schema(std::move(account_properties), {}, Required::Absent), Hints { .read_only = true }));
    tools.push_back(descriptor("start_browser_session", descriptions::start_browser_session,
        start_browser_session_schema(), all_hints(false, false, false)));
    // A tool without arguments still passes an empty object for its properties; a plain {} would
    // put null into the schema. Unknown arguments remain refused.
    tools.push_back(descriptor("list_browser_sessions", descriptions::list_browser_sessions,
        input_schema(json::object(), {}, Required::Absent), all_hints(true, false, true)));
    tools.push_back(descriptor("stop_browser_session", descriptions::stop_browser_session,
        input_schema(json { { "sessionId", uuid_schema() } }, json::array({ "sessionId" })),
        all_hints(false, true, false)));
    append_target_tools(tools);
    tools.push_back(element_locator_tool());
    append_tab_tools(tools);

    // The array returned by the call lives until the loop ends, so its elements can be moved out
    // instead of copying the large schemas.
    for (auto& tool : build_automation_tools())
        tools.push_back(std::move(tool));
    for (auto& tool : build_content_tools())
        tools.push_back(std::move(tool));
    return tools;
}

// Built on the first call, and C++ makes that initialization run once even when several threads
// arrive together. The result is const and lives until program exit, so references to it and to
// its elements can be kept.
json const& tool_catalogue()
{
    static json const catalogue = build_tool_catalogue();
    return catalogue;
}

json const* find_tool(std::string_view name)
{
    // Keys are views of the name strings inside the catalogue and values point at its elements, so
    // the index owns no tool data. get_ref matters here: a copied string would die at once and
    // leave its key dangling. Calling tool_catalogue during this initialization also ensures that
    // the catalogue is built before the index and destroyed after it.
    static auto const index = [] {
        std::unordered_map<std::string_view, json const*> by_name;
        for (auto const& tool : tool_catalogue())
            by_name.emplace(tool["name"].get_ref<std::string const&>(), &tool);
        return by_name;
    }();
    // The match is exact and case-sensitive, and an unknown name gives nullptr, which callers must
    // check. A pointer that is returned belongs to the catalogue and must not be deleted.
    auto const found = index.find(name);
    return found == index.end() ? nullptr : found->second;
}

std::string const& tool_catalogue_text()
{
    // Serialized once and kept, so repeated requests for the list cost nothing more and return
    // identical text. It is made from the same array that find_tool searches, so the two cannot
    // disagree.
    static std::string const text = core::to_text(tool_catalogue());
    return text;
}

} // namespace vk::mcp
