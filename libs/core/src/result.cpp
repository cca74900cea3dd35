#include <vk/core/result.hpp>
#include <vk/core/secret.hpp>

#include <cstring>

namespace vk::core {

std::string io_error_text(std::error_code ec)
{
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_error_text(ec.value());
    return ec.message();
}

std::string io_error_text(int errno_value)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    char const* text = strerror_r(errno_value, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

Error from_errno(std::string_view context, int errno_value)
{
    return Error { ErrorKind::Io, std::string(context) + ": " + io_error_text(errno_value) };
}

Error from_error_code(std::string_view context, std::error_code ec)
{
    return Error { ErrorKind::Io, std::string(context) + ": " + io_error_text(ec) };
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    // Compare against a itself when the lengths differ so the loop's cost does not reveal b.
    std::string_view const other = a.size() == b.size() ? b : a;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ other[i]);
    return difference == 0;
}

} // namespace vk::core
