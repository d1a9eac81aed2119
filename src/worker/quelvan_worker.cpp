// quelvan_worker: computes factor-pipeline tasks for a host process over the framed protocol on its
// standard input and output. It answers Init with Ready, every Task with a Result (or an Error when
// the task's data cannot be read or computed), and exits on Shutdown, on a zero-length frame or at the
// end of its input.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "factor_pipeline/protocol.hpp"
#include "factor_pipeline/task_row.hpp"
#include "factor_pipeline/modes.hpp"
#include "runner_support/child_process.hpp"

namespace proto = qv::factor_pipeline::protocol;
namespace fp = qv::factor_pipeline;

namespace {

int g_out = -1;  // the protocol's channel; standard output itself is redirected to standard error

bool reply(const proto::ResultMessage& m) {
    const std::string f = proto::frame(proto::encode(m));
    return qv::runner::write_all(g_out, f.data(), f.size()).ok();
}

// Pins the process to the CPU at position QUELVAN_CORE_AFFINITY_IDX of the CPUs it may run on.
void apply_core_affinity() {
    const char* env = std::getenv("QUELVAN_CORE_AFFINITY_IDX");
    if (!env || !*env) return;
    char* end = nullptr;
    const unsigned long long idx = std::strtoull(env, &end, 10);
    if (!end || *end) return;
    const auto cpus = fp::allowed_cpus();
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[idx % cpus.size()], &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

long long now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main() {
    // Whatever a library prints must not corrupt the frames: the protocol keeps its own descriptor.
    g_out = ::dup(1);
    if (g_out < 0 || ::dup2(2, 1) < 0) return 2;
    apply_core_affinity();

    proto::FrameReader in(0);
    std::string body;
    // Tasks carry a date and a code; anything near this size is not a request of ours.
    constexpr uint64_t kMaxRequest = uint64_t{1} << 30;
    if (in.read(body, kMaxRequest) != proto::ReadStatus::Ok) return 1;
    auto first = proto::decode_task(body);
    if (!first.ok() || !std::holds_alternative<proto::Init>(*first)) {
        std::fprintf(stderr, "quelvan_worker: 第一条消息不是 Init\n");
        return 1;
    }
    const proto::Init init = std::get<proto::Init>(std::move(*first));
    if (!reply(proto::Ready{})) return 1;

    for (;;) {
        if (in.read(body, kMaxRequest) != proto::ReadStatus::Ok || body.empty()) return 0;
        auto msg = proto::decode_task(body);
        if (!msg.ok()) {
            std::fprintf(stderr, "quelvan_worker: %s\n", msg.error().message.c_str());
            return 1;
        }
        if (std::holds_alternative<proto::Shutdown>(*msg)) return 0;
        const auto* task = std::get_if<proto::Task>(&*msg);
        if (!task) continue;  // a second Init: the parameters stay those of the first
        proto::ResultMessage out;
        try {
            qv::backup_reader::TaskResult row;
            row.date = task->date;
            row.code = task->code;
            row.timestamp = now_millis();
            std::string why;
            row.facs = fp::compute_task_row(task->date, task->code, init.pipeline, init.params, init.trading_days,
                                            init.expected_result_length, &why);
            // A task that could not be computed is reported as such; the host stores its NaN row.
            if (why.empty()) out = proto::ResultRow{std::move(row)};
            else out = proto::ErrorReply{task->date, task->code, why};
        } catch (const std::exception& e) {
            out = proto::ErrorReply{task->date, task->code, e.what()};
        }
        if (!reply(out)) return 1;
    }
}
