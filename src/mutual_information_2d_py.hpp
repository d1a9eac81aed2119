// The shared wrapper of the row-wise estimators: a and b as strided 2-D views, k optional (3).
#pragma once

#include "binding/binding.hpp"

namespace qv::mutual_information_2d {

template <class F>
qv::py::Object rows_mi(qv::py::Args& args, F f)
{
    auto a = args.array<double>(0, 2);
    auto b = args.array<double>(1, 2);
    const auto k = args.get_or<uint64_t>(2, 3);
    return qv::py::array(qv::py::check(f(a.view2(), b.view2(), k)));
}

}  // namespace qv::mutual_information_2d
