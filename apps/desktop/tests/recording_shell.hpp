#pragma once

#include "desktop/downloads.hpp"
#include "desktop/shell_control.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vk::desktop::test {

// The shell as the tests see it: each call is kept, in order, from whichever thread made it.
class RecordingShell final : public ShellControl {
public:
    struct Emitted {
        std::string event;
        std::string payload_json;
        bool operator==(Emitted const&) const = default;
    };
    struct Quit {
        int status;
        bool operator==(Quit const&) const = default;
    };
    struct ShownAndFocused {
        bool operator==(ShownAndFocused const&) const = default;
    };
    using Call = std::variant<Emitted, Quit, ShownAndFocused>;

    void emit(std::string event, std::string payload_json) override
    {
        record(Emitted { std::move(event), std::move(payload_json) });
    }
    void quit(int status) override { record(Quit { status }); }
    void show_and_focus_main() override { record(ShownAndFocused {}); }

    [[nodiscard]] std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void record(Call call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// The shell's save dialog: answers every request at once with the scripted answer and records what
// it was asked.
class ScriptedDialog : public SaveDialog {
public:
    std::vector<SaveDialogRequest> asked;
    std::optional<std::filesystem::path> answer = std::filesystem::path("/home/user/Downloads/file.mp4");

    void ask(SaveDialogRequest request, std::function<void(std::optional<std::filesystem::path>)> done) override
    {
        asked.push_back(std::move(request));
        done(answer);
    }
};

} // namespace vk::desktop::test
