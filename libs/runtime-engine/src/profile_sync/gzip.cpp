#include "gzip.hpp"

#include <vk/core/processors.hpp>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vk::engine::detail {

namespace {

std::string zlib_text(z_stream const& stream, int code)
{
    if (stream.msg)
        return std::string("gzip: ") + stream.msg;
    return "gzip: " + std::string(zError(code));
}

// zlib and ISA-L count in 32-bit units; larger spans are fed in pieces.
constexpr std::size_t max_piece = std::numeric_limits<uInt>::max();

} // namespace

struct GzipSink::Job {
    std::vector<std::uint8_t> input; // handed back to the pool once deflated, for a later block
    std::size_t size = 0; // of the input, kept after it is handed back
    std::vector<std::uint8_t> dictionary;
    bool last = false;

    // Set by the worker, read after `done`. Left uninitialised until deflate writes it, so the
    // pages past what a block compresses to are never touched and cost no memory.
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t output_capacity = 0;
    std::size_t output_size = 0;
    std::uint32_t crc = 0;
    std::string error;
    bool done = false;

    // `stream`: the worker's raw-deflate compressor at the sink's level, reset for each block.
    void run(z_stream& stream)
    {
        crc = static_cast<std::uint32_t>(crc32(0, input.data(), static_cast<uInt>(input.size())));
        if (deflateReset(&stream) != Z_OK) {
            error = "gzip: compressor could not be set up";
            return;
        }
        if (!dictionary.empty())
            deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size()));
        // The bound plus room for the sync flush's empty stored block. An output buffer of an
        // earlier block is reused when it is large enough.
        auto const bound = deflateBound(&stream, static_cast<uLong>(input.size())) + 16;
        if (output_capacity < bound) {
            output = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
            output_capacity = bound;
        }
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(input.size());
        std::size_t produced = 0;
        for (;;) {
            if (produced == output_capacity) {
                auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(output_capacity * 2);
                std::copy_n(output.get(), produced, larger.get());
                output = std::move(larger);
                output_capacity *= 2;
            }
            stream.next_out = output.get() + produced;
            stream.avail_out = static_cast<uInt>(output_capacity - produced);
            int const code = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
            produced = output_capacity - stream.avail_out;
            if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
                error = zlib_text(stream, code);
                break;
            }
            // Done once all input is in and the flush completed with room to spare.
            if (last ? code == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out != 0)
                break;
        }
        output_size = produced;
    }
};

