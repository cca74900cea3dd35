#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace vk::core {

// A value that must never reach a log, an error text or standard error: passwords, bearer and
// agent tokens, pairing nonces, cookies. Its only text form is "***"; the value itself is reached
// only through expose(), which makes every use visible in review.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : m_value(std::move(value)) { }

    [[nodiscard]] std::string const& expose() const { return m_value; }
    [[nodiscard]] bool empty() const { return m_value.empty(); }
    [[nodiscard]] static constexpr std::string_view text() { return "***"; }

    friend bool operator==(Secret const&, Secret const&) = default;
    friend std::ostream& operator<<(std::ostream& out, Secret const&) { return out << text(); }

private:
    std::string m_value;
};

// Compares two byte strings in time that depends only on their lengths.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace vk::core
