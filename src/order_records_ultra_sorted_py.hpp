// The order-record wrappers' shared body: arguments in signature order, contiguity, the pipeline, the result.
#pragma once

#include "binding/binding.hpp"
#include "order_records_ultra_sorted.hpp"

namespace qv::order_records_py {

qv::py::Object records(qv::py::Args& args, order_records::RecordVersion v, bool bucketed);

}  // namespace qv::order_records_py
