#pragma once

// The byte pipes of the profile archive: a gzip compressor and decompressor (one member, zlib),
// a budget that refuses writes past a bound, a limit that ends a stream after a bound, and the
// in-memory output.

#include <vk/engine/profile_sync/tar.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct z_stream_s z_stream;

namespace vk::engine::detail {

// One gzip member with the minimal header (no name, no comment, modification time 0), deflate
// at the given level, CRC-32 and length trailer. finish() writes the last output and trailer.
class GzipSink final : public tar::Sink {
public:
    GzipSink(tar::Sink& next, int level);
    ~GzipSink() override;
    GzipSink(GzipSink const&) = delete;
    GzipSink& operator=(GzipSink const&) = delete;

    [[nodiscard]] MessageResult<> write(std::span<std::uint8_t const> bytes) override;
    [[nodiscard]] MessageResult<> finish();

private:
    [[nodiscard]] MessageResult<> pump(int flush);

    tar::Sink& m_next;
    std::unique_ptr<z_stream> m_stream;
    std::vector<std::uint8_t> m_out;
    bool m_ready = false;
};

// Decompresses the first gzip member of `compressed`, checking its CRC-32 and length at the end.
class GzipSource final : public tar::Source {
public:
    explicit GzipSource(std::span<std::uint8_t const> compressed);
    ~GzipSource() override;
    GzipSource(GzipSource const&) = delete;
    GzipSource& operator=(GzipSource const&) = delete;

    [[nodiscard]] MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

private:
    std::unique_ptr<z_stream> m_stream;
    bool m_ready = false;
    bool m_done = false;
};

// Passes a write on only when the bytes it still allows are at least the write's length.
class BudgetSink final : public tar::Sink {
public:
    BudgetSink(tar::Sink& next, std::uint64_t allowance, std::string refusal)
        : m_next(next), m_allowance(allowance), m_refusal(std::move(refusal))
    {
    }
    [[nodiscard]] MessageResult<> write(std::span<std::uint8_t const> bytes) override;

private:
    tar::Sink& m_next;
    std::uint64_t m_allowance;
    std::string m_refusal;
};

// Reads at most `limit` bytes of the inner stream, then reads as ended.
class LimitSource final : public tar::Source {
public:
    LimitSource(tar::Source& inner, std::uint64_t limit) : m_inner(inner), m_left(limit) { }
    [[nodiscard]] MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
    [[nodiscard]] bool used_up() const { return m_left == 0; }

private:
    tar::Source& m_inner;
    std::uint64_t m_left;
};

class VectorSink final : public tar::Sink {
public:
    [[nodiscard]] MessageResult<> write(std::span<std::uint8_t const> bytes) override
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return {};
    }
    [[nodiscard]] std::vector<std::uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace vk::engine::detail
