// The smoke-test function: it exercises binding, unsigned conversion and results end to end.
#include "binding/binding.hpp"

namespace py = qv::py;

QV_FUNCTION(sum_as_string, "Formats the sum of two numbers as string.", "a", "b")
{
    const uint64_t a = args.get<uint64_t>(0);
    const uint64_t b = args.get<uint64_t>(1);
    return py::from(std::to_string(a + b));  // wraps modulo 2^64 by design
}
