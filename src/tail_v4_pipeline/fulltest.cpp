/*
 * Runs the full-test stage. It builds a raw and a neutralised task for each selected name and gap,
 * skips tasks that already have a done marker when resuming, and puts the rest on a shared queue.
 * Each worker thread writes a temporary Python script, spawns one child interpreter, and exchanges
 * length-prefixed MessagePack frames with it one task at a time, sending every reply or error text
 * over a channel. Only the driver thread writes done markers and progress and enforces the idle
 * time-out. On a failure or interrupt it sets the stop flag, kills recorded children and joins the
 * workers; FulltestShared holds the queue, flags and child table they share.
 */
#include "tail_v4_pipeline/fulltest.hpp"

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

#include "common/channel.hpp"
#include "common/replace_target.hpp"
#include "common/timestamp.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/protocol.hpp"
#include "runner_support/run_common.hpp"
#include "runner_support/script_file.hpp"
#include "runner_support/services.hpp"
#include "runner_support/text_format.hpp"
#include "runner_support/worker_scripts.hpp"

namespace qv::tail_v4 {

namespace fs = std::filesystem;

// Kept bytes are appended as they are, and every other character adds one "_". A UTF-8 lead byte
// stands for its character, and continuation bytes (10xxxxxx) add nothing. Example: stage raw, gap
// 5, name "a.é" gives raw_gap5_a__: "." gives one "_", and the two-byte "é" gives one more.
std::string fulltest_task_key(const std::string& stage, int32_t gap, const std::string& factor_name)
{
    std::string key = stage + "_gap" + std::to_string(gap) + "_";
    for (unsigned char c : factor_name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) key += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) key += '_';  // one "_" per character: its continuation bytes add none
    }
    return key;
}

// Names are deduplicated across both lists in first-seen order, gap5 list first. Each name then
// yields gap 5 before gap 1, where listed, with raw before neu. Example: gap5 {A,B} and gap1 {B,C}
// give A5raw, A5neu, B5raw, B5neu, B1raw, B1neu, C1raw, C1neu.
std::vector<FulltestTask> build_fulltest_tasks(const std::vector<std::string>& gap5,
                                               const std::vector<std::string>& gap1,
                                               std::vector<std::string>* unique_names)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto* list : {&gap5, &gap1})
        for (const auto& n : *list)
            if (seen.insert(n).second) names.push_back(n);
    // Membership is tested against sets, so a name listed twice in one list still yields a single
    // raw/neu pair for that gap.
    const std::set<std::string> in5(gap5.begin(), gap5.end()), in1(gap1.begin(), gap1.end());
    std::vector<FulltestTask> tasks;
    for (const auto& n : names)
        for (int32_t gap : {5, 1})
            if ((gap == 5 ? in5 : in1).count(n))
                for (const char* stage : {"raw", "neu"})
                    tasks.push_back({fulltest_task_key(stage, gap, n), n, stage, gap});
    if (unique_names) *unique_names = std::move(names);
    return tasks;
}

// ordered_json keeps insertion order, so the compact dump lists keys as written here. dump throws
// on strings that are not valid UTF-8, and the catch turns that into an error result.
Result<std::string> fulltest_worker_config(const FulltestArgs& a, const std::vector<std::string>& names)
{
    try {
        nlohmann::ordered_json j;
        j["ver"] = a.ver;
        j["temp_root"] = a.temp_root;
        j["source_dir"] = a.source_dir;
        j["factor_names"] = names;
        j["start_date"] = a.start_date;
        j["backtest_start_date"] = a.backtest_start_date;
        j["end_date"] = a.end_date;
        j["style_data_path"] = a.style_data_path;
        j["min_valid"] = a.min_valid;
        j["index_name"] = a.index_name;
        return j.dump();
    } catch (const std::exception& e) {
        return runtime_error(std::string("序列化 worker 配置失败: ") + e.what());
    }
}

