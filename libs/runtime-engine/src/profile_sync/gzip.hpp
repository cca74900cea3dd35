#pragma once

// The byte pipes of the profile archive: a gzip compressor (zlib, one member) and decompressor
// (ISA-L, every member); a budget that refuses writes past a bound, a limit that ends a stream
// after a bound, and the in-memory output.

#include <vk/engine/profile_sync/tar.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct inflate_state;

namespace vk::engine::detail {

// One gzip member with the minimal header (no name, no comment, modification time 0), deflate
// at the given level, CRC-32 and length trailer. finish() writes the last output and trailer.
//
// The input is cut into fixed blocks that worker threads deflate at once, each primed with the
// 32 KiB before it as its dictionary, so matches reach across block edges as in one stream. Every
// block but the last ends on a byte boundary (a sync flush) and carries no final-block bit, so the
// blocks joined in order form one ordinary deflate stream. The bytes depend only on the input and
// the level, never on the number of workers or their timing.
class GzipSink final : public tar::Sink {
public:
    static constexpr std::size_t block_bytes = 512 * 1024;

    // `workers` 0: as many as the process may use processors, at most 3.
    GzipSink(tar::Sink& next, int level, unsigned workers = 0);
    ~GzipSink() override;
    GzipSink(GzipSink const&) = delete;
    GzipSink& operator=(GzipSink const&) = delete;

    [[nodiscard]] MessageResult<> write(std::span<std::uint8_t const> bytes) override;
    [[nodiscard]] MessageResult<> finish();

private:
    struct Job;
    class Pool;

    // Hands the filled block to the workers; writes out finished blocks while too many are open.
    [[nodiscard]] MessageResult<> submit(bool last);
    [[nodiscard]] MessageResult<> write_oldest();

    tar::Sink& m_next;
    std::unique_ptr<Pool> m_pool;
    std::vector<std::uint8_t> m_block; // input not yet handed over
    std::vector<std::uint8_t> m_dictionary; // the last 32 KiB handed over
    std::vector<std::shared_ptr<Job>> m_open; // handed over, not yet written, in stream order
    // Output buffers of written blocks, to be used again.
    std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> m_spare_outputs;
    std::size_t m_max_open;
    std::uint32_t m_crc = 0;
    std::uint64_t m_length = 0;
    bool m_started = false;
    bool m_finished = false;
};

// Decompresses the gzip members of `compressed` as one stream, as `gzip -d` does, checking each
// member's CRC-32 and length at its end. Bytes after a member that do not begin with the gzip
// magic end the stream and are ignored (`gzip -d` warns of them and succeeds). Inflates with ISA-L,
// about twice as fast as zlib: on few processors inflating is the unpack's longest step.
class GzipSource final : public tar::Source {
public:
    explicit GzipSource(std::span<std::uint8_t const> compressed);
    ~GzipSource() override;
    GzipSource(GzipSource const&) = delete;
    GzipSource& operator=(GzipSource const&) = delete;

    [[nodiscard]] MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

private:
    // After a member's end: sets up the next member where one begins.
    [[nodiscard]] bool next_member();

    std::unique_ptr<inflate_state> m_stream;
    bool m_ready = false;
    bool m_done = false;
};

// Reads the inner stream ahead on a thread of its own, a few blocks at most, so that producing the
// bytes (inflating) overlaps what the caller does with them. The caller sees the same bytes and,
// after them, the same failure or end as reading the inner stream directly. The inner stream is
// touched by that thread only, from construction until destruction.
class ReadAheadSource final : public tar::Source {
public:
    // At most max_blocks wait, one is being filled and one read.
    static constexpr std::size_t block_bytes = 128 * 1024;
    static constexpr std::size_t max_blocks = 2;

    explicit ReadAheadSource(tar::Source& inner);
    ~ReadAheadSource() override;
    ReadAheadSource(ReadAheadSource const&) = delete;
    ReadAheadSource& operator=(ReadAheadSource const&) = delete;

    [[nodiscard]] MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
        std::optional<std::string> error; // after the bytes
        bool last = false; // the inner stream ended or failed after the bytes
    };

    void run();

    tar::Source& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_ready; // filled, in stream order
    std::vector<std::unique_ptr<std::uint8_t[]>> m_spare;
    bool m_stopping = false;
    Block m_current; // the reader's own
    std::size_t m_offset = 0; // into m_current
    bool m_started = false; // the reader's own: m_current holds a block from the thread
    std::thread m_thread;
};

// Passes a write on only when the bytes it still allows are at least the write's length.
class BudgetSink final : public tar::Sink {
public:
    BudgetSink(tar::Sink& next, std::uint64_t allowance, std::string refusal)
        : m_next(next)
        , m_allowance(allowance)
        , m_refusal(std::move(refusal))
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
    LimitSource(tar::Source& inner, std::uint64_t limit)
        : m_inner(inner)
        , m_left(limit)
    {
    }
    [[nodiscard]] MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
    [[nodiscard]] bool used_up() const { return m_left == 0; }

private:
    tar::Source& m_inner;
    std::uint64_t m_left;
};

class VectorSink final : public tar::Sink {
public:
    // Room for `bytes` up front, so the output is never copied to grow. Pages the output never
    // reaches are never touched, so they cost address space, not memory.
    void reserve(std::size_t bytes);

    [[nodiscard]] MessageResult<> write(std::span<std::uint8_t const> bytes) override;
    [[nodiscard]] std::vector<std::uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace vk::engine::detail
