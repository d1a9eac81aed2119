/*
 * Frames and encodes the messages a runner exchanges with its Python child. Writers send a
 * little-endian length prefix and the body through writev, resuming after short writes. Readers,
 * either read_frame or a buffered FrameReader, skip heartbeat prefixes and refuse lengths above
 * the caller's cap before allocating. Requests are packed as MessagePack maps by hand. Replies are
 * unpacked under limits tied to the body length and read field by field, so every shape or type
 * problem returns as a value error.
 */
#include "runner_support/protocol.hpp"

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>

#include "runner_support/child_process.hpp"

namespace qv::runner {

namespace {

// Assembles the four prefix bytes low byte first, e.g. bytes 0x10, 0, 0, 0 give 16.
std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

FrameResult write_frame(int fd, const std::vector<std::uint8_t>& body) {
    // A body whose length does not fit the 32-bit prefix is refused before anything is written.
    if (body.size() > std::numeric_limits<std::uint32_t>::max())
        return {FrameIo::LengthFailed, "frame body too large"};
    std::uint8_t len[4];
    put_le32(len, static_cast<std::uint32_t>(body.size()));
    // Prefix and body in one call where the pipe takes them: the reader then wakes once per frame.
    auto* data = const_cast<std::uint8_t*>(body.data());
    std::size_t done = 0;
    const std::size_t total = 4 + body.size();
    while (done < total) {
        iovec parts[2];
        int count = 0;
        // After a short write the rest is resumed: if writev took 2 bytes, the next call sends the
        // last 2 prefix bytes and then the whole body.
        if (done < 4) parts[count++] = {len + done, 4 - done};
        const std::size_t into_body = done < 4 ? 0 : done - 4;
        parts[count++] = {data + into_body, body.size() - into_body};
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The failure kind says whether the reader could have seen a complete prefix: it is
            // LengthFailed while any prefix byte is unsent.
            return {done < 4 ? FrameIo::LengthFailed : FrameIo::BodyFailed, errno_text(errno)};
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status write_stop_frame(int fd) {
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    return write_all(fd, zero, 4);
}

// The product is taken in long double so a large rows times factors cannot wrap. E.g. 1000 rows of
// 10 factors want 4*1000*(90+64) = 616000, below kMaxReplyFrame, so the cap is 67108864. 1000000
// rows of 100 factors want 3856000000, which is kept as is.
std::uint32_t reply_cap(std::uint64_t rows, std::uint64_t factors) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max() - 1;  // below the heartbeat value
    // 9 bytes per float64 value, 64 for the code and the row's framing; four times that for headroom.
    const long double want = 4.0L * static_cast<long double>(rows) * (9.0L * static_cast<long double>(factors) + 64.0L);
    // At or beyond the limit the cap stays one under kHeartbeatFrame, so an accepted length never
    // equals the heartbeat value.
    if (want >= static_cast<long double>(kLimit)) return static_cast<std::uint32_t>(kLimit);
    return std::max<std::uint32_t>(kMaxReplyFrame, static_cast<std::uint32_t>(want));
}

FrameResult read_frame(int fd, std::vector<std::uint8_t>& body, std::uint32_t max_len,
                       const std::function<void()>& on_heartbeat) {
    std::uint8_t len[4];
    int err = 0;
    std::uint32_t n = 0;
    // Loops until a prefix that is not a heartbeat, so a busy child may send any number of them
    // before its reply.
    for (;;) {
        switch (read_exact(fd, len, 4, &err)) {
            case ReadOutcome::Ok: break;
            // EOF while reading a prefix, including a clean close between frames, is reported as
            // LengthFailed.
            case ReadOutcome::Eof: return {FrameIo::LengthFailed, "failed to fill whole buffer"};
            case ReadOutcome::Error: return {FrameIo::LengthFailed, errno_text(err)};
        }
        n = get_le32(len);
        if (n != kHeartbeatFrame) break;
        if (on_heartbeat) on_heartbeat();
    }
    // The cap is checked before resize, so a forged length cannot force a large allocation; the
    // body bytes stay unread in the pipe.
    if (n > max_len) return {FrameIo::TooLarge, std::to_string(n)};
    body.resize(n);
    switch (read_exact(fd, body.data(), n, &err)) {
        case ReadOutcome::Ok: break;
        case ReadOutcome::Eof: return {FrameIo::BodyFailed, "failed to fill whole buffer"};
        case ReadOutcome::Error: return {FrameIo::BodyFailed, errno_text(err)};
    }
    return {};
}

// Invariant: buf_[begin_, end_) holds bytes read from fd_ but not yet consumed. Buffered bytes are
// used first.
FrameResult FrameReader::take(std::uint8_t* out, std::size_t len, FrameIo failure) {
    const std::size_t have = std::min(len, end_ - begin_);
    std::memcpy(out, buf_.data() + begin_, have);
    begin_ += have;
    out += have;
    len -= have;
    int err = 0;
    // A large rest goes straight to its place; a small one refills the buffer.
    if (len >= buf_.size()) {
        switch (read_exact(fd_, out, len, &err)) {
            case ReadOutcome::Ok: return {};
            case ReadOutcome::Eof: return {failure, "failed to fill whole buffer"};
            case ReadOutcome::Error: return {failure, errno_text(err)};
        }
    }
    while (len > 0) {
        begin_ = end_ = 0;
        // One read may return more than is needed; the surplus stays in buf_ for the next take,
        // which is how back-to-back replies share one call.
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {failure, errno_text(errno)};
        }
        if (n == 0) return {failure, "failed to fill whole buffer"};
        end_ = static_cast<std::size_t>(n);
        const std::size_t part = std::min(len, end_);
        std::memcpy(out, buf_.data(), part);
        begin_ = part;
        out += part;
        len -= part;
    }
    return {};
}

// Consumes exactly four bytes; any prefix other than all ones fails and those bytes are lost, so
// this suits only the first read of a child's stream.
FrameResult FrameReader::heartbeat() {
    std::uint8_t len[4];
    if (auto r = take(len, 4, FrameIo::LengthFailed); r.status != FrameIo::Ok) return r;
    if (len[0] == 0xFF && len[1] == 0xFF && len[2] == 0xFF && len[3] == 0xFF) return {};
    return {FrameIo::LengthFailed, "unexpected frame before the child announced itself"};
}

// Same steps as read_frame, but each prefix and the body come through take and so through the
// buffer.
FrameResult FrameReader::next(std::vector<std::uint8_t>& body, std::uint32_t max_len,
                              const std::function<void()>& on_heartbeat) {
    std::uint32_t n = 0;
    for (;;) {
        std::uint8_t len[4];
        if (auto r = take(len, 4, FrameIo::LengthFailed); r.status != FrameIo::Ok) return r;
        n = get_le32(len);
        if (n != kHeartbeatFrame) break;
        if (on_heartbeat) on_heartbeat();
    }
    if (n > max_len) return {FrameIo::TooLarge, std::to_string(n)};
    body.resize(n);
    return take(body.data(), n, FrameIo::BodyFailed);
}

namespace {

using msgpack::object;
namespace mtype = msgpack::type;

std::vector<std::uint8_t> to_bytes(const msgpack::sbuffer& buf) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    return std::vector<std::uint8_t>(p, p + buf.size());
}

void pack_str(msgpack::packer<msgpack::sbuffer>& pk, std::string_view s) {
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

struct DecodeError {
    std::string message;
};

// Looks up the fields of a record sent either as a map keyed by field name (str or bin keys, or the
// field's position as an integer key; unknown keys are skipped) or as an array of exactly its fields.
template <std::size_t N>
std::array<const object*, N> record_fields(const object& o, const std::array<std::string_view, N>& names,
                                           std::string_view what) {
    std::array<const object*, N> out{};
    if (o.type == mtype::ARRAY) {
        if (o.via.array.size != N)
            throw DecodeError{"invalid length " + std::to_string(o.via.array.size) + ", expected " + std::string(what) +
                              " with " + std::to_string(N) + " elements"};
        for (std::size_t i = 0; i < N; ++i) out[i] = &o.via.array.ptr[i];
        return out;
    }
    if (o.type != mtype::MAP) throw DecodeError{"invalid type, expected " + std::string(what)};
    for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
        const auto& kv = o.via.map.ptr[k];
        std::size_t idx = N;
        if (kv.key.type == mtype::STR || kv.key.type == mtype::BIN) {
            std::string_view key = kv.key.type == mtype::STR
                                       ? std::string_view(kv.key.via.str.ptr, kv.key.via.str.size)
                                       : std::string_view(kv.key.via.bin.ptr, kv.key.via.bin.size);
            for (std::size_t i = 0; i < N; ++i)
                if (names[i] == key) idx = i;
        } else if (kv.key.type == mtype::POSITIVE_INTEGER) {
            // An integer key selects a field by position, e.g. key 2 in a TaskResult is timestamp;
            // keys of N or more are skipped.
            if (kv.key.via.u64 < N) idx = static_cast<std::size_t>(kv.key.via.u64);
        }
        if (idx == N) continue;
        // A field given twice, even once by name and once by position such as "date" and 0, is an
        // error rather than last-wins.
        if (out[idx]) throw DecodeError{"duplicate field `" + std::string(names[idx]) + "`"};
        out[idx] = &kv.val;
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!out[i]) throw DecodeError{"missing field `" + std::string(names[i]) + "`"};
    return out;
}

std::int64_t as_i64(const object& o, std::string_view field) {
    if (o.type == mtype::POSITIVE_INTEGER) {
        // Values above INT64_MAX arrive as unsigned and are refused instead of wrapping negative.
        if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DecodeError{"invalid value for `" + std::string(field) + "`: integer out of range for i64"};
        return static_cast<std::int64_t>(o.via.u64);
    }
    if (o.type == mtype::NEGATIVE_INTEGER) return o.via.i64;
    throw DecodeError{"invalid type for `" + std::string(field) + "`, expected i64"};
}

std::string as_text(const object& o, std::string_view field) {
    if (o.type != mtype::STR) throw DecodeError{"invalid type for `" + std::string(field) + "`, expected a string"};
    std::string s(o.via.str.ptr, o.via.str.size);
    // Text fields must be valid UTF-8; invalid bytes fail the whole decode rather than being
    // replaced.
    if (!is_valid_utf8(s)) throw DecodeError{"invalid utf-8 in `" + std::string(field) + "`"};
    return s;
}

std::vector<float> as_facs(const object& o) {
    if (o.type != mtype::ARRAY) throw DecodeError{"invalid type for `facs`, expected a sequence"};
    std::vector<float> out;
    out.reserve(o.via.array.size);
    for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
        const object& e = o.via.array.ptr[i];
        switch (e.type) {
            case mtype::FLOAT32:
            // msgpack-c keeps both float widths in f64; values are narrowed to float, as are
            // integers, so large integers and doubles may lose precision.
            case mtype::FLOAT64: out.push_back(static_cast<float>(e.via.f64)); break;
            case mtype::POSITIVE_INTEGER: out.push_back(static_cast<float>(e.via.u64)); break;
            case mtype::NEGATIVE_INTEGER: out.push_back(static_cast<float>(e.via.i64)); break;
            default: throw DecodeError{"invalid type in `facs`, expected f32"};
        }
    }
    return out;
}

// Unpacks one value; container sizes are bounded by the body length so a forged header cannot make
// the decoder allocate more than the body could describe.
template <class F>
auto decode_with(const std::uint8_t* data, std::size_t len, F&& f) -> Result<decltype(f(std::declval<object>()))> {
    if (len == 0) return value_error("empty message body");
    try {
        std::size_t lim = len;
        // Array, map, str, bin and ext sizes are each limited to the body length, and nesting
        // depth to 64.
        msgpack::unpack_limit limit(lim, lim, lim, lim, lim, 64);
        msgpack::object_handle oh =
            msgpack::unpack(reinterpret_cast<const char*>(data), len, nullptr, nullptr, limit);
        // f runs while the handle still owns the unpacked objects, and its result is built from
        // copies, so nothing points into the handle after return.
        return f(oh.get());
    } catch (const DecodeError& e) {
        return value_error(e.message);
    } catch (const std::bad_alloc&) {
        // An allocation failure while unpacking or building the result is reported as too large
        // instead of propagating.
        return value_error("message too large to decode");
    } catch (const std::exception& e) {
        return value_error(std::string("invalid MessagePack: ") + e.what());
    }
}

// The optional "error" text of a reply record sent as a map; anything else is no error.
std::optional<std::string> error_text(const object& o) {
    // An array-form record has no slot for an error, so it yields none; a non-string or invalid
    // UTF-8 error value is likewise ignored.
    if (o.type != mtype::MAP) return std::nullopt;
    for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
        const auto& kv = o.via.map.ptr[k];
        if (kv.key.type == mtype::STR && std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == "error" &&
            kv.val.type == mtype::STR) {
            std::string s(kv.val.via.str.ptr, kv.val.via.str.size);
            if (is_valid_utf8(s)) return s;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_queue_task(const std::string& python_code, std::int64_t date,
                                                    const std::string& code, std::uint64_t expected_len) {
    try {
        msgpack::sbuffer buf(python_code.size() + code.size() + 96);
        msgpack::packer<msgpack::sbuffer> pk(buf);
        // Three top-level keys; the nested task map has two, and expected_result_length follows it
        // at the top level.
        pk.pack_map(3);
        pack_str(pk, "python_code");
        pack_str(pk, python_code);
        pack_str(pk, "task");
        pk.pack_map(2);
        pack_str(pk, "date");
        pk.pack(date);
        pack_str(pk, "code");
        pack_str(pk, code);
        pack_str(pk, "expected_result_length");
        pk.pack(expected_len);
        return to_bytes(buf);
    } catch (const std::exception& e) {
        return value_error(e.what());
    }
}

// Unwraps the result record, then reads its four fields in order; any missing, duplicate or
// mistyped field fails the whole row.
Result<DecodedRow> decode_queue_result(const std::uint8_t* data, std::size_t len) {
    return decode_with(data, len, [](const object& root) {
        auto outer = record_fields<1>(root, {"result"}, "struct SingleResult");
        auto f = record_fields<4>(*outer[0], {"date", "code", "timestamp", "facs"}, "struct TaskResult");
        DecodedRow row;
        row.date = as_i64(*f[0], "date");
        row.code = as_text(*f[1], "code");
        row.timestamp = as_i64(*f[2], "timestamp");
        row.facs = as_facs(*f[3]);
        // The error text is looked up in the inner record beside the fields, which still must all
        // be present.
        row.error = error_text(*outer[0]);
        return row;
    });
}

Result<std::vector<std::uint8_t>> encode_date_only_task(const std::string& python_code, std::int64_t date,
                                                        std::uint64_t expected_len) {
    try {
        msgpack::sbuffer buf(python_code.size() + 96);
        msgpack::packer<msgpack::sbuffer> pk(buf);
        pk.pack_map(3);
        pack_str(pk, "python_code");
        pack_str(pk, python_code);
        pack_str(pk, "task");
        pk.pack_map(1);
        pack_str(pk, "date");
        pk.pack(date);
        pack_str(pk, "expected_result_length");
        pk.pack(expected_len);
        return to_bytes(buf);
    } catch (const std::exception& e) {
        return value_error(e.what());
    }
}

Result<DateOnlyReply> decode_date_only_result(const std::uint8_t* data, std::size_t len) {
    return decode_with(data, len, [](const object& root) {
        auto outer = record_fields<1>(root, {"result"}, "struct SingleDateOnlyResultWrapper");
        auto f = record_fields<3>(*outer[0], {"date", "timestamp", "records"}, "struct DateOnlyWorkerResult");
        DateOnlyReply reply;
        reply.date = as_i64(*f[0], "date");
        reply.timestamp = as_i64(*f[1], "timestamp");
        const object& recs = *f[2];
        // records must be an array; each entry is a CodeFacs record in map or array form.
        if (recs.type != mtype::ARRAY) throw DecodeError{"invalid type for `records`, expected a sequence"};
        reply.records.reserve(recs.via.array.size);
        for (std::uint32_t i = 0; i < recs.via.array.size; ++i) {
            auto r = record_fields<2>(recs.via.array.ptr[i], {"code", "facs"}, "struct CodeFacs");
            reply.records.push_back({as_text(*r[0], "code"), as_facs(*r[1])});
        }
        reply.error = error_text(*outer[0]);
        return reply;
    });
}

// No expected_result_length is sent, so the top-level map has two keys.
Result<std::vector<std::uint8_t>> encode_simple_task(const std::string& python_code, const std::string& date,
                                                     const std::string& code) {
    try {
        msgpack::sbuffer buf(python_code.size() + date.size() + code.size() + 64);
        msgpack::packer<msgpack::sbuffer> pk(buf);
        pk.pack_map(2);
        pack_str(pk, "python_code");
        pack_str(pk, python_code);
        pack_str(pk, "task");
        pk.pack_map(2);
        pack_str(pk, "date");
        pack_str(pk, date);
        pack_str(pk, "code");
        pack_str(pk, code);
        return to_bytes(buf);
    } catch (const std::exception& e) {
        return value_error(e.what());
    }
}

}  // namespace qv::runner
