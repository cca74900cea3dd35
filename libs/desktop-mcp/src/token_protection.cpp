/*
 * Encrypts agent tokens for storage and decrypts them again, using one random symmetric key kept
 * in a file in the given folder. Writing loads the key, creating it if the file is not there, and
 * produces the prefix followed by base64 of nonce, MAC and ciphertext. Reading takes that layout
 * apart and never creates a key. Both paths go through load_key, which caches the key in m_key, so
 * m_key may be dereferenced only after load_key has succeeded.
 */
#include "token_protection.hpp"

#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/uuid.hpp>

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vk::mcp::detail {

namespace {

// Publishes a new key file all at once: written under a private name, then linked to the key
// name, which fails if another start made a key first; that key then wins.
core::Result<void> create_key_file(std::filesystem::path const& folder)
{
    if (auto created = core::create_private_dir(folder); !created)
        return created;
    auto const name = core::new_uuid_v4();
    if (!name)
        return std::unexpected(name.error());
    auto const target = folder / key_file_name;
    // The random part keeps two simultaneous starts off each other's temporary file. It sits in
    // the key's own folder because a hard link cannot cross file systems.
    auto const temporary = folder / ("data-protection." + name->to_string() + ".tmp");
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(key.data(), key.size());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(core::from_errno("cannot create the data-protection key", errno));
    auto written = core::write_all(fd, key);
    if (!written)
        written = core::fail(written.error().kind, "cannot create the data-protection key: " + written.error().message);
    // Flushed before the link, so the key name cannot show up after a crash with contents that
    // were never written out.
    if (written && ::fsync(fd) != 0)
        written = std::unexpected(core::from_errno("cannot create the data-protection key", errno));
    ::close(fd);
    sodium_memzero(key.data(), key.size());
    // EEXIST counts as success: the key made here is dropped, and the caller reads whichever key
    // holds the name.
    if (written && ::link(temporary.c_str(), target.c_str()) != 0 && errno != EEXIST)
        written = std::unexpected(core::from_errno("cannot create the data-protection key", errno));
    ::unlink(temporary.c_str());
    return written;
}

} // namespace

TokenProtection::TokenProtection(std::filesystem::path folder) : m_folder(std::move(folder))
{
    if (sodium_init() < 0)
        std::abort();
}

core::Result<void> TokenProtection::load_key(bool create)
{
    if (m_key)
        return {};
    auto key = core::read_file(m_folder / key_file_name, 4096, core::FinalLink::Refuse);
    if (!key && key.error().kind == core::ErrorKind::NotFound && create) {
        if (auto created = create_key_file(m_folder); !created)
            return created;
        // Reads the file back instead of using the bytes just generated, since another process's
        // key may have won. Passing false stops a second round of creation.
        return load_key(false);
    }
    if (!key)
        return std::unexpected(key.error());
    std::string const& bytes = *key;
    if (bytes.size() != crypto_secretbox_KEYBYTES)
        return core::fail(core::ErrorKind::InvalidInput, "the data-protection key file is damaged");
    m_key.emplace(bytes.data(), bytes.size());
    return {};
}

TokenProtection::Read TokenProtection::unprotect(std::string_view stored)
{
    if (!stored.starts_with(protected_prefix))
        return { Form::Plain, core::Secret(std::string(stored)) };
    stored.remove_prefix(protected_prefix.size());
    auto const bytes = core::base64_decode(stored);
    // The shortest valid value is 24 + 16 = 40 bytes, an empty token. The size test also keeps the
    // subtractions below from wrapping, and it runs before the key file is touched.
    if (!bytes || bytes->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES || !load_key(false))
        return { Form::Unopened, {} };
    std::size_t const sealed_size = bytes->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(sealed_size - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   bytes->data() + crypto_secretbox_NONCEBYTES, sealed_size, bytes->data(),
                                   reinterpret_cast<unsigned char const*>(m_key->data()))
        != 0)
        return { Form::Unopened, {} };
    return { Form::Opened, core::Secret(std::move(plain)) };
}

core::Result<std::string> TokenProtection::protect(core::Secret const& token)
{
    if (auto loaded = load_key(true); !loaded)
        return std::unexpected(loaded.error());
    auto const& plain = token.expose();
    std::vector<unsigned char> bytes(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    // A fresh nonce for each call makes equal tokens encrypt differently; secretbox loses its
    // secrecy if a nonce repeats under one key.
    randombytes_buf(bytes.data(), crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(bytes.data() + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<unsigned char const*>(plain.data()), plain.size(), bytes.data(),
                              reinterpret_cast<unsigned char const*>(m_key->data()))
        != 0)
        return core::fail(core::ErrorKind::Io, "cannot protect an agent token");
    return std::string(protected_prefix) + core::base64_encode(bytes);
}

} // namespace vk::mcp::detail
