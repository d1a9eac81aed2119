/*
 * Registers the full-test queue function with Python and leaves all argument handling to the
 * shared binding.
 */
#include "tail_v4_pipeline/fulltest_py.hpp"

QV_FUNCTION(tail_v4_run_fulltest_queue, "", QV_TAIL_FULLTEST_PARAMS)
{
    return qv::tail_v4::bind_fulltest_queue(args);
}
