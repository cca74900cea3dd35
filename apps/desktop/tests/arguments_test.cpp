/*
 * Checks how the dispatcher turns a call's body into typed command arguments, and the exact
 * message when it cannot. Real command signatures are bound to a probe body that renders what it
 * was given through the describe overloads and stores it in the shared `received`. Each case then
 * makes a call through the fixture and expects either a null success with a matching record, or a
 * rejection with no record. The record is global, so it has to be cleared before each call.
 */
#include "dispatch_fixture.hpp"

#include "dispatch/command_binding.hpp"
#include "commands/signatures.hpp"

#include <gmock/gmock.h>

namespace vk::desktop::test {
namespace {

// What a probe body received, as JSON, so a case can state it in one line.
core::ordered_json describe(std::string const& v) { return v; }
core::ordered_json describe(std::uint64_t v) { return v; }
core::ordered_json describe(core::json const& v) { return core::ordered_json(v); }
// Serves a parameter whose failed reading is handed to the body instead of rejecting the call. The
// marker carries the error text, so a case can check both that the body ran and what it was told.
core::ordered_json describe(TextResult<core::json> const& v)
{
    return v ? describe(*v) : core::ordered_json("<refused: " + v.error() + ">");
}
core::ordered_json describe(engine::LeaseBinding const& v)
{
    // Writes out the whole binding, so a value read into the wrong field changes the record.
    return { { "leaseId", v.lease_id }, { "sessionId", v.session_id }, { "deviceId", v.device_id },
             { "fencingToken", v.fencing_token } };
}
// Reduced to the account id: enough to show which request arrived, but a wrong value in another
// field would go unnoticed here.
core::ordered_json describe(engine::StartAccountRequest const& v) { return "request " + v.account_id; }
core::ordered_json describe(engine::BrowserExtensionPackage const& v) { return "extension " + v.name; }
core::ordered_json describe(mcp::Identity const& v) { return { { "userId", v.userId }, { "organizationId", v.organizationId } }; }
core::ordered_json describe(WindowHandle const& v) { return "window " + v.label; }
// Stands for the objects the dispatcher supplies itself. The fixed marker lets a case check their
// number and position without depending on their contents.
template<typename T>
core::ordered_json describe(std::reference_wrapper<T>) { return "<injected>"; }
// An empty optional becomes a marker string rather than null, so that an absent argument can be
// told from a null passed as a value. The inner describe call finds only overloads declared above
// this point, because argument-dependent lookup does not reach this unnamed namespace. An overload
// for a new element type therefore has to stand before the templates.
template<typename T>
core::ordered_json describe(std::optional<T> const& v) { return v ? describe(*v) : core::ordered_json("<absent>"); }
template<typename T>
core::ordered_json describe(std::vector<T> const& v)
{
    // Starts as an array so that an empty vector is recorded as [] and not as null.
    auto out = core::ordered_json::array();
    for (auto const& item : v)
        out.push_back(describe(item));
    return out;
}

// Arguments seen by the latest probe run. Empty means that no body ran, which differs from a run
// that recorded an empty array.
std::optional<core::ordered_json> received;

// Bound synchronously whatever the command's kind, so a case reads the probe's record at once.
template<typename Signature>
void add_probe(CommandTable& table, Signature const& signature)
{
    // Generic in number and type of arguments, so one body fits all the signatures. A parameter
    // type without a matching describe overload fails to compile here.
    auto probe = [](auto const&... args) -> TextResult<> {
        received = core::ordered_json::array({ describe(args)... });
        // An empty success, which the caller sees as the reply "null".
        return {};
    };
    // Name and parameters come from the signature itself; only the body is replaced. The cases
    // thus exercise the parameter names, order and readers declared there.
    table.add(sync_command(std::string(signature.name), probe, signature.params));
}

// Installs a command table that holds nothing but probes, so a case runs no real command body. A
// command used in a new case must first be added in SetUp.
class ArgumentReading : public DispatchFixture {
protected:
    void SetUp() override
    {
        namespace sig = signatures;
        received.reset();
        auto table = std::make_shared<CommandTable>();
        add_probe(*table, sig::commit_account_user_data);
        add_probe(*table, sig::restore_account_user_data);
        add_probe(*table, sig::stop_account);
        add_probe(*table, sig::start_ephemeral_session);
        add_probe(*table, sig::execute_automation_node);
        add_probe(*table, sig::release_download_destination);
        add_probe(*table, sig::list_local_automation_recordings);
        add_probe(*table, sig::mcp_heartbeat);
        add_probe(*table, sig::mcp_complete);
        add_probe(*table, sig::prepare_browser_extensions);
        add_probe(*table, sig::mcp_download_http_api_doc);
        use_table(table);
    }
};

// Must stay above start_request, which copies it: objects at namespace scope in one file are
// initialized from top to bottom.
core::json const lease { { "leaseId", "l1" }, { "sessionId", "s1" }, { "deviceId", "d1" }, { "fencingToken", 7 } };
core::json const start_request { { "accountId", "a1" },        { "platform", "tiktok" }, { "environmentOs", "macos" },
                                 { "fingerprintConfig", nullptr }, { "fingerprintDigest", "f" },
                                 { "userDataPath", "/u" },      { "cachePath", "/c" },
                                 { "downloadPath", "/d" },      { "connection", { { "mode", "direct" } } },
                                 { "lease", lease } };
core::json const extension { { "name", "e1" }, { "sha256", "00" }, { "sizeBytes", 1 }, { "downloadUrl", "https://x/e1" } };

// The engine's own complaint about a value, which the binding passes on after the argument's name.
template<typename T>
std::string complaint(core::Result<T> const& read)
{
    // If the reader unexpectedly accepts the value, the marker goes into the expected message and
    // the case fails on a readable difference, with no access to an error that is not there.
    return read ? std::string("<accepted>") : read.error().message;
}

// A complete, valid body for commit_account_user_data; cases damage one or two members of a fresh
// copy. The extra unknownKey shows that members no parameter asks for are ignored.
core::json commit_args()
{
    return { { "accountId", "a1" },      { "userDataPath", "/p" }, { "browserVersion", "120" },
             { "baseRevision", 3 },      { "lease", lease },       { "apiBaseUrl", "https://x" },
             { "authToken", "hunter2" }, { "unknownKey", true } };
}

// nested(3) is "[[[]]]". The depth limit is 128 levels and an enclosing object takes one, so
// nested(127) as a member just fits, while nested(129) alone is already too deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Takes the base by value, so the shared constants stay unchanged and calls can be nested. An
// existing member is replaced, a new one added.
core::json with(core::json base, char const* key, core::json value)
{
    base[key] = std::move(value);
    return base;
}
core::json without(core::json base, char const* key)
{
    base.erase(key);
    return base;
}

TEST_F(ArgumentReading, ReadInOrderWithExactTypes)
{
    // The form of the number decides, not its value: 3.0 and 1e2 are whole numbers yet are refused
    // with this text. So is 2^64, which no longer fits 64 bits.
    constexpr char const* fraction = "a number with a fraction or exponent part, or beyond 64 bits";
    // Both texts are plain character pointers, so joining them needs one side made a std::string
    // first, as the cases do.
    constexpr char const* u64 = "expected an unsigned integer in 0..18446744073709551615, found ";
    // Builds the whole rejection, since replies are compared in full. Only one argument is ever
    // named: with accountId missing and baseRevision at -1, the message is about accountId, the
    // earlier parameter.
    auto const commit = [](char const* key, std::string reason) {
        return "invalid argument \"" + std::string(key) + "\" of command \"commit_account_user_data\": " + reason;
    };
    // For this command a missing or too deeply nested result does not reject the call; the text
    // built here then appears inside the probe's "<refused: ...>" marker. Text that cannot be
    // parsed at all does reject it, and is reported against the first parameter, requestId.
    auto const complete = [](char const* key, std::string reason) {
        return "invalid argument \"" + std::string(key) + "\" of command \"mcp_complete\": " + reason;
    };
    // Seven arguments in signature order, then two injected objects. The lease goes through the
    // engine's reader and describe, so the expectation follows the reader's rules instead of
    // repeating them.
    auto const committed = [](std::uint64_t revision) {
        return core::ordered_json::array({ "a1", "/p", "120", revision, describe(*engine::read_lease_binding(lease)),
                                           "https://x", "hunter2", "<injected>", "<injected>" });
    };

    struct Case {
        char const* name;
        char const* command;
        // Holds parsed JSON, raw bytes or unparsed text. Cases about syntax, nesting depth or
        // surrogate escapes need the unparsed form, because they test the reading of the text
        // itself.
        Arguments body;
        std::optional<core::ordered_json> runs_with; // else rejected with `rejection`
        // Left empty in the cases that run, where it is not looked at.
        std::string rejection;
    };
    // Null is treated by parameter: an optional lease or identity becomes absent, node and result
    // keep it as a value, and the required lease passes it to its own reader, which refuses it.
    // Excessive depth inside one member counts against that member alone, so stop_account still
    // runs when only the unread "other" is too deep. In the malformed text, the colon after
    // "result" is character 26, so the stray brace is reported at column 27.
    Case const cases[] = {
        { "revision 3", "commit_account_user_data", commit_args(), committed(3), "" },
        { "revision max", "commit_account_user_data", with(commit_args(), "baseRevision", 18446744073709551615ull),
          committed(18446744073709551615ull), "" },
        { "revision 3.0", "commit_account_user_data", with(commit_args(), "baseRevision", 3.0), {},
          commit("baseRevision", u64 + std::string(fraction)) },
        { "revision 1e2", "commit_account_user_data", with(commit_args(), "baseRevision", core::json::parse("1e2")), {},
          commit("baseRevision", u64 + std::string(fraction)) },
        { "revision \"3\"", "commit_account_user_data", with(commit_args(), "baseRevision", "3"), {},
          commit("baseRevision", u64 + std::string("a string")) },
        { "revision -1", "commit_account_user_data", with(commit_args(), "baseRevision", -1), {},
          commit("baseRevision", u64 + std::string("a negative integer")) },
        { "revision null", "commit_account_user_data", with(commit_args(), "baseRevision", nullptr), {},
          commit("baseRevision", u64 + std::string("null")) },
        { "revision 2^64", "commit_account_user_data",
          with(commit_args(), "baseRevision", core::json::parse("18446744073709551616")), {},
          commit("baseRevision", u64 + std::string(fraction)) },
        { "first bad parameter wins", "commit_account_user_data",
          without(with(commit_args(), "baseRevision", -1), "accountId"), {},
          commit("accountId", "the key is missing") },
        { "text from a number", "commit_account_user_data", with(commit_args(), "browserVersion", 120), {},
          commit("browserVersion", "expected a string, found an integer") },
        { "required lease missing", "commit_account_user_data", without(commit_args(), "lease"), {},
          commit("lease", "the key is missing") },
        { "required lease null", "commit_account_user_data", with(commit_args(), "lease", nullptr), {},
          commit("lease", complaint(engine::read_lease_binding(nullptr))) },
        { "lease read by its own rules", "commit_account_user_data",
          with(commit_args(), "lease", with(lease, "fencingToken", 1.5)), {},
          commit("lease", complaint(engine::read_lease_binding(with(lease, "fencingToken", 1.5)))) },
        { "secret not quoted", "commit_account_user_data", with(commit_args(), "authToken", 5), {},
          commit("authToken", "expected a string, found an integer") },
        { "raw body", "commit_account_user_data", RawBody { { 'x' } }, {},
          commit("accountId", "the call carried raw bytes instead of a JSON object") },
        { "array body has no keys", "stop_account", core::json::array({ "a1" }), {},
          "invalid argument \"accountId\" of command \"stop_account\": the key is missing" },
        { "granted revision too large", "restore_account_user_data",
          core::json { { "accountId", "a" }, { "userDataPath", "/p" }, { "grantedRevision", 1e30 } }, {},
          "invalid argument \"grantedRevision\" of command \"restore_account_user_data\": " + std::string(u64) + fraction },
        { "lease null is absent", "stop_account", core::json { { "accountId", "a1" }, { "lease", nullptr } },
          core::ordered_json::array({ "a1", "<absent>", "<injected>" }), "" },
        { "lease missing is absent", "stop_account", core::json { { "accountId", "a1" } },
          core::ordered_json::array({ "a1", "<absent>", "<injected>" }), "" },
        { "idle time-out missing", "start_ephemeral_session", core::json { { "request", start_request } },
          core::ordered_json::array({ "request a1", "<absent>", "<injected>", "<injected>", "<injected>" }), "" },
        { "idle time-out 30", "start_ephemeral_session",
          core::json { { "request", start_request }, { "idleTimeoutSecs", 30 } },
          core::ordered_json::array({ "request a1", 30, "<injected>", "<injected>", "<injected>" }), "" },
        { "request read by its own rules", "start_ephemeral_session",
          core::json { { "request", without(start_request, "accountId") }, { "idleTimeoutSecs", 30 } }, {},
          "invalid argument \"request\" of command \"start_ephemeral_session\": "
              + complaint(engine::read_start_account_request(without(start_request, "accountId"))) },
        { "idle time-out -5", "start_ephemeral_session",
          core::json { { "request", start_request }, { "idleTimeoutSecs", -5 } }, {},
          "invalid argument \"idleTimeoutSecs\" of command \"start_ephemeral_session\": " + std::string(u64)
              + "a negative integer" },
        { "idle time-out 30.5", "start_ephemeral_session",
          core::json { { "request", start_request }, { "idleTimeoutSecs", 30.5 } }, {},
          "invalid argument \"idleTimeoutSecs\" of command \"start_ephemeral_session\": " + std::string(u64)
              + fraction },
        { "node null is a value", "execute_automation_node",
          core::json { { "sessionId", "s" }, { "commandId", "c" }, { "node", nullptr }, { "deadlineAt", "t" } },
          core::ordered_json::array({ "s", "c", nullptr, "t", "<injected>", "<injected>", "<injected>" }), "" },
        { "node missing", "execute_automation_node",
          core::json { { "sessionId", "s" }, { "commandId", "c" }, { "deadlineAt", "t" } }, {},
          "invalid argument \"node\" of command \"execute_automation_node\": the key is missing" },
        { "token missing", "release_download_destination", core::json::object(), {},
          "invalid argument \"token\" of command \"release_download_destination\": the key is missing" },
        { "token 5", "release_download_destination", core::json { { "token", 5 } }, {},
          "invalid argument \"token\" of command \"release_download_destination\": expected a string, found an "
          "integer" },
        { "empty account id", "list_local_automation_recordings",
          core::json { { "organizationId", "o" }, { "userId", "u" }, { "accountId", "" } },
          core::ordered_json::array({ "o", "u", "", "<injected>" }), "" },
        { "account id missing", "list_local_automation_recordings",
          core::json { { "organizationId", "o" }, { "userId", "u" } }, {},
          "invalid argument \"accountId\" of command \"list_local_automation_recordings\": the key is missing" },
        { "identity null", "mcp_heartbeat", core::json { { "identity", nullptr } },
          core::ordered_json::array({ "<absent>", "<injected>" }), "" },
        { "identity of the wrong form", "mcp_heartbeat", core::json { { "identity", 5 } }, {},
          "invalid argument \"identity\" of command \"mcp_heartbeat\": " + complaint(mcp::read_identity_argument(5)) },
        { "identity given", "mcp_heartbeat", core::json { { "identity", { { "userId", "u" }, { "organizationId", "o" } } } },
          core::ordered_json::array({ { { "userId", "u" }, { "organizationId", "o" } }, "<injected>" }), "" },
        { "result null", "mcp_complete", core::json { { "requestId", "r" }, { "result", nullptr } },
          core::ordered_json::array({ "r", nullptr, "<injected>" }), "" },
        // The completion's body acts on a result it cannot have, so the refusal reaches it.
        { "result missing", "mcp_complete", core::json { { "requestId", "r" } },
          core::ordered_json::array(
              { "r", "<refused: " + complete("result", "the key is missing") + ">", "<injected>" }),
          "" },
        // JSON.stringify writes a lone surrogate as its escape.
        { "result with a lone surrogate", "mcp_complete",
          UnparsedJson { R"({"requestId":"r","result":{"text":"a\ud800"}})" },
          core::ordered_json::array({ "r", { { "text", "a\xEF\xBF\xBD" } }, "<injected>" }), "" },
        { "result nested 1000 deep", "mcp_complete",
          UnparsedJson { R"({"requestId":"r","result":)" + nested(1000) + "}" },
          core::ordered_json::array({ "r",
              "<refused: " + complete("result", "the value is nested deeper than the 128 levels the arguments may have")
                  + ">",
              "<injected>" }),
          "" },
        { "result at the depth limit", "mcp_complete",
          UnparsedJson { R"({"requestId":"r","result":)" + nested(127) + "}" },
          core::ordered_json::array({ "r", core::ordered_json::parse(nested(127)), "<injected>" }), "" },
        { "arguments not JSON", "mcp_complete", UnparsedJson { R"({"requestId":"r","result":})" }, {},
          complete("requestId", "the arguments cannot be read: invalid JSON text at line 1, column 27") },
        { "arguments nested too deep", "mcp_complete", UnparsedJson { nested(129) }, {},
          complete("requestId", "the arguments cannot be read: JSON text is nested deeper than 128 levels") },
        { "required text nested too deep", "stop_account", UnparsedJson { R"({"accountId":)" + nested(200) + "}" }, {},
          "invalid argument \"accountId\" of command \"stop_account\": the value is nested deeper than the 128 "
          "levels the arguments may have" },
        { "unread member nested too deep", "stop_account",
          UnparsedJson { R"({"accountId":"a1","other":)" + nested(200) + "}" },
          core::ordered_json::array({ "a1", "<absent>", "<injected>" }), "" },
        { "extensions", "prepare_browser_extensions", core::json { { "extensions", core::json::array({ extension }) } },
          core::ordered_json::array({ core::ordered_json::array({ "extension e1" }), "<injected>", "<injected>" }), "" },
        { "extensions not an array", "prepare_browser_extensions", core::json { { "extensions", core::json::object() } },
          {}, "invalid argument \"extensions\" of command \"prepare_browser_extensions\": "
              + complaint(engine::read_browser_extension_packages(core::json::object())) },
        { "bad extension item", "prepare_browser_extensions",
          core::json { { "extensions", core::json::array({ extension, 5 }) } }, {},
          "invalid argument \"extensions\" of command \"prepare_browser_extensions\": "
              + complaint(engine::read_browser_extension_packages(core::json::array({ extension, 5 }))) },
        { "calling window", "mcp_download_http_api_doc", core::json::object(),
          core::ordered_json::array({ "window main", "<injected>", "<injected>" }), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A record left by the previous case would otherwise make a rejected call look as if its
        // body had run.
        received.reset();
        auto const reply = call(c.command, c.body);
        if (c.runs_with) {
            EXPECT_EQ(reply, success_reply("null"));
            // Guards the dereference below; a failure here ends the whole test, so later cases are
            // not tried.
            ASSERT_TRUE(received.has_value());
            EXPECT_EQ(*received, *c.runs_with);
        } else {
            EXPECT_EQ(reply, rejected(c.rejection));
            // A rejection has to come before the body starts: no command may run with only part of
            // its arguments read.
            EXPECT_FALSE(received.has_value()) << "the body ran";
            // Rejected bodies made by commit_args usually still carry the token text, so a message
            // that quoted neighbouring arguments would be caught here.
            EXPECT_THAT(reply.json, ::testing::Not(::testing::HasSubstr("hunter2")));
        }
    }
}

} // namespace
} // namespace vk::desktop::test
