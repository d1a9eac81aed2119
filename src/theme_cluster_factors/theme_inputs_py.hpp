// Argument readers shared by the theme functions' wrappers: sequences of 2-D float64 arrays and the
// minute data cube, each copied once into owned row-major storage.
#pragma once

#include "binding/numpy_api.hpp"

#include "binding/binding.hpp"
#include "theme_cluster_factors/matrix.hpp"
#include "theme_cluster_factors_batch/factor_names.hpp"
#include "theme_feature_expansion/minute_cube.hpp"

namespace qv::theme::pyin {

namespace py = qv::py;

inline Matrix copy_matrix(const py::detail::ArrayInfo& a) {
    const auto* base = static_cast<const double*>(a.data);
    Matrix m(static_cast<size_t>(a.shape[0]), static_cast<size_t>(a.shape[1]));
    for (size_t i = 0; i < m.rows; ++i)
        for (size_t j = 0; j < m.cols; ++j)
            m.v[i * m.cols + j] = base[static_cast<std::ptrdiff_t>(i) * a.strides[0] + static_cast<std::ptrdiff_t>(j) * a.strides[1]];
    return m;
}

// A sequence (a 3-D array is the sequence of its 2-D slices) of 2-D float64 arrays, strided or not.
inline std::vector<Matrix> matrix_list(PyObject* seq) {
    std::vector<Matrix> out;
    py::for_each_item(
        seq,
        [](PyObject* item, void* ctx) {
            py::detail::ArrayInfo info;
            py::Object ref = py::detail::take_array(item, 'f', 8, "float64", 2, py::Contig::Any, info);
            static_cast<std::vector<Matrix>*>(ctx)->push_back(copy_matrix(info));
        },
        &out);
    return out;
}

inline std::vector<Matrix> matrix_list(const py::Args& args, size_t i) {
    return args.with_prefix(i, [&] { return matrix_list(args.obj(i)); });
}

// The five parameter lists of the batch functions, from parameter `first` on.
inline ParamGrid param_grid(const py::Args& args, size_t first) {
    ParamGrid g;
    g.k_values = args.get<std::vector<uint64_t>>(first);
    g.align_methods = args.get<std::vector<std::string>>(first + 1);
    g.distance_metrics = args.get<std::vector<std::string>>(first + 2);
    g.distance_thresholds = args.get<std::vector<double>>(first + 3);
    g.lookback_values = args.get<std::vector<uint64_t>>(first + 4);
    return g;
}

// Items of a sequence argument that must each be a tuple of exactly `len` elements: a non-tuple is a
// TypeError, a tuple of another length a ValueError naming both lengths.
inline std::vector<py::Object> fixed_tuples(PyObject* seq, Py_ssize_t len) {
    struct Ctx {
        Py_ssize_t len;
        std::vector<py::Object> items;
    } ctx{len, {}};
    py::for_each_item(
        seq,
        [](PyObject* item, void* p) {
            auto& c = *static_cast<Ctx*>(p);
            if (!PyTuple_Check(item)) {
                PyErr_Format(PyExc_TypeError, "expected a tuple, got %.200s", Py_TYPE(item)->tp_name);
                throw py::PyErrorSet{};
            }
            if (PyTuple_GET_SIZE(item) != c.len) {
                PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", c.len,
                             PyTuple_GET_SIZE(item));
                throw py::PyErrorSet{};
            }
            c.items.push_back(py::Object::borrow(item));
        },
        &ctx);
    return std::move(ctx.items);
}

// The minute cube argument: any float64 array converts (a TypeError otherwise); anything but four
// dimensions is a ValueError.
inline py::Array<double> minute_cube_arg(const py::Args& args, size_t i) {
    PyObject* o = args.obj(i);
    const int nd = (o != nullptr && py::numpy_ready(false) && PyArray_Check(o))
                       ? PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o))
                       : 4;
    if (nd != 4) {
        // The dtype is checked before the dimensions, as for every array argument.
        auto* arr = reinterpret_cast<PyArrayObject*>(o);
        if (nd <= 8 || PyArray_DESCR(arr)->kind != 'f' || PyArray_ITEMSIZE(arr) != 8)
            (void)args.array<double>(i, nd <= 8 ? nd : 4);
        py::raise_value_error(kMsgCubeNot4d);
    }
    return args.array<double>(i, 4);
}

// The cube copied in logical index order, whatever the strides.
inline MinuteCube copy_cube(const py::Array<double>& a) {
    MinuteCube c;
    c.n_days = a.shape(0);
    c.n_minutes = a.shape(1);
    c.n_stocks = a.shape(2);
    c.n_fields = a.shape(3);
    c.v.resize(a.size());
    size_t q = 0;
    for (size_t d = 0; d < c.n_days; ++d)
        for (size_t m = 0; m < c.n_minutes; ++m)
            for (size_t s = 0; s < c.n_stocks; ++s) {
                const double* p = a.data() + static_cast<std::ptrdiff_t>(d) * a.stride(0) +
                                  static_cast<std::ptrdiff_t>(m) * a.stride(1) +
                                  static_cast<std::ptrdiff_t>(s) * a.stride(2);
                for (size_t f = 0; f < c.n_fields; ++f) c.v[q++] = p[static_cast<std::ptrdiff_t>(f) * a.stride(3)];
            }
    return c;
}

}  // namespace qv::theme::pyin