// dump(2) indents by two spaces. The strings come from the worker's reply, so invalid UTF-8 in
// them makes dump throw, and the catch reports that as an error.
Result<std::string> fulltest_done_marker(const FulltestReply& r)
{
    try {
        nlohmann::json j;  // keys sorted: factor_name, gap, stage, task_key
        j["task_key"] = r.task_key;
        j["factor_name"] = r.factor_name;
        j["stage"] = r.stage;
        j["gap"] = r.gap;
        return j.dump(2);
    } catch (const std::exception& e) {
        return runtime_error(std::string("序列化 fulltest done 失败: ") + e.what());
    }
}

// Packs a four-entry map in a fixed key order, with gap written as a signed 32-bit integer. The
// bytes are copied out of the sbuffer into the returned vector, and the length framing is added by
// the caller's write_frame.
std::vector<uint8_t> encode_fulltest_request(const FulltestTask& t)
{
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(4);
    pk.pack(std::string_view("task_key"));
    pk.pack(std::string_view(t.task_key));
    pk.pack(std::string_view("factor_name"));
    pk.pack(std::string_view(t.factor_name));
    pk.pack(std::string_view("stage"));
    pk.pack(std::string_view(t.stage));
    pk.pack(std::string_view("gap"));
    pk.pack_int32(t.gap);
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    return std::vector<uint8_t>(p, p + buf.size());
}

namespace {

namespace mt = msgpack::type;

// Thrown by the field readers below and caught only in decode_fulltest_reply. A separate type
// keeps these messages apart from msgpack's own exceptions.
struct BadReply {
    std::string text;
};

std::string str_of(const msgpack::object& o, const char* field)
{
    if (o.type != mt::STR) throw BadReply{std::string("field ") + field + " is not a string"};
    return std::string(o.via.str.ptr, o.via.str.size);
}

// msgpack reports non-negative integers as POSITIVE_INTEGER and negative ones as NEGATIVE_INTEGER,
// and each is range-checked against int32 before narrowing. Example: 5 passes, 2147483648 is
// refused, -2147483648 passes, and -2147483649 is refused.
int32_t gap_of(const msgpack::object& o)
{
    int64_t v;
    if (o.type == mt::POSITIVE_INTEGER) {
        if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            throw BadReply{"field gap out of range"};
        v = static_cast<int64_t>(o.via.u64);
    } else if (o.type == mt::NEGATIVE_INTEGER) {
        v = o.via.i64;
        if (v < std::numeric_limits<int32_t>::min()) throw BadReply{"field gap out of range"};
    } else {
        throw BadReply{"field gap is not an integer"};
    }
    return static_cast<int32_t>(v);
}

bool bool_of(const msgpack::object& o)
{
    if (o.type != mt::BOOLEAN) throw BadReply{"field ok is not a boolean"};
    return o.via.boolean;
}

// A nil value means no error text. Any value other than nil or a string is refused.
std::optional<std::string> error_of(const msgpack::object& o)
{
    if (o.type == mt::NIL) return std::nullopt;
    return str_of(o, "error");
}

}  // namespace

