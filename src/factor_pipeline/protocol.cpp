/*
 * Encodes and decodes the messages between the multiprocess host and its workers, and reads
 * length-prefixed frames from a pipe. Encoder appends raw little-endian copies of each field to a
 * string, while Decoder walks a body with a read pointer and a remaining-byte count and fails on
 * any field that does not fit. Each encode writes the variant index as the tag and then the fields
 * in the order the matching decode reads them, so both sides must change together. FrameReader
 * keeps one buffer per pipe and hands out bytes across frame boundaries, refilling it with poll
 * and read under a deadline.
 */
#include "factor_pipeline/protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "runner_support/child_process.hpp"

namespace qv::factor_pipeline::protocol {

namespace {

class Encoder {
public:
    template <class T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        char b[sizeof(T)];
        // memcpy copies the bytes without the alignment and aliasing problems of a pointer cast.
        std::memcpy(b, &v, sizeof(T));  // the platform is little-endian (checked below)
        out.append(b, sizeof(T));
    }
    void str(const std::string& s) {
        // A string goes as a uint64 byte count followed by its raw bytes, with no terminator.
        put<uint64_t>(s.size());
        out.append(s);
    }
    std::string out;
};
static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

class Decoder {
public:
    explicit Decoder(const std::string& b) : p_(b.data()), left_(b.size()) {}
    template <class T>
    bool get(T& v) {
        if (left_ < sizeof(T)) return false;
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        left_ -= sizeof(T);
        return true;
    }
    bool str(std::string& s) {
        uint64_t n = 0;
        // A count larger than the remaining body is refused before any copy.
        if (!get(n) || n > left_) return false;
        s.assign(p_, n);
        p_ += n;
        left_ -= n;
        // The bytes are consumed before the UTF-8 check, so a failure here ends decoding of the
        // message.
        return runner::is_valid_utf8(s);
    }
    // The count is not trusted for memory: the values must actually be in the body.
    template <class T>
    bool seq(std::vector<T>& v) {
        uint64_t n = 0;
        // Dividing left_ instead of multiplying n keeps n * sizeof(T) from overflowing; with 20
        // bytes left and 8-byte values, at most 2 are accepted.
        if (!get(n) || n > left_ / sizeof(T)) return false;
        v.resize(n);
        if (n) std::memcpy(v.data(), p_, n * sizeof(T));
        p_ += n * sizeof(T);
        left_ -= n * sizeof(T);
        return true;
    }

private:
    const char* p_;
    size_t left_;
};

Error broken(const char* what) { return value_error(std::string("消息解码失败: ") + what); }

}  // namespace

std::string encode(const TaskMessage& m) {
    Encoder e;
    // The tag is the variant index: Init 0, Task 1, Shutdown 2, and Shutdown is the tag alone.
    e.put<uint32_t>(static_cast<uint32_t>(m.index()));
    if (const auto* i = std::get_if<Init>(&m)) {
        e.str(i->pipeline);
        const auto& p = i->params;
        e.put(p.tolerance_v1);
        e.put(p.tolerance_v2);
        e.put(p.q);
        // The PipelineParams fields go in declaration order, the order decode_task reads them
        // back.
        e.put(p.drop_min);
        e.put(p.forward_sec);
        e.put(p.pre_minutes);
        e.put(p.rolling_n);
        e.put(p.autocorr_lag);
        e.put<uint64_t>(i->trading_days.size());
        for (int64_t d : i->trading_days) e.put(d);
        e.put(i->expected_result_length);
    } else if (const auto* t = std::get_if<Task>(&m)) {
        e.put(t->date);
        e.str(t->code);
    }
    return std::move(e.out);
}

std::string encode(const ResultMessage& m) {
    Encoder e;
    // Tags: ResultRow 0, ErrorReply 1, Ready 2; Ready carries no fields.
    e.put<uint32_t>(static_cast<uint32_t>(m.index()));
    if (const auto* r = std::get_if<ResultRow>(&m)) {
        e.put(r->row.date);
        e.str(r->row.code);
        e.put(r->row.timestamp);
        e.put<uint64_t>(r->row.facs.size());
        // Floats are written one by one as 4 bytes each, and decode_result reads them back in one
        // block through Decoder::seq.
        for (float f : r->row.facs) e.put(f);
    } else if (const auto* er = std::get_if<ErrorReply>(&m)) {
        e.put(er->date);
        e.str(er->code);
        e.str(er->message);
    }
    return std::move(e.out);
}

