// Python-side helpers shared by the join wrappers: row-number lists and fast list building.
#pragma once

#include "binding/binding.hpp"
#include "pandas_ext/hash_join.hpp"

namespace qv::pandas_ext::pyjoin {

// Pauses the cyclic garbage collector while millions of fresh lists are built: every list would
// otherwise count towards a collection that finds nothing to free.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

inline PyObject* new_list(Py_ssize_t n) {
    PyObject* l = PyList_New(n);
    if (l == nullptr) qv::py::throw_error_set();
    return l;
}

// Row numbers as Python ints, None for a missing side.
inline qv::py::Object row_number_list(const std::vector<int64_t>& rows) {
    auto list = qv::py::Object::steal(new_list(Py_ssize_t(rows.size())));
    for (size_t i = 0; i < rows.size(); ++i) {
        PyObject* item;
        if (rows[i] == kNoRow) {
            item = Py_NewRef(Py_None);
        } else {
            item = PyLong_FromLongLong(rows[i]);
            if (item == nullptr) qv::py::throw_error_set();
        }
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    return list;
}

// ((first rows, second rows), merged rows)
inline qv::py::Object join_result(const JoinPairs& pairs, qv::py::Object rows) {
    auto first = row_number_list(pairs.first);
    auto second = row_number_list(pairs.second);
    return qv::py::tuple(qv::py::tuple(std::move(first), std::move(second)), std::move(rows));
}

}  // namespace qv::pandas_ext::pyjoin