// Worker threads that run jobs in the order given; the sink waits for a job's `done`.
class GzipSink::Pool {
public:
    Pool(unsigned workers, int level)
        : m_level(level)
    {
        for (unsigned i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    Pool(Pool const&) = delete;
    Pool& operator=(Pool const&) = delete;
    ~Pool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    // An input buffer of an earlier block, emptied, to fill again: a fresh one would cost a page
    // fault for every 4 KiB of the stream.
    std::vector<std::uint8_t> take_input()
    {
        std::lock_guard lock(m_mutex);
        if (m_spare_inputs.empty())
            return {};
        auto input = std::move(m_spare_inputs.back());
        m_spare_inputs.pop_back();
        return input;
    }

    // No block follows those handed over: their inputs are freed once deflated, not kept.
    void stop_keeping_inputs()
    {
        std::vector<std::vector<std::uint8_t>> spare;
        {
            std::lock_guard lock(m_mutex);
            m_keep_inputs = false;
            spare.swap(m_spare_inputs);
        }
    }

    void add(std::shared_ptr<Job> job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    void wait(Job const& job)
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [&] { return job.done; });
    }

private:
    void work()
    {
        // One compressor per worker for all its blocks: setting one up allocates and clears a
        // quarter of a megabyte.
        z_stream stream {};
        bool const ready = deflateInit2(&stream, m_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                if (m_queue.empty())
                    break;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            if (ready)
                job->run(stream);
            else
                job->error = "gzip: compressor could not be set up";
            std::vector<std::uint8_t> input; // freed outside the lock
            {
                std::lock_guard lock(m_mutex);
                job->done = true;
                if (m_keep_inputs) {
                    job->input.clear();
                    m_spare_inputs.push_back(std::move(job->input));
                } else {
                    input = std::move(job->input);
                }
            }
            m_finished.notify_all();
        }
        if (ready)
            deflateEnd(&stream);
    }

    int m_level;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<std::shared_ptr<Job>> m_queue;
    std::vector<std::vector<std::uint8_t>> m_spare_inputs;
    bool m_keep_inputs = true;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

namespace {

constexpr std::size_t window_bytes = 32 * 1024;

unsigned worker_count(unsigned asked)
{
    if (asked > 0)
        return asked;
    // Three at most: with more, the blocks in flight cost more memory than the time they save.
    return std::clamp(core::usable_cpu_count(), 1U, 3U);
}

void put_le32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

GzipSink::GzipSink(tar::Sink& next, int level, unsigned workers)
    : m_next(next)
    , m_pool(std::make_unique<Pool>(worker_count(workers), level))
    // A block per worker, and the one just filled waiting beside them while the sink waits for
    // the oldest, keep every worker busy.
    , m_max_open(static_cast<std::size_t>(worker_count(workers)))
{
    m_block.reserve(block_bytes);
}

GzipSink::~GzipSink() = default;

MessageResult<> GzipSink::write(std::span<std::uint8_t const> bytes)
{
    if (m_finished)
        return std::unexpected(std::string("gzip: the stream has ended"));
    while (!bytes.empty()) {
        auto const take = std::min(bytes.size(), block_bytes - m_block.size());
        m_block.insert(m_block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        // finish() hands over the rest, possibly nothing, as the block with the final-block bit.
        if (m_block.size() == block_bytes)
            if (auto submitted = submit(false); !submitted)
                return submitted;
    }
    return {};
}

MessageResult<> GzipSink::submit(bool last)
{
    auto job = std::make_shared<Job>();
    job->last = last;
    job->dictionary = m_dictionary;
    // The next block's dictionary: the window's worth of input just before it.
    if (m_block.size() >= window_bytes) {
        m_dictionary.assign(m_block.end() - window_bytes, m_block.end());
    } else {
        m_dictionary.insert(m_dictionary.end(), m_block.begin(), m_block.end());
        if (m_dictionary.size() > window_bytes)
            m_dictionary.erase(m_dictionary.begin(), m_dictionary.end() - window_bytes);
    }
    m_length += m_block.size();
    job->size = m_block.size();
    job->input = std::move(m_block);
    // Output buffers of blocks already written are filled again: a fresh one would cost a page
    // fault for every 4 KiB it takes.
    if (!m_spare_outputs.empty()) {
        job->output = std::move(m_spare_outputs.back().first);
        job->output_capacity = m_spare_outputs.back().second;
        m_spare_outputs.pop_back();
    }
    m_open.push_back(job);
    m_pool->add(std::move(job));
    while (m_open.size() > m_max_open)
        if (auto written = write_oldest(); !written)
            return written;
    // Taken only now, so the next block is filled in the input buffer of the block just written
    // rather than in one more.
    if (!last) {
        m_block = m_pool->take_input();
        m_block.reserve(block_bytes);
    }
    return {};
}

MessageResult<> GzipSink::write_oldest()
{
    auto job = std::move(m_open.front());
    m_open.erase(m_open.begin());
    m_pool->wait(*job);
    if (!job->error.empty())
        return std::unexpected(job->error);
    if (!m_started) {
        // The minimal header as zlib writes it: no flags, modification time 0, no extra flags at
        // level 6, operating system "Unix".
        static constexpr std::uint8_t header[] = { 0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3 };
        if (auto written = m_next.write(header); !written)
            return written;
        m_started = true;
    }
    m_crc = static_cast<std::uint32_t>(crc32_combine(m_crc, job->crc, static_cast<z_off_t>(job->size)));
    auto written = m_next.write(std::span<std::uint8_t const>(job->output.get(), job->output_size));
    if (!m_finished)
        m_spare_outputs.emplace_back(std::move(job->output), job->output_capacity);
    return written;
}

MessageResult<> GzipSink::finish()
{
    if (m_finished)
        return std::unexpected(std::string("gzip: the stream has ended"));
    m_finished = true;
    if (auto submitted = submit(true); !submitted)
        return submitted;
    // From here on every buffer is freed once its block is done with: the archive is at its
    // largest now, and buffers kept for blocks that never come would add to that peak.
    m_spare_outputs.clear();
    m_pool->stop_keeping_inputs();
    while (!m_open.empty())
        if (auto written = write_oldest(); !written)
            return written;
    std::uint8_t trailer[8];
    put_le32(trailer, m_crc);
    put_le32(trailer + 4, static_cast<std::uint32_t>(m_length));
    return m_next.write(trailer);
}

namespace {

// The failure of an inflate, in the words zlib uses for the same faults.
std::string inflate_text(int code)
{
    switch (code) {
    case ISAL_INVALID_BLOCK:
        return "gzip: invalid block";
    case ISAL_INVALID_SYMBOL:
        return "gzip: invalid code";
    case ISAL_INVALID_LOOKBACK:
        return "gzip: invalid distance too far back";
    case ISAL_INVALID_WRAPPER:
        return "gzip: incorrect header check";
    case ISAL_UNSUPPORTED_METHOD:
        return "gzip: unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
        return "gzip: incorrect data check";
    default:
        return "gzip: data error (" + std::to_string(code) + ")";
    }
}

} // namespace

GzipSource::GzipSource(std::span<std::uint8_t const> compressed)
    : m_stream(std::make_unique<inflate_state>())
{
    isal_inflate_init(m_stream.get());
    // The gzip wrapper: header read, CRC-32 and length checked at the end.
    m_stream->crc_flag = ISAL_GZIP;
    m_ready = compressed.size() <= max_piece;
    m_stream->next_in = const_cast<std::uint8_t*>(compressed.data());
    m_stream->avail_in = static_cast<std::uint32_t>(std::min(compressed.size(), max_piece));
}

GzipSource::~GzipSource() = default;

MessageResult<std::size_t> GzipSource::read(std::span<std::uint8_t> buffer)
{
    if (!m_ready)
        return std::unexpected(std::string("gzip: decompressor could not be set up"));
    if (m_done || buffer.empty())
        return std::size_t { 0 };
    buffer = buffer.first(std::min(buffer.size(), max_piece));
    m_stream->next_out = buffer.data();
    m_stream->avail_out = static_cast<std::uint32_t>(buffer.size());
    // Loop until some output appears: the header and block headers take input without giving any.
    for (;;) {
        auto const input_before = m_stream->avail_in;
        int const code = isal_inflate(m_stream.get());
        std::size_t const produced = buffer.size() - m_stream->avail_out;
        if (code < 0)
            return std::unexpected(inflate_text(code));
        if (m_stream->block_state == ISAL_BLOCK_FINISH) {
            // Members follow one another as in `gzip -d`: the stream goes on with the next one;
            // bytes after the last member that do not begin another are not part of it.
            if (!next_member()) {
                m_done = true;
                return produced;
            }
        }
        if (produced > 0)
            return produced;
        if (m_stream->avail_in == 0)
            return std::unexpected(std::string("gzip: unexpected end of compressed data"));
        if (m_stream->avail_in == input_before)
            return std::unexpected(inflate_text(code));
    }
}

bool GzipSource::next_member()
{
    auto* const next_in = m_stream->next_in;
    auto const avail_in = m_stream->avail_in;
    if (avail_in < 2 || next_in[0] != 0x1f || next_in[1] != 0x8b)
        return false;
    isal_inflate_reset(m_stream.get());
    m_stream->next_in = next_in;
    m_stream->avail_in = avail_in;
    m_stream->crc_flag = ISAL_GZIP;
    return true;
}

ReadAheadSource::ReadAheadSource(tar::Source& inner)
    : m_inner(inner)
    , m_thread([this] { run(); })
{
}

ReadAheadSource::~ReadAheadSource()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ReadAheadSource::run()
{
    for (;;) {
        Block block;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || m_ready.size() < max_blocks; });
            if (m_stopping)
                return;
            if (!m_spare.empty()) {
                block.bytes = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        if (!block.bytes)
            block.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(block_bytes);
        while (block.size < block_bytes) {
            auto n = m_inner.read({ block.bytes.get() + block.size, block_bytes - block.size });
            if (!n) {
                block.error = std::move(n.error());
                block.last = true;
                break;
            }
            if (*n == 0) {
                block.last = true;
                break;
            }
            block.size += *n;
        }
        bool const last = block.last;
        {
            std::lock_guard lock(m_mutex);
            m_ready.push_back(std::move(block));
        }
        m_changed.notify_all();
        if (last)
            return;
    }
}

MessageResult<std::size_t> ReadAheadSource::read(std::span<std::uint8_t> buffer)
{
    if (buffer.empty())
        return std::size_t { 0 };
    while (!m_started || m_offset == m_current.size) {
        if (m_started && m_current.last) {
            if (m_current.error)
                return std::unexpected(*m_current.error);
            return std::size_t { 0 };
        }
        {
            std::unique_lock lock(m_mutex);
            if (m_started && m_spare.size() < max_blocks)
                m_spare.push_back(std::move(m_current.bytes));
            m_changed.wait(lock, [&] { return !m_ready.empty(); });
            m_current = std::move(m_ready.front());
            m_ready.pop_front();
        }
        m_changed.notify_all();
        m_started = true;
        m_offset = 0;
    }
    auto const n = std::min(buffer.size(), m_current.size - m_offset);
    std::memcpy(buffer.data(), m_current.bytes.get() + m_offset, n);
    m_offset += n;
    return n;
}

MessageResult<> BudgetSink::write(std::span<std::uint8_t const> bytes)
{
    if (m_allowance < bytes.size())
        return std::unexpected(m_refusal);
    m_allowance -= bytes.size();
    return m_next.write(bytes);
}

MessageResult<std::size_t> LimitSource::read(std::span<std::uint8_t> buffer)
{
    if (m_left == 0)
        return std::size_t { 0 };
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, buffer.size()));
    auto n = m_inner.read(buffer.first(want));
    if (!n)
        return n;
    m_left -= *n;
    return n;
}

void VectorSink::reserve(std::size_t bytes)
{
    m_bytes.reserve(bytes);
    // Filled in 2 MiB pages where the system allows: a page fault for every 4 KiB of the archive
    // cost the pack some 7% of its time on two processors. At most the last such page is touched
    // beyond what the archive needs.
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    auto const start = reinterpret_cast<std::uintptr_t>(m_bytes.data());
    auto const begin = (start + huge - 1) & ~(huge - 1);
    auto const end = (start + m_bytes.capacity()) & ~(huge - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

MessageResult<> VectorSink::write(std::span<std::uint8_t const> bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return {};
}

} // namespace vk::engine::detail