// Accepts either a six-element array in the order ok, task_key, factor_name, stage, gap, error, or
// a map keyed by those names. Every failure, including allocation failure, comes back as an error
// result rather than an exception.
Result<FulltestReply> decode_fulltest_reply(const uint8_t* data, size_t len)
{
    if (len == 0) return runtime_error("empty reply body");
    try {
        // Container sizes bounded by the body length: a forged header allocates nothing big.
        msgpack::unpack_limit limit(len, len, len, len, len, 64);
        size_t off = 0;
        msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(data), len, off, nullptr, nullptr, limit);
        // off is the read position after one object. Bytes left over mean the body holds more than
        // a single reply.
        if (off != len) throw BadReply{"trailing bytes after the reply"};
        const msgpack::object& o = oh.get();
        FulltestReply r;
        if (o.type == mt::ARRAY) {
            if (o.via.array.size != 6) throw BadReply{"reply array must hold 6 values"};
            const auto* v = o.via.array.ptr;
            r.ok = bool_of(v[0]);
            r.task_key = str_of(v[1], "task_key");
            r.factor_name = str_of(v[2], "factor_name");
            r.stage = str_of(v[3], "stage");
            r.gap = gap_of(v[4]);
            r.error = error_of(v[5]);
            return r;
        }
        if (o.type != mt::MAP) throw BadReply{"reply is neither a map nor an array"};
        std::set<std::string> seen;
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
            const auto& kv = o.via.map.ptr[i];
            // Non-string keys and unknown names are skipped, so extra fields from the worker are
            // harmless. A known name seen twice is refused instead of letting the later value win.
            if (kv.key.type != mt::STR) continue;
            const std::string k(kv.key.via.str.ptr, kv.key.via.str.size);
            const bool known = k == "ok" || k == "task_key" || k == "factor_name" || k == "stage" || k == "gap" ||
                               k == "error";
            if (!known) continue;
            if (!seen.insert(k).second) throw BadReply{"duplicate field " + k};
            if (k == "ok") r.ok = bool_of(kv.val);
            else if (k == "task_key") r.task_key = str_of(kv.val, "task_key");
            else if (k == "factor_name") r.factor_name = str_of(kv.val, "factor_name");
            else if (k == "stage") r.stage = str_of(kv.val, "stage");
            else if (k == "gap") r.gap = gap_of(kv.val);
            else r.error = error_of(kv.val);
        }
        // error may be absent and then stays empty. The other five are required, so a missing ok
        // is refused rather than silently read as false.
        for (const char* k : {"ok", "task_key", "factor_name", "stage", "gap"})
            if (!seen.count(k)) throw BadReply{std::string("missing field ") + k};
        return r;
    } catch (const BadReply& e) {
        return runtime_error(e.text);
    } catch (const std::bad_alloc&) {
        return runtime_error("reply too large to decode");
    } catch (const std::exception& e) {
        return runtime_error(std::string("invalid MessagePack: ") + e.what());
    }
}

// Accepts an optional leading "+" followed by decimal digits only. Unset, empty, invalid UTF-8,
// any other character, overflow past UINT64_MAX, or 0 all fall back to 1800. Example: "+90" gives
// 90, and "9 0" gives 1800.
uint64_t fulltest_idle_timeout_secs()
{
    constexpr uint64_t kDefault = 1800;
    const char* v = std::getenv("TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS");
    if (!v || !runner::is_valid_utf8(v)) return kDefault;
    std::string_view s(v);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return kDefault;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefault;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // This is the overflow test for n*10+d > UINT64_MAX, rearranged so the test itself cannot
        // overflow.
        if (n > (UINT64_MAX - d) / 10) return kDefault;
        n = n * 10 + d;
    }
    return n == 0 ? kDefault : n;
}

