/*
 * Runs the update installation against a throwaway folder and checks the files it leaves behind as
 * well as the state the program keeps. The fixture lays out an old installation, offers a package
 * for it and builds the context and callbacks that install_update works with; the callbacks record
 * their calls in members that the tests read afterwards. A download has to come first, because the
 * installation takes the pending package from the shared UpdateState. Some tests go below that
 * flow and call replace_installation or unpack_update_package directly on archives built in
 * memory.
 */
#include "update_fixture.hpp"
#include "updater/update_package.hpp"

#include <vk/core/async_gate.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include <future>

#include <sys/stat.h>

using namespace vk::desktop;
using namespace vk::desktop::test_support;
using ::testing::HasSubstr;
using vk::test::FakeResponse;
namespace asio = boost::asio;
namespace core = vk::core;

namespace {

// Sorted because a directory iterator gives its entries in no fixed order and the tests compare
// whole lists. A name that starts with a dot sorts before the lower-case ones, which is why the
// swap test finds the update folder at index 0.
std::vector<std::string> folder_names(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The installation sits one level below place, so whatever an installation creates beside it shows
// up in a listing of place and is removed with it.
class InstallTest : public UpdateTest {
protected:
    InstallTest()
        : place(fresh_folder("vk-install"))
        , install_dir(place / "vellumkite")
    {
        fs::create_directories(install_dir);
        write_text(install_dir / "vellumkite-desktop", "#!/bin/sh\nexit 0\n");
        fs::permissions(install_dir / "vellumkite-desktop", fs::perms(0755));
        // The package does not contain this file, so where it is found tells where the old folder
        // went.
        write_text(install_dir / "old-only", "from the previous version");
        offer(make_install_tarball(marker));
    }
    ~InstallTest() override { (void)core::remove_tree(place); }

    // The target is moved into the context, so each call builds a new one. launcher is read during
    // the call: a test that changes it must do so before installing.
    InstallContext context()
    {
        InstallTarget target;
        target.install_dir = install_dir;
        target.program_name = "vellumkite-desktop";
        // The argument with a space must reach the new program as one piece, giving two lines in
        // the marker and not three.
        target.arguments = { "--flag", "two words" };
        target.launcher = launcher;
        // Takes the started child instead of ending the process, so the test can go on and own it.
        // started stays empty until this is called.
        target.leave = [this](core::Child program) { started.emplace(std::move(program)); };
        return InstallContext { &runtime(), settings(), std::move(target) };
    }

    // A real gate: a refusal must release it, so a later exclusive request is granted at once.
    RuntimeAccess access()
    {
        RuntimeAccess a;
        // The guard is handed out as shared_ptr<void>, and the gate is released when its last copy
        // goes. The counter rises before the wait, so a test can see that the installation has
        // reached the gate while it is still blocked there.
        a.hold_gate_exclusively = [this]() -> asio::awaitable<std::shared_ptr<void>> {
            ++gate_holds;
            co_return std::make_shared<core::OperationGate::ExclusiveGuard>(co_await gate.acquire_exclusive());
        };
        a.account_browser_active = [this]() -> asio::awaitable<bool> { co_return browsers_active.load(); };
        // expect_unchanged also runs after a failed start and wants this flag unset, so sessions
        // may end only once the new program has been started.
        a.end_disposable_sessions = [this]() -> asio::awaitable<void> {
            sessions_ended = true;
            co_return;
        };
        return a;
    }

    TextResult<> install(UpdateState& state, std::string id = release_id)
    {
        return run(install_update(context(), state, access(), std::move(id)));
    }

    // What must hold after an installation that did not go through: no update folder left beside
    // the old one, no child, no ended session, and a download that is still pending, so another
    // try needs no new download.
    void expect_unchanged(UpdateState& state)
    {
        EXPECT_EQ(folder_names(place), std::vector<std::string> { "vellumkite" });
        EXPECT_TRUE(fs::exists(install_dir / "old-only"));
        EXPECT_FALSE(started);
        EXPECT_FALSE(sessions_ended);
        // try_lock does not wait, so a lock that was not given back shows up as a failure instead
        // of a hang.
        auto guard = state.try_lock();
        ASSERT_TRUE(guard);
        EXPECT_TRUE(state.pending(*guard));
        // The gate was given back too.
        EXPECT_TRUE(run(
            [this]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await gate.acquire_exclusive()); }(),
            10s));
    }

    // Must be declared before install_dir and marker, which are computed from it.
    fs::path place;
    fs::path install_dir;
    fs::path marker = place / "marker";
    fs::path launcher = "/bin/sh";
    core::OperationGate gate;
    // The flags are atomic because the callbacks run inside coroutines on the runtime while the
    // test thread polls or sets them.
    std::atomic<int> gate_holds { 0 };
    std::atomic<bool> browsers_active { false };
    std::atomic<bool> sessions_ended { false };
    // Not synchronised, so read it only after the installation has finished.
    std::optional<core::Child> started;
};

