/*
 * Exposes both converters to Python. Each binding reads its path arguments as text, uses
 * kDefaultConvertBatch when batch_size is omitted, and returns the converter's row count through
 * py::check and py::from.
 */
#include "backup_store/converters.hpp"
#include "binding/binding.hpp"

namespace py = qv::py;

QV_FUNCTION(convert_backup_v2_to_v3_inplace,
            "将 v2 格式备份文件原地转换为 v3 格式（因子值转为 float32，代码超过 15 字节的记录被跳过）。\n\n"
            "参数:\n  backup_file: 备份文件路径\n  batch_size: 每批转换的记录数，默认 5000\n\n返回: 写入的记录数",
            "backup_file", py::opt("batch_size"))
{
    auto path = args.get<py::Path>(0).text;
    // An omitted batch_size means 5000 rows per batch.
    auto batch = args.get_or<uint64_t>(1, qv::backup_store::kDefaultConvertBatch);
    return py::from(py::check(qv::backup_store::convert_backup_v2_to_v3_inplace(path, batch)));
}

QV_FUNCTION(convert_backup_v3_to_v4,
            "将 v3 格式备份文件转换为 v4 分块压缩格式（新文件输出）。\n\n"
            "参数:\n  backup_file: v3 源文件路径\n  output_file: 要创建的 v4 文件路径（不能是源文件）\n"
            "  batch_size: 每个 chunk 的记录数，默认 5000\n\n返回: 写入的记录数",
            "backup_file", "output_file", py::opt("batch_size"))
{
    auto src = args.get<py::Path>(0).text;
    auto out = args.get<py::Path>(1).text;
    auto batch = args.get_or<uint64_t>(2, qv::backup_store::kDefaultConvertBatch);
    return py::from(py::check(qv::backup_store::convert_backup_v3_to_v4(src, out, batch)));
}