Result<TaskMessage> decode_task(const std::string& body) {
    Decoder d(body);
    uint32_t tag = 0;
    if (!d.get(tag)) return broken("消息过短");
    switch (tag) {
    case 0: {
        Init i;
        auto& p = i.params;
        // Any missing or malformed field gives the same incomplete-Init error, without naming the
        // field.
        if (!d.str(i.pipeline) || !d.get(p.tolerance_v1) || !d.get(p.tolerance_v2) || !d.get(p.q) ||
            !d.get(p.drop_min) || !d.get(p.forward_sec) || !d.get(p.pre_minutes) || !d.get(p.rolling_n) ||
            !d.get(p.autocorr_lag) || !d.seq(i.trading_days) || !d.get(i.expected_result_length))
            return broken("Init 字段不完整");
        return TaskMessage(std::move(i));
    }
    case 1: {
        Task t;
        if (!d.get(t.date) || !d.str(t.code)) return broken("Task 字段不完整");
        return TaskMessage(std::move(t));
    }
    case 2:
        return TaskMessage(Shutdown{});
    default:
        return broken("未知消息类型");
    }
}

Result<ResultMessage> decode_result(const std::string& body) {
    Decoder d(body);
    uint32_t tag = 0;
    if (!d.get(tag)) return broken("消息过短");
    switch (tag) {
    case 0: {
        ResultRow r;
        if (!d.get(r.row.date) || !d.str(r.row.code) || !d.get(r.row.timestamp) || !d.seq(r.row.facs))
            return broken("Result 字段不完整");
        return ResultMessage(std::move(r));
    }
    case 1: {
        ErrorReply e;
        if (!d.get(e.date) || !d.str(e.code) || !d.str(e.message)) return broken("Error 字段不完整");
        return ResultMessage(std::move(e));
    }
    case 2:
        return ResultMessage(Ready{});
    default:
        return broken("未知消息类型");
    }
}

std::string frame(const std::string& body) {
    // The first 4 bytes hold the length, copied in host order, which the static_assert above fixes
    // as little-endian.
    std::string out(4, '\0');
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::memcpy(out.data(), &n, 4);
    out += body;
    return out;
}

ReadStatus FrameReader::fill(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        int timeout_ms = -1;
        if (deadline != steady_clock::time_point::max()) {
            auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) return ReadStatus::Timeout;
            // The wait is capped at 60 000 ms so it fits poll's int argument; the loop then
            // rechecks the deadline.
            timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd pfd{fd_, POLLIN, 0};
        int rc = ::poll(&pfd, 1, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            return ReadStatus::Error;
        }
        // On a poll timeout the loop restarts, and the deadline check at the top returns Timeout
        // once the time is up.
        if (rc == 0) continue;  // the deadline is checked at the top
        // A fill replaces the buffer contents, which is only done once every buffered byte has
        // been taken.
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            err_ = errno;
            return ReadStatus::Error;
        }
        // Eof can come in the middle of a frame as well as between frames.
        if (n == 0) return ReadStatus::Eof;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return ReadStatus::Ok;
    }
}

ReadStatus FrameReader::read_exact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        if (begin_ == end_) {
            auto st = fill(deadline);
            if (st != ReadStatus::Ok) return st;
        }
        // Copies what is buffered now and refills for the rest, so one frame may span several
        // reads and one read may hold several frames.
        const size_t take = std::min(n, end_ - begin_);
        std::memcpy(dst, buf_.data() + begin_, take);
        begin_ += take;
        dst += take;
        n -= take;
    }
    return ReadStatus::Ok;
}

ReadStatus FrameReader::read(std::string& body, uint64_t max_body, std::chrono::steady_clock::time_point deadline) {
    uint32_t len = 0;
    auto st = read_exact(reinterpret_cast<char*>(&len), 4, deadline);
    if (st != ReadStatus::Ok) return st;
    // The size is checked before the body is allocated, so a bogus header cannot force a large
    // allocation.
    if (len > max_body) return ReadStatus::TooLarge;
    body.assign(len, '\0');
    return read_exact(body.data(), len, deadline);
}

}  // namespace qv::factor_pipeline::protocol
