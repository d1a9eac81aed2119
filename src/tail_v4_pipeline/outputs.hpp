// The candidate run's aggregation of results, its output files (summary JSON, IC matrices with
// their names and dates) and the three-line status display at the bottom of the terminal.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "tail_v4_pipeline/records.hpp"

namespace qv::tail_v4 {

struct AggregatedCandidates {
    std::vector<SummaryRowRecord> rolled_gap1, rolled_gap5, neu_gap1, neu_gap5;
    std::unordered_map<std::string, IcRecord> ic_rolled_gap1, ic_rolled_gap5, ic_neu_gap1, ic_neu_gap5;
};

void merge_task(AggregatedCandidates& agg, TailTaskResult&& r);

std::string summary_json(const std::vector<SummaryRowRecord>& rows);
Status write_summary_json(const std::string& path, const std::vector<SummaryRowRecord>& rows);
Status write_ic_outputs(const std::string& matrix_path, const std::string& names_path, const std::string& dates_path,
                        const std::unordered_map<std::string, IcRecord>& m);
Status write_aggregated_outputs(const std::string& cache_root, const AggregatedCandidates& agg);

void init_status_line();
void update_status_line(const std::string& l1, const std::string& l2, const std::string& l3);
void reset_status_line();

}  // namespace qv::tail_v4
