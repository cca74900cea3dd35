#pragma once

// URLs as browsers read them (the WHATWG URL Standard's basic parser): the forms users paste and
// pages hand us are normalised the same way the browser that finally opens them would, so what we
// check is what gets opened. Host names go through IDNA (UTS 46, non-transitional) via libidn2.

#include <vk/core/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::core {

class Url {
public:
    // The serialisation, e.g. "https://example.com/a?b#c".
    [[nodiscard]] std::string const& href() const { return m_href; }
    // Lower case, without the ':'.
    [[nodiscard]] std::string const& scheme() const { return m_scheme; }
    // Percent-encoded as serialised; empty when absent.
    [[nodiscard]] std::string const& username() const { return m_username; }
    [[nodiscard]] std::string const& password() const { return m_password; }
    // The serialised host (IPv6 in brackets), without the port; nothing for URLs without a host
    // such as "mailto:x". A file URL's host may be the empty string.
    [[nodiscard]] std::optional<std::string> const& host() const { return m_host; }
    // Nothing when absent or equal to the scheme's default port.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return m_port; }
    // "/a/b" for hierarchical paths, the opaque text for URLs like "mailto:x" (see has_opaque_path).
    [[nodiscard]] std::string path() const;
    // Without the leading '?' / '#'; nothing when absent (an empty one is "").
    [[nodiscard]] std::optional<std::string> const& query() const { return m_query; }
    [[nodiscard]] std::optional<std::string> const& fragment() const { return m_fragment; }
    // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" (an opaque origin) otherwise.
    [[nodiscard]] std::string origin() const;

    [[nodiscard]] bool is_special() const;
    [[nodiscard]] bool has_opaque_path() const { return m_opaque_path.has_value(); }

private:
    friend class UrlParser;
    void serialise();

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<std::uint16_t> m_port;
    std::optional<std::string> m_opaque_path;
    std::vector<std::string> m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
    std::string m_href;
};

// Parses an absolute URL, or a reference relative to `base` when one is given. The input is UTF-8;
// invalid UTF-8 is refused. Errors are InvalidInput with a short English reason that never quotes
// the input.
[[nodiscard]] Result<Url> parse_url(std::string_view input);
[[nodiscard]] Result<Url> parse_url(std::string_view input, Url const& base);

// The host parser alone, as used for special schemes: percent-decoding, IDNA, IPv4 and IPv6 forms.
// Returns the serialised host.
[[nodiscard]] Result<std::string> parse_special_host(std::string_view input);

// One name or value in the application/x-www-form-urlencoded serialisation: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string form_urlencode(std::string_view text);

// One path segment: the unreserved characters (letters, digits, "-._~") stay, every other byte
// becomes "%XX", so "/", "?", "#" and braces can never change the path's shape.
[[nodiscard]] std::string percent_encode_segment(std::string_view text);

} // namespace vk::core
