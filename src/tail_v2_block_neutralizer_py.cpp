/*
 * Python bindings for block neutralisation: five entry points, one per input type, output type and
 * rule set, share one template. The template reads the two 3-D arrays and the optional arguments,
 * runs the computation with the GIL released and returns a (T, N, F) array.
 */
#include "binding/binding.hpp"
#include "tail_v2_block_neutralizer.hpp"

namespace py = qv::py;
namespace t2 = qv::tail_v2;

namespace {

template <class In, class Out>
py::Object neutralize(py::Args& args, t2::NeutralizeRules rules)
{
    auto style = args.array<In>(0, 3);
    auto factor = args.array<In>(1, 3);
    // Omitted arguments default to ranking first and to a minimum of 12 valid values.
    const bool rank_before = args.given(2) ? args.get<bool>(2) : true;
    const uint64_t min_valid = args.given(3) ? args.get<uint64_t>(3) : 12;
    // Held in an optional so the result can be built inside the GIL-free scope and still be read
    // after that scope closes.
    std::optional<qv::Result<std::vector<Out>>> r;
    {
        py::ReleaseGil nogil;
        r.emplace(t2::neutralize_block<In, Out>(style.view3(), factor.view3(), rank_before, min_valid, rules));
    }
    auto out = py::check(std::move(*r));
    const auto T = static_cast<std::ptrdiff_t>(factor.shape(0)), N = static_cast<std::ptrdiff_t>(factor.shape(1)),
               F = static_cast<std::ptrdiff_t>(factor.shape(2));
    return py::array(std::move(out), {T, N, F});
}

}  // namespace

#define QV_NEUTRALIZE(NAME, IN, OUT, RULES)                                                                     \
    QV_FUNCTION(NAME, "", "style_cube", "factor_block", py::dflt("rank_before"), py::dflt("min_valid"))        \
    {                                                                                                          \
        return neutralize<IN, OUT>(args, t2::NeutralizeRules::RULES);                                          \
    }

// The suffix names the types: _f32 reads float32 and returns float64, _f32_out keeps float32
// throughout, and the tail_v4 names use the legacy rules.
QV_NEUTRALIZE(tail_v2_neutralize_block, double, double, V2)
QV_NEUTRALIZE(tail_v2_neutralize_block_f32, float, double, V2)
QV_NEUTRALIZE(tail_v2_neutralize_block_f32_out, float, float, V2)
QV_NEUTRALIZE(tail_v4_neutralize_block_f32_out_legacy, float, float, Legacy)
QV_NEUTRALIZE(tail_v4_neutralize_block_f64_out_legacy, double, double, Legacy)
