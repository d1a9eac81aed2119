/*
 * Registers the Python entry point that reads the candidate-run arguments and passes them to
 * run_candidates.
 */
#include "tail_v4_pipeline/driver_py.hpp"

QV_FUNCTION(tail_v4_run_candidates,
            "Tail V4 候选阶段：对每个原始因子做秩滚动衍生、原始与中性化回测、预检和通过规则，"
            "结果逐个缓存到 cache_root/task_results，可断点续跑；最后写出汇总 JSON 和 IC 序列。",
            QV_TAIL_CANDIDATE_PARAMS)
{
    return qv::tail_v4::bind_candidate_run(args, [](const qv::tail_v4::CandidateRunArgs& a) {
        return qv::tail_v4::run_candidates(a);
    });
}