TEST_F(InstallTest, SwapsTheFoldersAndStartsTheNewVersionOnceThisProcessIsGone)
{
    UpdateState state;
    ASSERT_TRUE(download(state));
    auto done = install(state);
    ASSERT_TRUE(done) << done.error();

    EXPECT_TRUE(sessions_ended);
    // The previous installation is kept beside it until the new version has started.
    auto const beside = folder_names(place);
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_THAT(beside[0], ::testing::StartsWith(".vellumkite.update-"));
    EXPECT_TRUE(fs::exists(place / beside[0] / "previous" / "old-only"));
    // The exact list shows that the folder was replaced and not merged: old-only would otherwise
    // still be here.
    EXPECT_EQ(folder_names(install_dir), (std::vector<std::string> { "browser-runtime", "vellumkite-desktop" }));
    EXPECT_EQ(read_text(install_dir / "browser-runtime" / "vellumkite-runtime.json"), R"({"id":"runtime-2"})");
    struct stat info {};
    ASSERT_EQ(::stat((install_dir / "vellumkite-desktop").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    // The new version waits for the end of its starter: closing the pipe stands in for our exit.
    ASSERT_TRUE(started);
    EXPECT_FALSE(fs::exists(marker));
    // Closing our end of the pipe gives the child its end of file. This has to come before the
    // wait, or the child would go on waiting for us while we wait for it.
    started->take_stdin().reset();
    auto status = run(started->wait(executor()));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(read_text(marker), "--flag\ntwo words\n");

    // What the new version removes at its start: only the folder the installer made beside it.
    fs::create_directories(place / "elsewhere");
    // Lying in the right parent folder is not enough: elsewhere and the installation itself both
    // do, and both are refused.
    EXPECT_FALSE(remove_previous_installation(install_dir, (place / "elsewhere").string()));
    EXPECT_FALSE(remove_previous_installation(install_dir, (place / "vellumkite").string()));
    EXPECT_TRUE(remove_previous_installation(install_dir, (place / beside[0]).string()));
    EXPECT_EQ(folder_names(place), (std::vector<std::string> { "elsewhere", "marker", "vellumkite" }));
}

TEST_F(InstallTest, AFailedStartPutsThePreviousVersionBack)
{
    UpdateState state;
    ASSERT_TRUE(download(state));
    // The package is good, so only the start can fail, and by then the old folder has to be back
    // in its place.
    launcher = place / "no-such-launcher";
    auto done = install(state);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr("could not start the new version"));
    expect_unchanged(state);
    // The package brings a different program under the same name, so the text tells the two apart.
    EXPECT_EQ(read_text(install_dir / "vellumkite-desktop"), "#!/bin/sh\nexit 0\n");
}

// The cases share one download. Each restore must undo its arrange, or the next case would be
// refused for the wrong reason, and the final installation would fail too.
TEST_F(InstallTest, RefusalsChangeNothing)
{
    UpdateState state;
    ASSERT_TRUE(download(state));
    auto const kept = data_folder / "desktop-updates" / "pending-update.bin";
    auto const bytes = read_text(kept);

    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string id;
        std::string text;
        std::function<void()> restore;
    };
    std::string const upper_id = [] {
        std::string id = release_id;
        // The same id in upper case must be refused, so ids are compared as exact text. The inner
        // cast is needed because toupper is undefined for negative values.
        for (auto& c : id)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return id;
    }();
    // The withdrawn and signature cases change the server's answer and leave the downloaded file
    // alone; the last two do the reverse. Both sides are therefore checked again at installation
    // time.
    Case const cases[] = {
        { "other release id (case only)", [] {}, upper_id, "下载版本与当前选择不一致，请重新下载", [] {} },
        { "account browser running", [this] { browsers_active = true; }, release_id,
            "请先在账号列表停止本机浏览器、完成任务并同步数据，再安装更新", [this] { browsers_active = false; } },
        { "withdrawn", [this] { answer_manifest(FakeResponse { 204, {}, {} }); }, release_id,
            std::string(update_texts::no_release), [this] { offer(package); } },
        { "signature changed", [this] { offer(package + " "); }, release_id, "更新信息已改变，请重新下载",
            [this, bytes] { offer(bytes); } },
        { "package changed on disk", [&] { write_text(kept, bytes + "x"); }, release_id,
            "缓存更新包校验失败，请重新下载", [&] { write_text(kept, bytes); } },
        { "package removed", [&] { fs::remove(kept); }, release_id, "no such file",
            [&] { write_text(kept, bytes); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto done = install(state, c.id);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error(), HasSubstr(c.text));
        expect_unchanged(state);
        c.restore();
    }
    // Notes and date may change; version, signature and address did not.
    {
        std::lock_guard lock(mutex);
        auto manifest = core::json::parse(manifest_response.body);
        manifest["notes"] = "Other notes";
        manifest_response = FakeResponse::json(200, manifest.dump());
    }
    EXPECT_TRUE(install(state));
}

TEST_F(InstallTest, RefusesWithoutADownloadAndWhileAnotherOperationRuns)
{
    UpdateState state;
    auto done = install(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "请先下载更新包");
    // Without a download the refusal comes before the gate is asked for, so it never holds up
    // other work.
    EXPECT_EQ(gate_holds, 0);

    ASSERT_TRUE(download(state));
    // The installation waits for the gate with the update lock held: a download is refused.
    auto shared = run(gate.acquire_shared());
    // Runs on the runtime while this thread goes on. The shared hold taken above keeps the
    // exclusive request waiting.
    auto installing = asio::co_spawn(executor(), install_update(context(), state, access(), release_id), asio::use_future);
    while (gate_holds == 0)
        std::this_thread::sleep_for(5ms);
    auto refused = download(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "更新操作正在进行");
    // Set while the installation still waits. The refusal below shows that browsers are checked
    // after the gate is granted, so one that starts during the wait is noticed.
    browsers_active = true;
    shared = {};
    ASSERT_EQ(installing.wait_for(60s), std::future_status::ready);
    auto result = installing.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "请先在账号列表停止本机浏览器、完成任务并同步数据，再安装更新");
}

