// The companion library: the only code of the module's own reads and writes that sees Arrow.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "parquet_io/parquet_io.hpp"

namespace qv::parquet_io {

namespace {

// A stream of its own over the caller's descriptor (a duplicate, which the stream closes).
arrow::Result<std::shared_ptr<arrow::io::FileOutputStream>> output_stream(int fd)
{
    // The duplicate descriptor gives the stream its own descriptor to close, so closing the stream
    // leaves the caller's fd open.
    int dupfd = ::dup(fd);
    if (dupfd < 0) return arrow::Status::IOError("dup: ", std::strerror(errno));
    auto out = arrow::io::FileOutputStream::Open(dupfd);
    // When Open fails, the stream never took the duplicate, so it is closed here.
    if (!out.ok()) ::close(dupfd);
    return out;
}

// Appends one batch's values to the column storage chosen by the array's type. Int64 and int32 go
// to ints, double and float go to reals with nulls as NaN, and both string widths go to texts. Any
// other type appends nothing, so such a column stays empty.
void append_column(Column& c, const arrow::Array& a)
{
    const int64_t n = a.length();
    switch (a.type_id()) {
    case arrow::Type::INT64: {
        auto& x = static_cast<const arrow::Int64Array&>(a);
        for (int64_t i = 0; i < n; ++i) c.ints.push_back(x.Value(i));
        break;
    }
    case arrow::Type::INT32: {
        auto& x = static_cast<const arrow::Int32Array&>(a);
        for (int64_t i = 0; i < n; ++i) c.ints.push_back(x.Value(i));
        break;
    }
    case arrow::Type::DOUBLE: {
        auto& x = static_cast<const arrow::DoubleArray&>(a);
        for (int64_t i = 0; i < n; ++i) c.reals.push_back(x.IsNull(i) ? NAN : x.Value(i));
        break;
    }
    case arrow::Type::FLOAT: {
        auto& x = static_cast<const arrow::FloatArray&>(a);
        for (int64_t i = 0; i < n; ++i) c.reals.push_back(x.IsNull(i) ? NAN : static_cast<double>(x.Value(i)));
        break;
    }
    case arrow::Type::TIMESTAMP: {
        // Timestamps are added only to a Timestamp-kind column, so a seconds-unit column (kind
        // Other) gets no values.
        if (c.kind != Column::Kind::Timestamp) break;
        auto& x = static_cast<const arrow::TimestampArray&>(a);
        const auto unit = static_cast<const arrow::TimestampType&>(*a.type()).unit();
        // The scale brings every unit to nanoseconds. For example, 1,700,000,000,000 milliseconds
        // × 1,000,000 gives 1,700,000,000,000,000,000 ns, and nanosecond values keep a scale of 1.
        const uint64_t scale = unit == arrow::TimeUnit::MILLI ? 1000000ull
                               : unit == arrow::TimeUnit::MICRO ? 1000ull
                                                                : 1ull;
        for (int64_t i = 0; i < n; ++i)
            c.ints.push_back(static_cast<int64_t>(static_cast<uint64_t>(x.Value(i)) * scale));
        break;
    }
    case arrow::Type::STRING: {
        auto& x = static_cast<const arrow::StringArray&>(a);
        for (int64_t i = 0; i < n; ++i) c.texts.push_back(x.GetString(i));
        break;
    }
    case arrow::Type::LARGE_STRING: {
        auto& x = static_cast<const arrow::LargeStringArray&>(a);
        for (int64_t i = 0; i < n; ++i) c.texts.push_back(x.GetString(i));
        break;
    }
    default: break;
    }
}

// Maps a field's type to the kind recorded for its column; any type not listed becomes Other.
Column::Kind kind_of(const arrow::DataType& type)
{
    switch (type.id()) {
    case arrow::Type::INT64: return Column::Kind::Int64;
    case arrow::Type::INT32: return Column::Kind::Int32;
    case arrow::Type::DOUBLE: return Column::Kind::Double;
    case arrow::Type::FLOAT: return Column::Kind::Float;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: return Column::Kind::String;
    case arrow::Type::TIMESTAMP:
        // nanoseconds, microseconds or milliseconds; whole seconds are not a date column we read
        return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::SECOND
                   ? Column::Kind::Other
                   : Column::Kind::Timestamp;
    default: return Column::Kind::Other;
    }
}

// Reads the whole file batch by batch into per-column vectors. On any failure it returns the stage
// and message together with whatever rows were already appended.
ReadResult read(const std::string& path, int64_t batch_size)
{
    ReadResult r;
    auto fail = [&](Stage s, const arrow::Status& st) {
        r.failed = s;
        r.error = st.ToString();
        return r;
    };
    auto in = arrow::io::ReadableFile::Open(path);
    if (!in.ok()) return fail(Stage::Open, in.status());
    auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
    if (!reader.ok()) return fail(Stage::Reader, reader.status());
    const int64_t total = (*reader)->parquet_reader()->metadata()->num_rows();
    (*reader)->set_batch_size(std::max<int64_t>(1, std::min(batch_size, total)));
    auto rb = (*reader)->GetRecordBatchReader();
    if (!rb.ok()) return fail(Stage::BatchReader, rb.status());
    while (true) {
        std::shared_ptr<arrow::RecordBatch> b;
        auto st = (*rb)->ReadNext(&b);
        if (!st.ok()) return fail(Stage::ReadBatch, st);
        // A null batch with an OK status is the end of the stream.
        if (!b) break;
        // Names and kinds come from the first batch's schema only. A file with no batches
        // therefore yields no columns and zero rows.
        if (r.batches == 0) {
            for (const auto& f : b->schema()->fields()) {
                r.names.push_back(f->name());
                r.columns.push_back(Column{kind_of(*f->type()), {}, {}, {}});
            }
        }
        // The bound on both counts keeps a batch with extra columns from indexing past the columns
        // set up from the first batch.
        for (int c = 0; c < b->num_columns() && c < static_cast<int>(r.columns.size()); ++c)
            append_column(r.columns[c], *b->column(c));
        r.rows += b->num_rows();
        ++r.batches;
    }
    return r;
}

// Builds one record batch with a non-null int64 "date" column followed by one nullable float64
// column per name, then writes it as a parquet file to a duplicate of fd. Each columns[k] must
// hold at least dates.size() doubles.
WriteResult write_wide(int fd, const std::vector<int64_t>& dates, const std::vector<std::string>& names,
                       const std::vector<const double*>& columns, bool nan_as_null, const WriteOptions& opt)
{
    WriteResult w;
    auto fail = [&](Stage s, const arrow::Status& st) {
        w.failed = s;
        w.error = st.ToString();
        return w;
    };
    const int64_t R = static_cast<int64_t>(dates.size());
    std::vector<std::shared_ptr<arrow::Field>> fields{arrow::field("date", arrow::int64(), false)};
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    {
        arrow::Int64Builder b;
        std::shared_ptr<arrow::Array> a;
        auto st = b.AppendValues(dates);
        if (st.ok()) st = b.Finish(&a);
        if (!st.ok()) return fail(Stage::Build, st);
        arrays.push_back(std::move(a));
    }
    for (size_t k = 0; k < names.size(); ++k) {
        fields.push_back(arrow::field(names[k], arrow::float64(), true));
        arrow::DoubleBuilder b;
        // One Reserve covers the whole column, because UnsafeAppend and UnsafeAppendNull do not
        // grow the buffer. If Reserve fails, the loop appends nothing.
        auto st = b.Reserve(R);
        for (int64_t i = 0; i < R && st.ok(); ++i) {
            const double v = columns[k][i];
            // NaN becomes a null only with nan_as_null; otherwise it is stored as a NaN value.
            if (nan_as_null && std::isnan(v)) b.UnsafeAppendNull();
            else b.UnsafeAppend(v);
        }
        std::shared_ptr<arrow::Array> a;
        if (st.ok()) st = b.Finish(&a);
        if (!st.ok()) return fail(Stage::Build, st);
        arrays.push_back(std::move(a));
    }
    auto schema = arrow::schema(fields);
    auto batch = arrow::RecordBatch::Make(schema, R, arrays);
    // Validation catches arrays whose lengths or types disagree with the schema before anything
    // touches fd.
    if (auto v = batch->Validate(); !v.ok()) return fail(Stage::Build, v);
    auto out = output_stream(fd);
    if (!out.ok()) return fail(Stage::Writer, out.status());
    parquet::WriterProperties::Builder pb;
    if (opt.lz4) pb.compression(parquet::Compression::LZ4_HADOOP);
    if (opt.plain_encoding) pb.encoding(parquet::Encoding::PLAIN);
    // Zero or negative sizes leave the library's defaults in place.
    if (opt.write_batch_size > 0) pb.write_batch_size(opt.write_batch_size);
    if (opt.max_row_group_length > 0) pb.max_row_group_length(opt.max_row_group_length);
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *out, pb.build(),
                                                   parquet::default_arrow_writer_properties());
    if (!writer.ok()) return fail(Stage::Writer, writer.status());
    if (auto st = (*writer)->WriteRecordBatch(*batch); !st.ok()) return fail(Stage::Write, st);
    // The writer must close first so the parquet footer is written before the stream closes;
    // either failure is reported as the Close stage.
    auto st = (*writer)->Close();
    if (st.ok()) st = (*out)->Close();
    if (!st.ok()) return fail(Stage::Close, st);
    return w;
}

// Writes the same schema as write_wide, one row group and one column at a time. group_ends holds
// cumulative row ends: with 10 dates and {4, 10}, the groups have 4 and 6 rows. prepare(g) runs
// before group g, and fill(k, buf) must put that group's values for column k into buf. Values are
// written without a validity buffer, so NaN stays a value, never a null.
WriteResult write_wide_by_column(int fd, const std::vector<int64_t>& dates, const std::vector<std::string>& names,
                                 const std::vector<size_t>& group_ends, const std::function<bool(size_t)>& prepare,
                                 const std::function<void(size_t, double*)>& fill)
{
    WriteResult w;
    auto fail = [&](Stage s, const arrow::Status& st) {
        w.failed = s;
        w.error = st.ToString();
        return w;
    };
    std::vector<std::shared_ptr<arrow::Field>> fields{arrow::field("date", arrow::int64(), false)};
    for (const auto& n : names) fields.push_back(arrow::field(n, arrow::float64(), true));
    auto schema = arrow::schema(fields);
    size_t most = 0, begin = 0;
    for (size_t end : group_ends) {
        // Ends must not decrease and must not pass dates.size(). Rows after the last end are not
        // written.
        if (end < begin || end > dates.size()) return fail(Stage::Build, arrow::Status::Invalid("bad row groups"));
        most = std::max(most, end - begin);
        begin = end;
    }
    // One buffer, sized to the largest group (6 doubles in the example above), is reused for every
    // column of every group.
    auto values = arrow::AllocateBuffer(static_cast<int64_t>(most * sizeof(double)));
    if (!values.ok()) return fail(Stage::Build, values.status());
    std::shared_ptr<arrow::Buffer> column_buffer = std::move(*values);
    auto* column_values = reinterpret_cast<double*>(column_buffer->mutable_data());

    auto out = output_stream(fd);
    if (!out.ok()) return fail(Stage::Writer, out.status());
    // Default writer properties: this path takes no WriteOptions.
    parquet::WriterProperties::Builder pb;
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *out, pb.build(),
                                                   parquet::default_arrow_writer_properties());
    if (!writer.ok()) return fail(Stage::Writer, writer.status());
    // Unbuffered row groups: each column chunk is encoded and written before the next one is
    // filled, where a buffered row group keeps an open writer (and its page buffers) per column.
    begin = 0;
    for (size_t g = 0; g < group_ends.size(); ++g) {
        const int64_t n = static_cast<int64_t>(group_ends[g] - begin);
        if (!prepare(g)) return fail(Stage::Build, arrow::Status::Cancelled("row group not prepared"));
        if (auto st = (*writer)->NewRowGroup(); !st.ok()) return fail(Stage::Write, st);
        // The dates are borrowed, not copied: they outlive the write.
        auto date_array = arrow::MakeArray(arrow::ArrayData::Make(
            arrow::int64(), n, {nullptr, arrow::Buffer::Wrap(dates.data() + begin, static_cast<size_t>(n))}, 0));
        if (auto st = (*writer)->WriteColumnChunk(*date_array); !st.ok()) return fail(Stage::Write, st);
        // The array wraps the first n doubles of the shared buffer, so each fill changes what it
        // shows. That is why every chunk is written straight after its fill; n * 8 is n doubles.
        auto column = arrow::MakeArray(arrow::ArrayData::Make(
            arrow::float64(), n, {nullptr, arrow::SliceBuffer(column_buffer, 0, n * 8)}, 0));
        for (size_t k = 0; k < names.size(); ++k) {
            fill(k, column_values);
            // Chunks must follow the schema order: date first, then the names in order.
            if (auto st = (*writer)->WriteColumnChunk(*column); !st.ok()) return fail(Stage::Write, st);
        }
        begin = group_ends[g];
    }
    auto st = (*writer)->Close();
    if (st.ok()) st = (*out)->Close();
    if (!st.ok()) return fail(Stage::Close, st);
    return w;
}

// The function table handed out by the exported entry point; its entries must follow the order of
// Api's members.
const Api kApi{&read, &write_wide, &write_wide_by_column};

}  // namespace

}  // namespace qv::parquet_io

// extern "C" and default visibility export this under an unmangled name. The returned table is
// static, so the pointer stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const qv::parquet_io::Api* quelvan_parquet_api()
{
    return &qv::parquet_io::kApi;
}
