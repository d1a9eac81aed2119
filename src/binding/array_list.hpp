// Array arguments that a wrapper copies as one flat block, and sequences of such arrays.
#pragma once

#include <span>
#include <vector>

#include "binding/binding.hpp"

namespace qv::py {

inline constexpr const char* kMsgNotContiguous = "The given array is not contiguous";

// The array's elements as one block; TypeError when they are not one.
template <class T>
std::span<const T> contiguous_span(const Array<T>& a) {
    if (a.size() > 1 && a.stride(0) != 1) raise_type_error(kMsgNotContiguous);
    return {a.data(), a.size()};
}

// Parameter i as a sequence of 1-D arrays of T (each held for the call); TypeError naming the parameter.
template <class T>
std::vector<Array<T>> array_list(const Args& args, size_t i) {
    std::vector<Array<T>> out;
    args.with_prefix(i, [&] {
        for_each_item(
            args.obj(i),
            [](PyObject* item, void* ctx) {
                detail::ArrayInfo info;
                Object ref = detail::take_array(item, DTypeOf<T>::kind, static_cast<int>(sizeof(T)),
                                                DTypeOf<T>::name, 1, Contig::Any, info);
                static_cast<std::vector<Array<T>>*>(ctx)->emplace_back(std::move(ref), info);
            },
            &out);
        return 0;
    });
    return out;
}

}  // namespace qv::py
