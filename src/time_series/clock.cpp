/*
 * Converts a TimeoutError into a value error, appending the elapsed seconds in shortest decimal
 * form.
 */
#include "time_series/clock.hpp"

#include "error.hpp"

namespace qv::time_series {

Error to_error(const TimeoutError& err) {
    return value_error(err.message + "(" + qv::error::shortest_decimal(err.elapsed_seconds) + "s)");
}

}  // namespace qv::time_series
