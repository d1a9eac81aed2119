// The framed MessagePack protocol between a runner's worker thread and its Python child: a frame is a
// 32-bit little-endian length and that many body bytes; a zero length asks the child to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::runner {

// The smallest cap on a reply frame; a run sizes its own cap from its expected result (reply_cap).
inline constexpr std::uint32_t kMaxReplyFrame = 64u * 1024u * 1024u;
// A length prefix with this value is a heartbeat of a child that is busy with a task, not a frame.
inline constexpr std::uint32_t kHeartbeatFrame = 0xFFFFFFFFu;

// The reply cap of a run whose replies hold up to `rows` rows of `factors` values each: four times the
// MessagePack size of such a reply, never below kMaxReplyFrame, never past what a frame length holds.
std::uint32_t reply_cap(std::uint64_t rows, std::uint64_t factors);

enum class FrameIo { Ok, LengthFailed, BodyFailed, TooLarge };

struct FrameResult {
    FrameIo status = FrameIo::Ok;
    std::string error;  // the system's text, or the announced size for TooLarge
};

FrameResult write_frame(int fd, const std::vector<std::uint8_t>& body);
Status write_stop_frame(int fd);
// Reads one frame into `body`; a length above `max_len` is refused without reading the body. Heartbeat
// prefixes before the frame are skipped, each reported through `on_heartbeat` when given.
FrameResult read_frame(int fd, std::vector<std::uint8_t>& body, std::uint32_t max_len = kMaxReplyFrame,
                       const std::function<void()>& on_heartbeat = {});

// Reads a child's reply stream through a buffer of its own, so that replies of short tasks that arrive
// back to back cost one system call between them rather than two each.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buf_(kBufferSize) {}
    // As read_frame.
    FrameResult next(std::vector<std::uint8_t>& body, std::uint32_t max_len, const std::function<void()>& on_heartbeat);
    // Reads one length prefix and says whether it was a heartbeat (a child announces with one that its
    // script runs and reads requests).
    FrameResult heartbeat();

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    // Copies `len` bytes of the stream to `out`, reading as needed.
    FrameResult take(std::uint8_t* out, std::size_t len, FrameIo failure);

    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// One decoded reply row: the fields of a TaskResult.
struct DecodedRow {
    std::int64_t date = 0;
    std::string code;
    std::int64_t timestamp = 0;
    std::vector<float> facs;
    std::optional<std::string> error;  // the child's text when the task failed
};

// Queue runner request {python_code, task: {date, code}, expected_result_length}.
Result<std::vector<std::uint8_t>> encode_queue_task(const std::string& python_code, std::int64_t date,
                                                    const std::string& code, std::uint64_t expected_len);
// Queue runner reply {result: {date, code, timestamp, facs}}; maps or arrays of the fields.
Result<DecodedRow> decode_queue_result(const std::uint8_t* data, std::size_t len);

// Date-only request {python_code, task: {date}, expected_result_length}.
Result<std::vector<std::uint8_t>> encode_date_only_task(const std::string& python_code, std::int64_t date,
                                                        std::uint64_t expected_len);

struct DateOnlyReply {
    std::int64_t date = 0;
    std::int64_t timestamp = 0;
    struct Record {
        std::string code;
        std::vector<float> facs;
    };
    std::vector<Record> records;
    std::optional<std::string> error;  // the child's text when the date failed
};
// Date-only reply {result: {date, timestamp, records: [{code, facs}, ...]}}.
Result<DateOnlyReply> decode_date_only_result(const std::uint8_t* data, std::size_t len);

// Simple runner request {python_code, task: {date, code}} with both task fields as text.
Result<std::vector<std::uint8_t>> encode_simple_task(const std::string& python_code, const std::string& date,
                                                     const std::string& code);

}  // namespace qv::runner
