/*
 * Unit tests for the process runner's support code: control-file parsing, duration and path
 * formatting, UTF-8 checks, and line and length-prefixed frame reading over pipes. They also cover
 * reply size caps, the collector's idle limit, queue-reply decoding, spawning and stopping child
 * processes, private script files, and the simple runner's timeout parsing and log quoting. The
 * pipe tests either write everything before reading or write from a second thread, so the readers
 * see data that arrives in several pieces. A length prefix of all ones is a heartbeat, never a
 * body length.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "runner_support/child_process.hpp"
#include "runner_support/control_file.hpp"
#include "runner_support/persistent_run.hpp"
#include "runner_support/protocol.hpp"
#include "runner_support/run_common.hpp"
#include "runner_support/script_file.hpp"
#include "runner_support/services.hpp"
#include "runner_support/text_format.hpp"
#include "simple_parallel.hpp"

using namespace qv::runner;
using namespace std::chrono_literals;

// Only an n_jobs key at the top level counts, and only as a plain unsigned integer; a one-element
// array is also accepted. A repeated key, trailing text, a value that overflows 64 bits or a
// fractional number gives nullopt.
TEST(ControlFile, AcceptsOnlyOneUnsignedCount) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {R"({"n_jobs": 12})", 12},
        {" \n{ \"n_jobs\" : 5 , \"other\": [1, 2] }\n ", 5},
        {"[6]", 6},
        {R"({"n_jobs": 0})", 0},  // parsed; the control thread ignores 0
        {R"({"n_jobs": -1})", std::nullopt},
        {R"({"n_jobs": 4.0})", std::nullopt},
        {R"({"n_jobs": "4"})", std::nullopt},
        {R"({"other": 4})", std::nullopt},
        {R"({"n_jobs": 4, "n_jobs": 5})", std::nullopt},
        {R"({"n_jobs": 4} x)", std::nullopt},
        {"[6, 7]", std::nullopt},
        {"", std::nullopt},
        {"7", std::nullopt},
        {R"({"n_jobs": 18446744073709551616})", std::nullopt},
        {R"({"inner": {"n_jobs": 3}, "n_jobs": 2})", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_control_text(c.text), c.want) << c.text;
    // A file that cannot be read gives nullopt, the same as bad text.
    EXPECT_EQ(read_control_file("/nonexistent/dir/x.control"), std::nullopt);
}

TEST(TextFormat, DurationsUseTheLargestUnitAboveOne) {
    EXPECT_EQ(format_duration(1250ms), "1.25s");
    EXPECT_EQ(format_duration(std::chrono::microseconds(830500)), "830.5ms");
    EXPECT_EQ(format_duration(12ms), "12ms");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(1500)), "1.5\xC2\xB5s");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(0)), "0ns");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(901500000000)), "901.5s");
    // 1,000,000,001 ns keeps all nine fraction digits instead of rounding to "1s".
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(1000000001)), "1.000000001s");
    // 3 × 3600 + 25 × 60 + 7 = 12307 seconds, split back into 3 h 25 m 7 s.
    auto h = split_hms(3 * 3600 + 25 * 60 + 7);
    EXPECT_EQ(h.h, 3u);
    EXPECT_EQ(h.m, 25u);
    EXPECT_EQ(h.s, 7u);
}

TEST(Services, DerivedPathsAndLimits) {
    EXPECT_EQ(debug_log_path("backup.bin"), "backup.bin.log");
    EXPECT_EQ(debug_log_path("/data/backup_2401.bin"), "/data/backup_2401.bin.log");
    EXPECT_EQ(control_file_path("b.bin"), "b.bin.control");
    EXPECT_EQ(progress_log_path("b.bin"), "b.bin.progress.jsonl");
    // These three points show a floor of 65536, 16 times the argument above that floor (10000 × 16
    // = 160000), and an all-ones argument returned unchanged instead of wrapping.
    EXPECT_EQ(fd_limit_target(8), 65536u);
    EXPECT_EQ(fd_limit_target(10000), 160000u);
    EXPECT_EQ(fd_limit_target(~0ull), ~0ull);
    auto env = child_environment(true);
    int omp = 0;
    // Counts entries that begin with OMP_NUM_THREADS=; exactly one means the variable is set once,
    // not duplicated.
    for (const auto& e : env) omp += e.rfind("OMP_NUM_THREADS=", 0) == 0;
    EXPECT_EQ(omp, 1);
}

TEST(Utf8, ValidationAndLossyRepair) {
    EXPECT_TRUE(is_valid_utf8("abc \xE4\xB8\xAD"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // cut short
    // The invalid byte is replaced while the valid bytes around it stay in place.
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
}

TEST(LineReader, SplitsLinesAcrossReadsAndKeepsTheLastPartialLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data = std::string(10000, 'x') + "\nDONE\r\nlast";
    std::thread w([&] {
        (void)write_all(fds[1], data.data(), data.size());
        close(fds[1]);
    });
    LineReader r(fds[0]);
    std::string line;
    int err = 0;
    // With the second argument true the newline is kept: 10000 x's plus '\n' is 10001 bytes. With
    // false the '\n' is dropped but the '\r' before it stays.
    ASSERT_EQ(r.next(line, true, &err), ReadOutcome::Ok);
    EXPECT_EQ(line.size(), 10001u);
    ASSERT_EQ(r.next(line, false, &err), ReadOutcome::Ok);
    EXPECT_EQ(line, "DONE\r");
    // The last line has no newline and is still returned once the writer closes the pipe; the call
    // after it reports Eof.
    ASSERT_EQ(r.next(line, true, &err), ReadOutcome::Ok);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(r.next(line, true, &err), ReadOutcome::Eof);
    w.join();
    close(fds[0]);
}

TEST(Framing, RefusesOversizeRepliesWithoutReadingThem) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::uint8_t head[4] = {0x01, 0x00, 0x00, 0x04};  // 64 MiB + 1
    ASSERT_TRUE(write_all(fds[1], head, 4));
    std::vector<std::uint8_t> body;
    auto r = read_frame(fds[0], body);
    EXPECT_EQ(r.status, FrameIo::TooLarge);
    // The error text carries the announced length, and the body is never read.
    EXPECT_EQ(r.error, "67108865");
    close(fds[1]);
    // Only the four length bytes were in the pipe and they were consumed, so once the write end is
    // closed the next length read hits end of stream.
    r = read_frame(fds[0], body);
    EXPECT_EQ(r.status, FrameIo::LengthFailed);
    close(fds[0]);
}

TEST(Framing, HeartbeatsBeforeAReplyAreCountedAndSkipped) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::uint8_t beat[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint8_t frame[7] = {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
    ASSERT_TRUE(write_all(fds[1], beat, 4));
    ASSERT_TRUE(write_all(fds[1], beat, 4));
    ASSERT_TRUE(write_all(fds[1], frame, 7));
    std::vector<std::uint8_t> body;
    int beats = 0;
    // The callback runs once for each heartbeat passed over before the real frame.
    auto r = read_frame(fds[0], body, kMaxReplyFrame, [&] { ++beats; });
    EXPECT_EQ(r.status, FrameIo::Ok);
    EXPECT_EQ(beats, 2);
    EXPECT_EQ(std::string(body.begin(), body.end()), "abc");
    close(fds[0]);
    close(fds[1]);
}

TEST(Framing, BufferedReaderCutsBackToBackFramesAndLargeBodies) {
    // Several replies and heartbeats in one read, a frame split across writes, and a body larger than
    // the reader's buffer read straight into place; then the end of the stream.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(widen_pipe(fds[1]), 4096u);
    const std::uint8_t ready[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint8_t two[17] = {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c',
                                  0x02, 0x00, 0x00, 0x00, 'd', 'e'};
    const std::uint8_t split[5] = {0x01, 0x00, 0x00, 0x00, 'f'};
    std::vector<std::uint8_t> big(200 * 1024);
    // Multiplying by 7 gives a byte pattern that shows any misplaced or repeated chunk when the
    // body is compared.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::thread writer([&] {
        ASSERT_TRUE(write_all(fds[1], ready, 4));
        ASSERT_TRUE(write_all(fds[1], two, sizeof two));
        ASSERT_TRUE(write_all(fds[1], split, 2));
        std::this_thread::sleep_for(10ms);  // the reader may already wait on the rest: either way it gets it
        ASSERT_TRUE(write_all(fds[1], split + 2, 3));
        ASSERT_EQ(write_frame(fds[1], big).status, FrameIo::Ok);
        close(fds[1]);
    });
    FrameReader reader(fds[0]);
    // heartbeat() consumes the readiness beat written first.
    EXPECT_EQ(reader.heartbeat().status, FrameIo::Ok);
    std::vector<std::uint8_t> body;
    int beats = 0;
    auto count = [&] { ++beats; };
    ASSERT_EQ(reader.next(body, kMaxReplyFrame, count).status, FrameIo::Ok);
    EXPECT_EQ(std::string(body.begin(), body.end()), "abc");
    // The beat at the front of `two` is counted by the first next() call, not by heartbeat().
    EXPECT_EQ(beats, 1);
    ASSERT_EQ(reader.next(body, kMaxReplyFrame, count).status, FrameIo::Ok);
    EXPECT_EQ(std::string(body.begin(), body.end()), "de");
    ASSERT_EQ(reader.next(body, kMaxReplyFrame, count).status, FrameIo::Ok);
    EXPECT_EQ(std::string(body.begin(), body.end()), "f");
    ASSERT_EQ(reader.next(body, kMaxReplyFrame, count).status, FrameIo::Ok);
    EXPECT_EQ(body, big);
    // After the writer closes, the next length read fails at end of stream.
    EXPECT_EQ(reader.next(body, kMaxReplyFrame, count).status, FrameIo::LengthFailed);
    writer.join();
    close(fds[0]);
}

TEST(Framing, ReadinessMustBeAHeartbeat) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::uint8_t frame[5] = {0x01, 0x00, 0x00, 0x00, 'x'};
    ASSERT_TRUE(write_all(fds[1], frame, 5));
    close(fds[1]);
    FrameReader reader(fds[0]);
    // heartbeat() rejects a real frame offered as the readiness signal.
    EXPECT_EQ(reader.heartbeat().status, FrameIo::LengthFailed);
    close(fds[0]);
}

TEST(Framing, ReplyCapFollowsTheRunsExpectedResult) {
    EXPECT_EQ(reply_cap(1, 3), kMaxReplyFrame);  // never below 64 MiB
    // 5,000 codes x 2,000 factors take about 90 MB of MessagePack: the date-only cap holds them
    EXPECT_GT(reply_cap(12000, 2000), 5000u * (2000u * 9u + 64u));
    EXPECT_EQ(reply_cap(1, 1ull << 40), 0xFFFFFFFEu);  // saturates below the heartbeat value
}

// The collector's batch loop over a hand-made run: its idle limit ends the run only while no child
// shows any sign of work.
namespace {
// Only the option fields collect_batches reads from the run.
struct FakeOptions {
    std::string backup_file;
    std::uint64_t expected_result_length = 1;
    std::uint64_t backup_batch_size = 100;
    std::uint64_t restart_interval = 200;
};
// A minimal run object: give_up sets the stop signal, and `activity` is the counter the children
// raise as they work.
struct FakeRun {
    FakeOptions opt;
    StopSignal stop;
    std::atomic<bool> restart{false};
    std::atomic<std::uint64_t> activity{0};
    void give_up(qv::Error) { stop.set(); }
};
}  // namespace

TEST(Collector, IdleLimitWaitsWhileChildrenWork) {
    for (bool busy : {true, false}) {
        FakeRun run;
        run.opt.backup_file = ::testing::TempDir() + "/qv_collector_" + std::to_string(busy) + ".bin";
        ::unlink(run.opt.backup_file.c_str());
        auto [tx, rx] = qv::make_channel<qv::backup_reader::TaskResult>();
        std::atomic<bool> done{false};
        // The worker sleeps 25 × 100 ms, bumping `activity` each time when busy, then sends one
        // row; `done` ends the sleeps early once the collector has returned.
        std::thread worker([&, tx = std::move(tx)]() mutable {
            // 2.5 s without a row (the limit is 1 s), heartbeats meanwhile when busy, then one row
            for (int i = 0; i < 25 && !done; ++i) {
                if (busy) run.activity.fetch_add(1);
                std::this_thread::sleep_for(100ms);
            }
            qv::backup_reader::TaskResult row;
            row.date = 20240102;
            row.code = "000001";
            row.facs = {1.0f};
            tx.send(std::move(row));
        });
        std::vector<qv::backup_reader::TaskResult> buffer;
        int idle_ends = 0;
        std::uint64_t taken = 0;
        // The row handler buffers each row and reports done after the first, the next lambda
        // counts idle-limit endings, and the write lambda runs the supplied write at once.
        collect_batches(
            run, rx, buffer, 1,
            [&](qv::backup_reader::TaskResult& r) {
                buffer.push_back(std::move(r));
                return ++taken >= 1;
            },
            [&] { ++idle_ends; }, [](std::uint64_t, const std::function<bool()>& write) { write(); },
            [](std::uint64_t) {});
        done = true;
        worker.join();
        // When busy, the rising activity counter keeps the 1 s idle limit from firing, so the row
        // arrives after 2.5 s. When idle, the limit ends the run once and no row is taken.
        EXPECT_EQ(taken, busy ? 1u : 0u) << "busy=" << busy;
        EXPECT_EQ(idle_ends, busy ? 0 : 1) << "busy=" << busy;
        ::unlink(run.opt.backup_file.c_str());
    }
}

TEST(Protocol, QueueReplyDecodingRules) {
    auto task = encode_queue_task("def f(d, c): return [1]", 20240102, "000001", 3);
    ASSERT_TRUE(task);
    // map {"result": [date, code, timestamp, facs]} with integer and float32 factor values
    const std::uint8_t as_array[] = {0x81, 0xA6, 'r', 'e', 's', 'u', 'l', 't', 0x94, 0xCE, 0x01, 0x34, 0xD6, 0xE6,
                                     0xA2, '0', '1', 0x05, 0x93, 0x01, 0xCA, 0x40, 0x20, 0x00, 0x00, 0xFF};
    auto row = decode_queue_result(as_array, sizeof as_array);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->date, 20240102);
    EXPECT_EQ(row->code, "01");
    EXPECT_EQ(row->timestamp, 5);
    EXPECT_EQ(row->facs, (std::vector<float>{1.0f, 2.5f, -1.0f}));
    // a nil factor, an empty body and a missing field are failures
    std::uint8_t with_nil[sizeof as_array];
    std::copy(std::begin(as_array), std::end(as_array), with_nil);
    // The last byte is overwritten so that the final factor becomes nil.
    with_nil[sizeof as_array - 1] = 0xC0;
    EXPECT_FALSE(decode_queue_result(with_nil, sizeof with_nil));
    EXPECT_FALSE(decode_queue_result(as_array, 0));
    const std::uint8_t short_array[] = {0x81, 0xA6, 'r', 'e', 's', 'u', 'l', 't', 0x93, 0x01, 0xA0, 0x02};
    EXPECT_FALSE(decode_queue_result(short_array, sizeof short_array));
    // a forged huge array header cannot make the decoder allocate for it
    const std::uint8_t forged[] = {0xDD, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(decode_queue_result(forged, sizeof forged));
}

TEST(ChildProcess, SignalsNeverReachAReapedChild) {
    auto env = child_environment(false);
    // wait() reaps the child, and after that send_signal reports Gone instead of signalling the
    // process id.
    auto child = ChildProcess::spawn("sh", {"-c", "exit 3"}, env);
    ASSERT_TRUE(child) << child.error().message;
    auto c = child.value();
    c->wait();
    EXPECT_TRUE(c->reaped());
    EXPECT_TRUE(WIFEXITED(c->raw_status()));
    EXPECT_EQ(WEXITSTATUS(c->raw_status()), 3);
    EXPECT_FALSE(c->exists());
    EXPECT_EQ(c->send_signal(SIGKILL), ChildProcess::SignalResult::Gone);
}

TEST(ChildProcess, TerminateStopsAChildThatIgnoresSigterm) {
    auto child = ChildProcess::spawn("sh", {"-c", "trap '' TERM; while :; do sleep 1; done"}, child_environment(false));
    ASSERT_TRUE(child);
    auto c = child.value();
    // The pause gives the shell time to install its trap before the signal is sent.
    std::this_thread::sleep_for(50ms);
    auto t0 = std::chrono::steady_clock::now();
    terminate_process(*c);
    EXPECT_TRUE(c->reaped());
    // The child ignores TERM, so it is stopped only after terminate_process has waited; at least
    // 1.9 s must pass.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST(ChildProcess, MissingProgramIsAnError) {
    auto child = ChildProcess::spawn("/nonexistent/python", {}, child_environment(false));
    ASSERT_FALSE(child);
    // The spawn error includes the system's text for a missing file.
    EXPECT_NE(child.error().message.find("No such file"), std::string::npos);
}

TEST(ScriptFile, PrivateUniqueAndRemoved) {
    std::string a, b;
    {
        // Two scripts with the same prefix must get different paths.
        auto s1 = ScriptFile::create("qv_test_script_", "print(1)\n");
        auto s2 = ScriptFile::create("qv_test_script_", "print(2)\n");
        ASSERT_TRUE(s1 && s2);
        a = s1->path();
        b = s2->path();
        EXPECT_NE(a, b);
        struct stat st;
        ASSERT_EQ(stat(a.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // "print(1)\n" is 9 bytes, and the file is readable and writable only by its owner.
        EXPECT_EQ(st.st_size, 9);
    }
    // Both files are removed when the ScriptFile objects leave scope.
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
}

TEST(SimpleRunner, AcknowledgementLimitFromTheEnvironmentText) {
    using qv::simple_parallel::ack_timeout_seconds;
    // A missing variable gives the default of 1800 seconds.
    EXPECT_EQ(ack_timeout_seconds(nullptr), 1800u);
    EXPECT_EQ(ack_timeout_seconds("+30"), 30u);
    EXPECT_EQ(ack_timeout_seconds("30"), 30u);
    // Zero, a sign alone, surrounding spaces, exponent form, an overflowing number and a non-ASCII
    // byte all fall back to 1800.
    for (const char* bad : {"0", "-5", "abc", "", "+", " 30", "30 ", "1e3", "99999999999999999999", "\xff"})
        EXPECT_EQ(ack_timeout_seconds(bad), 1800u) << bad;
    // The largest 64-bit value is accepted as it is.
    EXPECT_EQ(ack_timeout_seconds("18446744073709551615"), 18446744073709551615ull);
}

TEST(SimpleRunner, LogQuotingEscapesControlCharacters) {
    // The text is wrapped in double quotes, with the quote, backslash and newline each escaped by
    // a backslash.
    EXPECT_EQ(qv::simple_parallel::quoted("DON\"E\\\n"), "\"DON\\\"E\\\\\\n\"");
    EXPECT_EQ(qv::simple_parallel::quoted("a\x1b\t"), "\"a\\u{1b}\\t\"");
}
