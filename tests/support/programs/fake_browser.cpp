// Stands in for the browser in the runtime tests. Its arguments are whatever the engine passes to a
// browser, so it is steered by environment variables:
//   VK_FAKE_BROWSER_HELPERS=N      starts N helper processes in its process group that sleep until
//                                  killed, as Chromium's helpers do
//   VK_FAKE_BROWSER_RECORD=PATH    then writes its arguments (argv[1..], each ended by a NUL byte)
//                                  to PATH, atomically, so a test that sees the file knows the
//                                  helpers exist
//   VK_FAKE_BROWSER_ON_TERM=PATH   on SIGTERM creates PATH and exits 0 (a browser that flushes its
//                                  profile when asked to end)
//   VK_FAKE_BROWSER_IGNORE_TERM=1  ignores SIGTERM (a browser that hangs while ending)
//   VK_FAKE_BROWSER_ON_CLOSE=PATH  on SIGINT creates PATH and exits 0 (Chromium quits cleanly on
//                                  SIGINT, writing its profile out; without this the default
//                                  disposition ends it)
//   VK_FAKE_BROWSER_IGNORE_CLOSE=1 ignores SIGINT (a browser whose page holds its quit)
//   VK_FAKE_BROWSER_HELPERS_IGNORE_TERM=1
//                                  its helpers alone ignore SIGTERM (helpers that outlive the browser)
//   VK_FAKE_BROWSER_LOCK=1         takes its "--user-data-dir" as Chromium does: a "SingletonLock"
//                                  link there naming "<host name>-<process id>", left behind when
//                                  it ends
//   VK_FAKE_BROWSER_COOKIES=DIR    then, after VK_FAKE_BROWSER_COOKIES_AFTER_MS milliseconds, writes a
//                                  cookie store into the profile DIR as Chromium does: fills
//                                  Default/Cookies-journal, writes Default/Cookies, and 200 ms later
//                                  empties the journal, which completes the write; a browser ended
//                                  on SIGTERM with VK_FAKE_BROWSER_ON_TERM writes "stored" or "lost"
//                                  into that mark, as the write was complete or not
//   VK_FAKE_BROWSER_EXIT=N         then exits with status N (after VK_FAKE_BROWSER_EXIT_AFTER_MS
//                                  milliseconds, if set); without it, sleeps until killed

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void sleep_forever()
{
    for (;;)
        ::pause();
}

bool record_arguments(char const* path, int argc, char** argv)
{
    std::string const temporary = std::string(path) + ".partial";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], file);
        std::fputc('\0', file);
    }
    if (std::fclose(file) != 0)
        return false;
    return std::rename(temporary.c_str(), path) == 0;
}

// The lock Chromium keeps in its profile folder while it runs.
bool lock_profile(int argc, char** argv)
{
    std::string const prefix = "--user-data-dir=";
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        if (!argument.starts_with(prefix))
            continue;
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0)
            return false;
        std::string const profile = argument.substr(prefix.size());
        std::error_code error;
        std::filesystem::create_directories(profile, error); // Chromium makes its profile folder
        std::string const lock = profile + "/SingletonLock";
        std::string const target = std::string(host) + "-" + std::to_string(::getpid());
        ::unlink(lock.c_str());
        return ::symlink(target.c_str(), lock.c_str()) == 0;
    }
    return false;
}

char const* term_mark = nullptr;
char const* close_mark = nullptr;
char const* cookie_profile = nullptr;
volatile sig_atomic_t cookies_stored = 0;

[[noreturn]] void mark_and_exit(char const* mark, char const* text = "")
{
    int const fd = ::open(mark, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, text, std::strlen(text));
        ::close(fd);
    }
    ::_exit(0);
}

void on_term(int)
{
    char const* text = "";
    if (cookie_profile)
        text = cookies_stored ? "stored" : "lost";
    mark_and_exit(term_mark, text);
}

void write_file(std::string const& path, std::size_t bytes)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return;
    std::string const content(bytes, 'c');
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
}

void write_cookie_store(std::string const& profile)
{
    std::string const folder = profile + "/Default";
    ::mkdir(profile.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    write_file(folder + "/Cookies-journal", 4096);
    write_file(folder + "/Cookies", 20480);
    ::usleep(200'000);
    write_file(folder + "/Cookies-journal", 0);
    cookies_stored = 1;
}

void on_close(int)
{
    mark_and_exit(close_mark);
}

} // namespace

int main(int argc, char** argv)
{
    // Set before the helpers fork, so the whole group hangs on SIGTERM.
    if (std::getenv("VK_FAKE_BROWSER_IGNORE_TERM"))
        ::signal(SIGTERM, SIG_IGN);
    if (char const* helpers = std::getenv("VK_FAKE_BROWSER_HELPERS")) {
        for (int i = std::atoi(helpers); i > 0; --i) {
            pid_t const pid = ::fork();
            if (pid < 0)
                return 3;
            if (pid == 0) {
                if (std::getenv("VK_FAKE_BROWSER_HELPERS_IGNORE_TERM"))
                    ::signal(SIGTERM, SIG_IGN);
                sleep_forever();
            }
        }
    }
    if ((term_mark = std::getenv("VK_FAKE_BROWSER_ON_TERM")))
        ::signal(SIGTERM, on_term);
    if ((close_mark = std::getenv("VK_FAKE_BROWSER_ON_CLOSE")))
        ::signal(SIGINT, on_close);
    else if (std::getenv("VK_FAKE_BROWSER_IGNORE_CLOSE"))
        ::signal(SIGINT, SIG_IGN);
    if (std::getenv("VK_FAKE_BROWSER_LOCK") && !lock_profile(argc, argv))
        return 4;
    if (char const* path = std::getenv("VK_FAKE_BROWSER_RECORD")) {
        if (!record_arguments(path, argc, argv))
            return 2;
    }
    if ((cookie_profile = std::getenv("VK_FAKE_BROWSER_COOKIES"))) {
        if (char const* delay = std::getenv("VK_FAKE_BROWSER_COOKIES_AFTER_MS"))
            ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
        write_cookie_store(cookie_profile);
    }
    if (char const* code = std::getenv("VK_FAKE_BROWSER_EXIT")) {
        if (char const* delay = std::getenv("VK_FAKE_BROWSER_EXIT_AFTER_MS"))
            ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
        return std::atoi(code);
    }
    sleep_forever();
}
