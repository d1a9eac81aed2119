#include "agent_validation/series.hpp"

namespace qv::agent_validation {

void throw_out_of_range(const char* name, uint64_t index, size_t size) {
    throw ContractError(std::string("agent 校验因子输入不一致：读取 ") + name + "[" + std::to_string(index) +
                        "] 超出其长度 " + std::to_string(size));
}

namespace {
// Number of elements at most x (binary search; on unordered input an in-range position all the same).
size_t upper(const Series<int64_t>& s, int64_t x) {
    size_t lo = 0, hi = s.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (s.data[mid] <= x) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}
}  // namespace

size_t search_position(const Series<int64_t>& s, int64_t x) {
    const size_t u = upper(s, x);
    if (u > 0 && s.data[u - 1] == x) return u - 1;
    // No element equals x: the insertion point is the number of elements below x.
    size_t lo = 0, hi = s.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (s.data[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

size_t end_position(const Series<int64_t>& s, int64_t x) { return upper(s, x); }

namespace factors_extra {
double safe_std(std::span<const double> v) {
    const FiniteSum f = finite_sum(v);
    if (f.count < 2) return 0.0;
    return std::sqrt(finite_squared_deviations(v, f.mean()) / static_cast<double>(f.count));
}
}  // namespace factors_extra

}  // namespace qv::agent_validation