std::string fulltest_project_root()
{
    // An empty variable counts as unset. If the working directory cannot be read, "." is used.
    if (const char* v = std::getenv("TAIL_V4_PROJECT_ROOT"); v && *v) return v;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

std::string fulltest_worker_script(const std::string& project_root)
{
    // A JSON string with ASCII escapes is also a valid Python string literal.
    const std::string literal = nlohmann::json(runner::lossy_utf8(project_root)).dump(-1, ' ', true);
    // The runners' prelude comes first: the script removes itself as soon as the interpreter has read it,
    // and the child dies with its host, so neither is left behind when the caller is killed.
    return "#!/usr/bin/env python3\n"
           "import os\n"
           "import sys\n"
           "\n" + std::string(runner::parent_binding()) +
           "project_root = os.environ.get(\"TAIL_V4_PROJECT_ROOT\", " + literal + ")\n"
           "if project_root not in sys.path:\n"
           "    sys.path.insert(0, project_root)\n"
           "\n"
           "from brisenda.tail_v4 import run_tail_v4_fulltest_worker\n"
           "\n"
           "if __name__ == \"__main__\":\n"
           "    run_tail_v4_fulltest_worker()\n";
}

namespace {

using ReplyMessage = std::variant<FulltestReply, std::string>;

// What the driver and its workers share for one call.
struct FulltestShared {
    // Guards queue. The driver fills the queue before any worker thread starts, and after that
    // workers only pop from it.
    std::mutex queue_mu;
    std::deque<FulltestTask> queue;
    // Set by the driver when it ends the run, by interrupt(), or by a worker after a failed
    // exchange or send. Workers check it before taking each task.
    std::atomic<bool> stop{false};
    // Children by worker number; the handle refuses to signal a child it has already reaped, so the
    // driver can never kill a process id that has been reused.
    std::mutex pid_mu;
    // Entries are added and removed only through PidGuard.
    std::map<uint64_t, std::shared_ptr<runner::ChildProcess>> children;
    // Set only by interrupt(). It lets the driver tell a Ctrl-C stop apart from a failure, so
    // errors caused by its own kills are not reported as the run's error.
    std::atomic<bool> interrupted{false};

    // SIGKILL to every recorded child. A worker records its child before it looks at the stop flag, so
    // a child started after this call is killed by its own worker.
    void kill_children()
    {
        // The shared pointers are copied under the lock and signalled outside it. This keeps a
        // finishing worker's PidGuard from blocking, and it keeps each child object alive even if
        // its entry is erased meanwhile.
        std::vector<std::shared_ptr<runner::ChildProcess>> kids;
        {
            std::lock_guard<std::mutex> lk(pid_mu);
            for (auto& [n, ch] : children) kids.push_back(ch);
        }
        for (auto& ch : kids) ch->send_signal(SIGKILL);
    }
    // Ctrl-C: no task is handed out any more and no child gets its grace period.
    void interrupt()
    {
        // interrupted is stored before stop. By the time a killed child makes its worker report an
        // error, the driver already sees the interrupt.
        interrupted.store(true);
        stop.store(true);
        kill_children();
    }
};

// Keeps the child in the shared table for the guard's lifetime so kill_children can reach it, and
// erases the entry on every exit path of the worker. Copying is deleted, so each entry is erased
// once.
class PidGuard {
public:
    PidGuard(FulltestShared& s, uint64_t n, std::shared_ptr<runner::ChildProcess> child) : s_(s), n_(n)
    {
        std::lock_guard<std::mutex> lk(s_.pid_mu);
        s_.children[n_] = std::move(child);
    }
    ~PidGuard()
    {
        std::lock_guard<std::mutex> lk(s_.pid_mu);
        s_.children.erase(n_);
    }
    PidGuard(const PidGuard&) = delete;
    PidGuard& operator=(const PidGuard&) = delete;

private:
    FulltestShared& s_;
    uint64_t n_;
};

// Starts from the runner's child environment and drops any inherited copy of the three variables
// set below, so each appears exactly once with the value chosen here. PYTHONPATH is replaced, not
// extended.
std::vector<std::string> worker_environment(const std::string& project_root, const std::string& config)
{
    std::vector<std::string> env;
    for (auto& e : runner::child_environment(true)) {
        const bool replaced = e.rfind("TAIL_V4_PROJECT_ROOT=", 0) == 0 || e.rfind("PYTHONPATH=", 0) == 0 ||
                              e.rfind("TAIL_V4_FULLTEST_WORKER_CONFIG=", 0) == 0;
        if (!replaced) env.push_back(std::move(e));
    }
    env.push_back("TAIL_V4_PROJECT_ROOT=" + project_root);
    env.push_back("PYTHONPATH=" + project_root);
    env.push_back("TAIL_V4_FULLTEST_WORKER_CONFIG=" + config);
    return env;
}

// One exchange: the request frame out, the reply frame back. The error is the worker's error text.
Result<FulltestReply> exchange(runner::ChildProcess& child, const FulltestTask& task)
{
    const auto body = encode_fulltest_request(task);
    const auto w = runner::write_frame(child.stdin_fd().get(), body);
    if (w.status != runner::FrameIo::Ok) return runtime_error("发送 fulltest 任务失败: " + w.error);
    uint8_t len[4];
    int err = 0;
    // End of stream before the buffer is full gets a fixed text. Any other failure uses the errno
    // that read_exact stored in err.
    auto fill_error = [&](runner::ReadOutcome o) {
        return o == runner::ReadOutcome::Eof ? std::string("failed to fill whole buffer") : runner::errno_text(err);
    };
    if (auto o = runner::read_exact(child.stdout_fd().get(), len, 4, &err); o != runner::ReadOutcome::Ok)
        return runtime_error("读取 fulltest worker 结果长度失败: " + fill_error(o));
    // The length prefix is little-endian. Example: bytes 0x10, 0x00, 0x00, 0x00 give 16.
    const uint32_t m = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
    // Checked before allocating, so a corrupt prefix cannot make the driver allocate up to 4 GiB.
    if (m > kMaxFulltestReply)
        return runtime_error("读取 fulltest worker 结果失败: 结果帧过大 (" + std::to_string(m) + " 字节，上限 " +
                             std::to_string(kMaxFulltestReply) + ")");
    // A zero length gives an empty body, which decode_fulltest_reply refuses.
    std::vector<uint8_t> reply(m, 0);
    if (auto o = runner::read_exact(child.stdout_fd().get(), reply.data(), m, &err); o != runner::ReadOutcome::Ok)
        return runtime_error("读取 fulltest worker 结果失败: " + fill_error(o));
    auto r = decode_fulltest_reply(reply.data(), reply.size());
    if (!r) return runtime_error("解析 fulltest worker 结果失败: " + runner::lossy_utf8(r.error().message));
    // The marker is named after the reply's key: it must be the task this worker was handed.
    if (r->task_key != task.task_key)
        return runtime_error("解析 fulltest worker 结果失败: 结果的 task_key " + runner::lossy_utf8(r->task_key) +
                             " 不是所发任务的 " + task.task_key);
    // A reply with ok false becomes an error, which makes the driver stop the whole run. If the
    // reply has no error text, a fixed fallback text is used.
    if (!r->ok)
        return runtime_error("fulltest 任务 " + r->task_key + " 失败: " +
                             (r->error ? runner::lossy_utf8(*r->error) : std::string("未知错误")));
    return r;
}

// Runs on its own thread. It creates the script and spawns one child, then pops tasks until the
// queue is empty or stop is set. Any failure is sent as text and also sets stop. On return the
// child is stopped and its stderr forwarder finished, and only then does PidGuard's destructor
// drop the table entry.
void run_worker_process(uint64_t n, FulltestShared& s, Sender<ReplyMessage> tx, const std::string& python_path,
                        const std::string& config, bool verbose)
{
    if (s.stop.load()) return;  // the run ended before this worker got going
    // A name no other run can guess or take; created exclusively and removed on every way out.
    auto script = runner::ScriptFile::create("tail_v4_fulltest_worker_" + std::to_string(n) + "_",
                                             fulltest_worker_script(fulltest_project_root()));
    if (!script) {
        tx.send("创建 fulltest worker 脚本失败: " + script.error().message);
        return;
    }
    // The host's process id lets the child notice a host that died before it started.
    auto spawned = runner::ChildProcess::spawn(python_path, {script->path(), std::to_string(::getpid())},
                                               worker_environment(fulltest_project_root(), config));
    if (!spawned) {
        tx.send("启动 fulltest worker 失败: " + spawned.error().message);
        return;
    }
    std::shared_ptr<runner::ChildProcess> child = std::move(*spawned);
    PidGuard guard(s, n, child);
    // Child stderr lines are printed only when verbose, prefixed with the worker number.
    runner::LineSink sink = [n, verbose](const std::string& line) {
        if (verbose) runner::print_err("[Tail V4 Fulltest][worker " + std::to_string(n) + "] " + line + "\n");
    };
    runner::StderrForwarder forwarder(child, sink, "");
    // Checked after the child is on record: a driver that stopped the run before could not kill it.
    while (!s.stop.load()) {
        FulltestTask task;
        {
            std::lock_guard<std::mutex> lk(s.queue_mu);
            if (s.queue.empty()) break;
            task = std::move(s.queue.front());
            s.queue.pop_front();
        }
        auto r = exchange(*child, task);
        if (!r) {
            tx.send(r.error().message);
            s.stop.store(true);
            break;
        }
        // A send fails once the driver has dropped its receiver. The worker then stops instead of
        // taking more tasks whose replies nobody would record.
        if (!tx.send(std::move(*r))) {
            s.stop.store(true);
            break;
        }
    }
    // After an interrupt the child is killed outright before stop_child reaps it.
    if (s.interrupted.load()) child->send_signal(SIGKILL);
    runner::stop_child(*child, true);
    // Finished after the child has been stopped, so its stderr stream has ended.
    forwarder.finish();
}

// Does not flush. Callers flush once per rendered line.
void print_stdout(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

Status flush_stdout(const char* what)
{
    if (std::fflush(stdout) != 0) return runtime_error(std::string(what) + runner::errno_text(errno));
    return ok();
}

// Only stage raw or neu with gap 5 or 1 is counted; anything else is ignored. Example: neu with
// gap 1 adds one to g1-neu.
void count_bucket(std::map<std::string, uint64_t>& b, const std::string& stage, int32_t gap)
{
    const bool raw = stage == "raw", neu = stage == "neu";
    if ((!raw && !neu) || (gap != 5 && gap != 1)) return;
    ++b[std::string(gap == 5 ? "g5-" : "g1-") + (raw ? "raw" : "neu")];
}

// Example: 3725 seconds gives 1h2m5s.
std::string hms(uint64_t s)
{
    return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m" + std::to_string(s % 60) + "s";
}

// The remaining time is a linear extrapolation from the fraction done, restored tasks included.
// Example: 30 of 120 done after 60 s gives fraction 0.25, an estimate of 240 s, and 180 s
// remaining, shown as 0h3m0s. With no tasks the fraction is 1. With none done the estimate equals
// the elapsed time, so the remaining time shows 0. The leading "\r" redraws the same line.
Status render_progress(uint64_t processed, uint64_t restored, uint64_t total,
                       std::chrono::steady_clock::time_point start, const std::map<std::string, uint64_t>& b)
{
    const uint64_t done = processed + restored;
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double est = fraction > 0 ? elapsed / fraction : elapsed;
    const uint64_t r = elapsed < est ? static_cast<uint64_t>(est - elapsed) : 0;
    auto count = [&](const char* k) {
        auto it = b.find(k);
        return std::to_string(it == b.end() ? 0 : it->second);
    };
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.1f", fraction * 100.0);
    print_stdout("\r[" + local_time_format("%Y-%m-%d %H:%M:%S") + "] Fulltest 进度 " + std::to_string(done) + "/" +
                 std::to_string(total) + " (" + pct + "%)，已恢复 " + std::to_string(restored) + " 个，g5-raw " +
                 count("g5-raw") + "，g5-neu " + count("g5-neu") + "，g1-raw " + count("g1-raw") + "，g1-neu " +
                 count("g1-neu") + "，已用" + hms(static_cast<uint64_t>(elapsed)) + "，预计剩余" + hms(r));
    return flush_stdout("刷新 fulltest 进度失败: ");
}

// Writes task_key.json.tmp and renames it over task_key.json, so a marker is either complete or
// absent. replace_target::check runs on the final path before anything is written.
Status write_marker(const fs::path& done_dir, const FulltestReply& r)
{
    QV_ASSIGN_OR_RETURN(std::string text, fulltest_done_marker(r));
    const fs::path path = done_dir / (r.task_key + ".json");
    const std::string tmp = (done_dir / (r.task_key + ".json.tmp")).string();
    QV_TRY_STATUS(qv::replace_target::check(path.string()));
    {
        FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return runtime_error("写入 fulltest done 失败: " + runner::errno_text(errno));
        const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // errno is saved right after the write, because fclose may overwrite it.
        const int werr = errno;
        // If either the write or the close fails, the temporary file is removed. The write's errno
        // is reported when the write failed, and otherwise the close's errno.
        if (std::fclose(f) != 0 || !wrote) {
            const int e = wrote ? errno : werr;
            ::unlink(tmp.c_str());
            return runtime_error("写入 fulltest done 失败: " + runner::errno_text(e));
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return runtime_error("原子替换 fulltest done 失败: " + runner::errno_text(errno));
    return ok();
}

}  // namespace

Result<FulltestCounts> run_fulltest_queue(const FulltestArgs& a, runner::StopSignal* interrupt)
{
    const auto start = std::chrono::steady_clock::now();
    const fs::path root = fs::path(a.cache_root) / "postprocess_fulltest";
    const fs::path done_dir = root / "done";
    std::error_code ec;
    // Without resume, the whole postprocess_fulltest directory is removed, markers included.
    // symlink_status also catches a dangling symlink at the root, and remove_all removes such a
    // link, not its target.
    if (!a.resume) {
        if (fs::symlink_status(root, ec).type() != fs::file_type::not_found) {
            fs::remove_all(root, ec);
            if (ec) return runtime_error("删除旧 fulltest 恢复目录失败: " + ec.message());
        }
    }
    fs::create_directories(done_dir, ec);
    if (ec) return runtime_error("创建 fulltest done 目录失败: " + ec.message());

    std::vector<std::string> names;
    const auto tasks = build_fulltest_tasks(a.gap5_selected, a.gap1_selected, &names);
    FulltestCounts c;
    auto shared = std::make_shared<FulltestShared>();
    for (const auto& t : tasks) {
        struct stat st;
        // A task counts as finished if anything exists at its marker path. lstat does not follow
        // links, and the marker's content is never read.
        if (a.resume && ::lstat((done_dir / (t.task_key + ".json")).c_str(), &st) == 0) {
            ++c.restored;
            count_bucket(c.buckets, t.stage, t.gap);
        } else {
            shared->queue.push_back(t);
        }
    }
    const uint64_t total = tasks.size(), pending = shared->queue.size();
    print_stdout("\r[" + local_time_format("%Y-%m-%d %H:%M:%S") + "] Fulltest 启动，待处理 " + std::to_string(pending) +
                 "/" + std::to_string(total) + " 个任务，已恢复 " + std::to_string(c.restored) + " 个");
    QV_TRY_STATUS(flush_stdout("刷新 fulltest 启动进度失败: "));
    // Nothing to run: the complete progress line is printed and the function returns without
    // building the config or starting a worker.
    if (pending == 0) {
        QV_TRY_STATUS(render_progress(0, c.restored, total, start, c.buckets));
        print_stdout("\n");
        std::fflush(stdout);
        return c;
    }
    QV_ASSIGN_OR_RETURN(std::string config, fulltest_worker_config(a, names));

    auto [tx, rx] = make_channel<ReplyMessage>();
    std::vector<runner::GuardedThread> workers;
    // Never more workers than pending tasks.
    const uint64_t W = std::min<uint64_t>(pending, a.fulltest_jobs);
    // Every way out of a run that has started workers stops them: the flag, SIGKILL to each recorded
    // child, and the join, so no thread or child of the call outlives it. Replies that arrived meanwhile
    // are finished tasks: they get their markers too, so a resumed run does not repeat them.
    auto stop_workers = [&] {
        shared->stop.store(true);
        shared->kill_children();
        for (auto& w : workers) w.join();
        ReplyMessage late;
        while (rx.try_recv(late) == RecvStatus::Ok)
            if (auto* reply = std::get_if<FulltestReply>(&late); reply && write_marker(done_dir, *reply)) {
                count_bucket(c.buckets, reply->stage, reply->gap);
                ++c.processed;
            }
        rx = {};
        print_stdout("\n");
        std::fflush(stdout);
    };
    // The callback only sets flags and kills children. The driver loop notices within one 100 ms
    // wait.
    if (interrupt) interrupt->on_set([shared] { shared->interrupt(); });
    // An interrupt gives back the counts so far; the caller raises.
    auto interrupted_end = [&] {
        stop_workers();
        c.interrupted = true;
        return c;
    };
    // No further workers are started once an interrupt has arrived.
    for (uint64_t n = 0; n < W && !shared->interrupted.load(); ++n) {
        // Each thread gets its own copy of the sender and a shared pointer to the state, so the
        // state outlives any thread still running.
        auto t = runner::start_guarded([n, shared, tx = tx, py = a.python_path, config, v = a.verbose]() {
            run_worker_process(n, *shared, tx, py, config, v);
        });
        if (!t) {
            // The driver's own sender is dropped before stopping, the same as on the normal path
            // below.
            tx = {};
            stop_workers();
            return t.error();
        }
        workers.push_back(std::move(*t));
    }
    // The driver drops its sender once every worker holds a copy. The channel then closes when all
    // workers have returned, so Closed before all replies means the workers quit early.
    tx = {};

    const uint64_t timeout = fulltest_idle_timeout_secs();
    auto idle_since = std::chrono::steady_clock::now();
    // Loops until each pending task has a written marker. A worker that finds the queue empty
    // simply returns.
    while (c.processed < pending) {
        // Short waits, so an interrupt is seen at once; the idle time-out still counts whole seconds.
        if (shared->interrupted.load()) return interrupted_end();
        ReplyMessage msg;
        const auto got = rx.recv_for(msg, std::chrono::milliseconds(100));
        if (got == RecvStatus::Timeout) {
            const auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - idle_since);
            // The idle clock resets only when a marker is written. Example: with the default 1800,
            // a run that receives no reply for 30 minutes is stopped and fails.
            if (static_cast<uint64_t>(idle.count()) >= timeout) {
                stop_workers();
                return runtime_error("fulltest 超过 " + std::to_string(timeout) + " 秒无进度，已强制终止 worker");
            }
            continue;
        }
        // A child killed by the interrupt makes its worker report a failure or leave: not the run's error.
        if (got == RecvStatus::Closed) {
            if (shared->interrupted.load()) return interrupted_end();
            stop_workers();
            return runtime_error("fulltest worker 通道提前关闭");
        }
        // A worker's error text fails the run unless it follows an interrupt.
        if (auto* text = std::get_if<std::string>(&msg)) {
            if (shared->interrupted.load()) return interrupted_end();
            std::string t = std::move(*text);
            stop_workers();
            return runtime_error(t);
        }
        const auto& reply = std::get<FulltestReply>(msg);
        Status st = write_marker(done_dir, reply);
        if (st) {
            idle_since = std::chrono::steady_clock::now();
            count_bucket(c.buckets, reply.stage, reply.gap);
            ++c.processed;
            st = render_progress(c.processed, c.restored, total, start, c.buckets);
        }
        // A failed marker write or progress flush also fails the run, after the workers are
        // stopped.
        if (!st) {
            stop_workers();
            return st.error();
        }
    }
    // All pending tasks are done and the queue is empty, so each worker returns after its current
    // loop check and this join does not wait on a task.
    for (auto& w : workers) w.join();
    print_stdout("\n");
    std::fflush(stdout);
    return c;
}

}  // namespace qv::tail_v4
