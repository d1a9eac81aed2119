/*
 * Exposes the fifth-generation candidate stage to Python through the fourth generation's argument
 * binding, and registers the fourth generation's fulltest queue under a tail_v5 name.
 */
#include "tail_v4_pipeline/driver_py.hpp"
#include "tail_v4_pipeline/fulltest_py.hpp"
#include "tail_v5_pipeline/candidates.hpp"

QV_FUNCTION(tail_v5_run_candidates,
            "Tail V5 候选阶段：同 tail_v4_run_candidates；factor_paths 中含 \"::\" 的条目指因子存储的一列"
            "（存储目录::列号），由加载线程读入后交给计算线程。",
            QV_TAIL_CANDIDATE_PARAMS)
{
    return qv::tail_v4::bind_candidate_run(args, [](const qv::tail_v4::CandidateRunArgs& a) {
        return qv::tail_v5::run_candidates(a);
    });
}

QV_FUNCTION(tail_v5_run_fulltest_queue, "", QV_TAIL_FULLTEST_PARAMS)
{
    return qv::tail_v4::bind_fulltest_queue(args);
}
