#include "agent_validation/series.hpp"

namespace qv::agent_validation {

void throw_out_of_range(const char* name, uint64_t index, size_t size) {
    throw ContractError(std::string("agent 校验因子输入不一致：读取 ") + name + "[" + std::to_string(index) +
                        "] 超出其长度 " + std::to_string(size));
}

double finite_mean(std::span<const double> v) {
    double s = 0.0;
    size_t c = 0;
    for (double x : v)
        if (std::isfinite(x)) {
            s += x;
            ++c;
        }
    return c == 0 ? 0.0 : s / static_cast<double>(c);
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
    if (v.size() < 2) return 0.0;
    double s = 0.0;
    size_t c = 0;
    for (double x : v)
        if (std::isfinite(x)) {
            s += x;
            ++c;
        }
    if (c < 2) return 0.0;
    const double m = s / static_cast<double>(c);
    double ss = 0.0;
    for (double x : v)
        if (std::isfinite(x)) ss += (x - m) * (x - m);
    return std::sqrt(ss / static_cast<double>(c));
}
}  // namespace factors_extra

}  // namespace qv::agent_validation
