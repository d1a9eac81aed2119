// The general timeout error: a computation that ran out of its time budget.
#pragma once

#include <string>

#include "common/result.hpp"

namespace qv::error {

struct TimeoutError {
    std::string message;     // what timed out, in the producer's words
    double elapsed_seconds;  // from the start of the computation to the moment the limit was seen
};

// RuntimeError text: "计算超时: " + message + " (耗时 " + seconds + "秒)".
Error to_error(TimeoutError err);

// Shortest decimal that reads back as the same double, never in exponent form: 2.0 -> "2", 1e-7 -> "0.0000001".
std::string shortest_decimal(double v);

}  // namespace qv::error
