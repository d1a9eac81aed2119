/*
 * Python bindings for the rank-and-roll transform. A shared helper copies the 2-D float32 input
 * into a row-major block and runs the transform without the GIL. Two entry points then return the
 * result either as a list of K separate (T, N) arrays or as one (T, N, K) array.
 */
#include "binding/binding.hpp"
#include "tail_v2_rank_roll_factor.hpp"

namespace py = qv::py;
namespace t2 = qv::tail_v2;

namespace {

struct Rolled {
    std::vector<float> stacked;
    size_t T = 0, N = 0, K = 0;
};

Rolled rank_roll(py::Args& args)
{
    auto a = args.array<float>(0, 2);
    auto windows = args.get<std::vector<uint64_t>>(1);
    Rolled r;
    r.T = a.shape(0);
    r.N = a.shape(1);
    // K is computed here the same way as in the transform; a zero window is refused there, and
    // that error surfaces through py::check.
    r.K = 1 + 4 * windows.size();
    // A block without stocks has nothing to rank: refused rather than returned empty.
    if (r.N == 0) py::check(qv::Status(qv::value_error("data 必须至少有一列（股票）")));
    // Copied element by element into a row-major block, so any strides are accepted.
    auto v = a.view2();
    std::vector<float> block(r.T * r.N);
    for (size_t t = 0; t < r.T; ++t)
        for (size_t n = 0; n < r.N; ++n) block[t * r.N + n] = v(t, n);
    std::optional<qv::Result<std::vector<float>>> out;
    {
        py::ReleaseGil nogil;
        out.emplace(t2::rank_roll_block_f32_with_parallel(block.data(), r.T, r.N, windows, true));
    }
    r.stacked = py::check(std::move(*out));
    return r;
}

}  // namespace

QV_FUNCTION(tail_v2_rank_roll_factor_f32, "", "data", "windows")
{
    Rolled r = rank_roll(args);
    std::vector<py::Object> layers;
    layers.reserve(r.K);
    for (size_t k = 0; k < r.K; ++k) {
        std::vector<float> layer(r.T * r.N);
        // Layer k is gathered from every K-th value, starting at offset k.
        for (size_t i = 0; i < r.T * r.N; ++i) layer[i] = r.stacked[i * r.K + k];
        layers.push_back(py::array(std::move(layer),
                                   {static_cast<std::ptrdiff_t>(r.T), static_cast<std::ptrdiff_t>(r.N)}));
    }
    return py::list_of(std::move(layers));
}

QV_FUNCTION(tail_v3_rank_roll_block_f32, "", "data", "windows")
{
    Rolled r = rank_roll(args);
    return py::array(std::move(r.stacked), {static_cast<std::ptrdiff_t>(r.T), static_cast<std::ptrdiff_t>(r.N),
                                            static_cast<std::ptrdiff_t>(r.K)});
}
