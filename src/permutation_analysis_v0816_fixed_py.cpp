/*
 * Python entry for the permutation analysis: it reads a one-dimensional double array with an
 * optional window size and cluster count, raises any failed Result through py::check, and returns
 * the matrix shaped rows by kColumns together with its column names.
 */
#include "binding/binding.hpp"
#include "permutation_analysis_v0816_fixed.hpp"

namespace py = qv::py;
namespace pa = qv::permutation_analysis_v0816_fixed;

QV_FUNCTION(analyze_sequence_permutations_v0816_fixed, "", "sequence", py::opt("window_size"), py::opt("n_clusters"))
{
    auto seq = args.array<double>(0, 1);
    const auto w = args.get_opt<uint64_t>(1);
    const auto k = args.get_opt<uint64_t>(2);
    auto res = py::check(pa::analyze_sequence_permutations_v0816_fixed(seq.view1(), w, k));
    const auto rows = static_cast<std::ptrdiff_t>(res.rows);
    return py::tuple(py::array(std::move(res.matrix), {rows, static_cast<std::ptrdiff_t>(pa::kColumns)}),
                     py::from(res.names));
}
