// The byte protocol between the pipeline's multiprocess host and the worker executable: frames of
// a little-endian uint32 body length and a body holding one message (uint32 variant tag, then the
// fields back to back: integers and floats little-endian, strings and sequences prefixed by a uint64
// count).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "backup_reader.hpp"
#include "common/result.hpp"
#include "factor_pipeline/params.hpp"

namespace qv::factor_pipeline::protocol {

struct Init {
    std::string pipeline;
    PipelineParams params;
    std::vector<int64_t> trading_days;
    uint64_t expected_result_length = 0;
};
struct Task {
    int64_t date = 0;
    std::string code;
};
struct Shutdown {};
using TaskMessage = std::variant<Init, Task, Shutdown>;

struct ResultRow {
    backup_reader::TaskResult row;
};
struct ErrorReply {
    int64_t date = 0;
    std::string code;
    std::string message;
};
struct Ready {};
using ResultMessage = std::variant<ResultRow, ErrorReply, Ready>;

inline constexpr const char* kZeroLengthReply = "收到长度0的结果（异常）";

// Bodies (without the length prefix).
std::string encode(const TaskMessage& m);
std::string encode(const ResultMessage& m);
// One message from the start of a body; bytes after it are ignored. Value errors on a short body,
// an unknown tag or a string that is not UTF-8.
Result<TaskMessage> decode_task(const std::string& body);
Result<ResultMessage> decode_result(const std::string& body);

// The length prefix followed by the body (the length reduced to 32 bits).
std::string frame(const std::string& body);

enum class ReadStatus { Ok, Eof, Error, Timeout, TooLarge };

// Buffered frame reader on a pipe (1 MiB buffer). A deadline bounds the wait for the whole frame.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buf_(1 << 20) {}
    // A zero-length frame gives Ok with an empty body. Frames above `max_body` are TooLarge (their
    // bytes are not read, so the stream is unusable afterwards).
    ReadStatus read(std::string& body, uint64_t max_body,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    int last_errno() const { return err_; }

private:
    ReadStatus fill(std::chrono::steady_clock::time_point deadline);
    ReadStatus read_exact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;
    int err_ = 0;
};

}  // namespace qv::factor_pipeline::protocol
