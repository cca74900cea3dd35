#include "gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace vk::engine::detail {

namespace {

constexpr std::size_t chunk_size = 64 * 1024;
constexpr int gzip_window_bits = 15 + 16; // 32 KiB window, gzip wrapper instead of zlib's

std::string zlib_text(z_stream const& stream, int code)
{
    if (stream.msg)
        return std::string("gzip: ") + stream.msg;
    return "gzip: " + std::string(zError(code));
}

// zlib counts in 32-bit units; larger spans are fed in pieces.
constexpr std::size_t max_piece = std::numeric_limits<uInt>::max();

} // namespace

GzipSink::GzipSink(tar::Sink& next, int level) : m_next(next), m_stream(std::make_unique<z_stream>()), m_out(chunk_size)
{
    // deflateInit2 with a gzip wrapper writes the minimal header: no name, mtime 0, OS "Unix".
    m_ready = deflateInit2(m_stream.get(), level, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipSink::~GzipSink()
{
    if (m_ready)
        deflateEnd(m_stream.get());
}

MessageResult<> GzipSink::pump(int flush)
{
    for (;;) {
        m_stream->next_out = m_out.data();
        m_stream->avail_out = static_cast<uInt>(m_out.size());
        int const code = deflate(m_stream.get(), flush);
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            return std::unexpected(zlib_text(*m_stream, code));
        std::size_t const produced = m_out.size() - m_stream->avail_out;
        if (produced > 0)
            if (auto written = m_next.write(std::span(m_out).first(produced)); !written)
                return written;
        if (flush == Z_FINISH ? code == Z_STREAM_END : m_stream->avail_in == 0 && m_stream->avail_out != 0)
            return {};
    }
}

MessageResult<> GzipSink::write(std::span<std::uint8_t const> bytes)
{
    if (!m_ready)
        return std::unexpected(std::string("gzip: compressor could not be set up"));
    while (!bytes.empty()) {
        auto const piece = bytes.first(std::min(bytes.size(), max_piece));
        m_stream->next_in = const_cast<Bytef*>(piece.data());
        m_stream->avail_in = static_cast<uInt>(piece.size());
        if (auto pumped = pump(Z_NO_FLUSH); !pumped)
            return pumped;
        bytes = bytes.subspan(piece.size());
    }
    return {};
}

MessageResult<> GzipSink::finish()
{
    if (!m_ready)
        return std::unexpected(std::string("gzip: compressor could not be set up"));
    m_stream->next_in = nullptr;
    m_stream->avail_in = 0;
    return pump(Z_FINISH);
}

GzipSource::GzipSource(std::span<std::uint8_t const> compressed) : m_stream(std::make_unique<z_stream>())
{
    m_ready = compressed.size() <= max_piece && inflateInit2(m_stream.get(), gzip_window_bits) == Z_OK;
    m_stream->next_in = const_cast<Bytef*>(compressed.data());
    m_stream->avail_in = static_cast<uInt>(std::min(compressed.size(), max_piece));
}

GzipSource::~GzipSource()
{
    if (m_ready)
        inflateEnd(m_stream.get());
}

MessageResult<std::size_t> GzipSource::read(std::span<std::uint8_t> buffer)
{
    if (!m_ready)
        return std::unexpected(std::string("gzip: decompressor could not be set up"));
    if (m_done || buffer.empty())
        return std::size_t { 0 };
    buffer = buffer.first(std::min(buffer.size(), max_piece));
    m_stream->next_out = buffer.data();
    m_stream->avail_out = static_cast<uInt>(buffer.size());
    // Loop until some output appears: zlib may consume header bytes without producing any.
    for (;;) {
        int const code = inflate(m_stream.get(), Z_NO_FLUSH);
        std::size_t const produced = buffer.size() - m_stream->avail_out;
        if (code == Z_STREAM_END) {
            // Only the first member is read; anything after it is not part of the archive.
            m_done = true;
            return produced;
        }
        if (code == Z_BUF_ERROR && m_stream->avail_in == 0)
            return std::unexpected(std::string("gzip: unexpected end of compressed data"));
        if (code != Z_OK && code != Z_BUF_ERROR)
            return std::unexpected(zlib_text(*m_stream, code));
        if (produced > 0)
            return produced;
        if (m_stream->avail_in == 0)
            return std::unexpected(std::string("gzip: unexpected end of compressed data"));
    }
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

} // namespace vk::engine::detail