TEST_F(InstallTest, RefusesAFolderItCannotWriteBeforeTouchingIt)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write every folder";
    // The parent loses its write permission, not the installation, because the swap creates and
    // renames entries in the parent. The mode is put back before the assertions, since a failed
    // one leaves the test and the clean-up needs to write here.
    fs::permissions(place, fs::perms(0555));
    // The archive is empty, so a check of its content would complain about a missing program. The
    // text expected below shows that the folder is checked first.
    auto replaced = replace_installation(gzip(tar_end()), InstallTarget { install_dir, "vellumkite-desktop" });
    fs::permissions(place, fs::perms(0755));
    ASSERT_FALSE(replaced);
    EXPECT_THAT(replaced.error(), HasSubstr("system's package manager"));
    EXPECT_EQ(folder_names(place), std::vector<std::string> { "vellumkite" });
}

TEST(UnpackUpdatePackage, TakesOnlyRegularFilesAndFoldersInsideTheTarget)
{
    struct Case {
        char const* name;
        std::string package;
        char const* text; // nullptr: unpacks
    };
    // The character after the name is the tar entry type: 0 a file, 1 a hard link, 2 a symbolic
    // link, 5 a folder. The truncated entry needs a 512-byte header and 2048 bytes of padded data;
    // cutting at 1024 leaves only 512 bytes of the data.
    Case const cases[] = {
        { "files and folders", gzip(tar_entry("app/", '5') + tar_entry("app/run", '0', "x", {}, 04755) + tar_end()),
            nullptr },
        { "parent component", gzip(tar_entry("app/../../evil", '0', "x") + tar_end()), "outside its folder" },
        { "absolute path", gzip(tar_entry("/tmp/evil", '0', "x") + tar_end()), "outside its folder" },
        { "symbolic link", gzip(tar_entry("app/link", '2', {}, "/etc") + tar_end()), "neither a regular file" },
        { "hard link", gzip(tar_entry("app/link", '1', {}, "app/run") + tar_end()), "neither a regular file" },
        { "file twice", gzip(tar_entry("a", '0', "1") + tar_entry("a", '0', "2") + tar_end()), "twice" },
        { "not gzip", tar_entry("a", '0', "1") + tar_end(), "invalid updater binary format" },
        { "truncated", gzip(tar_entry("a", '0', std::string(2000, 'a')).substr(0, 1024)), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = fresh_folder("vk-unpack");
        auto unpacked = unpack_update_package(c.package, folder / "");
        if (c.text == nullptr) {
            EXPECT_TRUE(unpacked) << unpacked.error();
            struct stat info {};
            ASSERT_EQ(::stat((folder / "app" / "run").c_str(), &info), 0);
            // The mask 07777 includes the set-id bits, so 04755 in the archive has to come out as
            // 0755.
            EXPECT_EQ(info.st_mode & 07777, 0755u); // no set-id bit survives
        } else {
            ASSERT_FALSE(unpacked);
            EXPECT_THAT(unpacked.error(), HasSubstr(c.text));
        }
        // From the target, app/../../evil goes into app, back to the target and up to its parent,
        // so a file that escaped would be here.
        EXPECT_FALSE(fs::exists(folder.parent_path() / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/evil"));
        (void)core::remove_tree(folder);
    }
}

TEST_F(InstallTest, RefusesAPackageWithoutTheProgram)
{
    auto replaced = replace_installation(gzip(tar_entry("other/", '5') + tar_entry("other/readme", '0', "x") + tar_end()),
        InstallTarget { install_dir, "vellumkite-desktop" });
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "binary for the current target not found in the archive");
    EXPECT_EQ(folder_names(place), std::vector<std::string> { "vellumkite" });
    // These four bytes open a zip file, which is refused by its format before anything is created.
    replaced = replace_installation("PK\x03\x04", InstallTarget { install_dir, "vellumkite-desktop" });
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "invalid updater binary format");
}
