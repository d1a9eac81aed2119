/*
 * Serializes a TailTaskResult to MessagePack and back, and stores it as one file per source
 * factor. Encoding always writes maps keyed by field name, with floats forced to their own width
 * so a reader sees doubles and floats rather than integers. Decoding goes through fields_of, which
 * accepts name-keyed maps, position-keyed maps or plain arrays; the as_* converters then check
 * each value's type and throw DecodeError, which decode_task_result turns into an error result.
 * write_task_result_file encodes fully before touching the disk, writes a temporary file and
 * renames it; restore_task_result reads it back and reduces every failure to nullopt.
 */
#include "tail_v4_pipeline/records.hpp"

#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <msgpack.hpp>

#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"

namespace qv::tail_v4 {

namespace bs = qv::backup_store;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Writes a field name as a msgpack str; the length comes from scanning for the terminating NUL, so
// k must be a NUL-terminated literal such as the names in kRowFields.
void key(Packer& p, const char* k)
{
    const size_t n = std::char_traits<char>::length(k);
    p.pack_str(static_cast<uint32_t>(n));
    p.pack_str_body(k, static_cast<uint32_t>(n));
}

// Strings go out as str with their byte count, so embedded NULs are kept; a string that is not
// valid UTF-8 is written as is but refused by as_string when decoded.
void str(Packer& p, const std::string& s)
{
    p.pack_str(static_cast<uint32_t>(s.size()));
    p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// msgpack-c's pack_double/pack_float write integral values as integers (1.0 would come back as the
// int 1, -0.0 as 0): floats are always written in their own width, 0xcb/0xca and the big-endian bits.
void f64(Packer& p, double d)
{
    // Copying the bits with memcpy and shifting from the top byte gives big-endian order on any
    // host; 1.0 becomes the marker followed by 3f f0 and six zero bytes, so it decodes as a float,
    // not the integer 1.
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char b[9] = {static_cast<char>(0xcb)};
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    p.pack_bin_body(b, sizeof b);  // a body call appends the bytes as they are
}

void f32(Packer& p, float v)
{
    // Same layout as f64 in four bytes; used for IC values, which are held as float.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char b[5] = {static_cast<char>(0xca)};
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(bits >> (24 - 8 * i));
    p.pack_bin_body(b, sizeof b);
}

void pack_row(Packer& p, const SummaryRowRecord& r)
{
    // The count must equal the number of key/value pairs that follow (14, the size of kRowFields);
    // adding a field means changing the count, kRowFields and row_of together.
    p.pack_map(14);
    key(p, "factor_name"), str(p, r.factor_name);
    key(p, "stage"), str(p, r.stage);
    // pack_int32 picks the smallest integer form for the value, which as_i32 reads back as long as
    // it fits in 32 bits.
    key(p, "gap"), p.pack_int32(r.gap);
    key(p, "source_factor"), str(p, r.source_factor);
    key(p, "IC_mean"), f64(p, r.IC_mean);
    key(p, "IR"), f64(p, r.IR);
    key(p, "annualized_return"), f64(p, r.annualized_return);
    key(p, "sharpe_ratio"), f64(p, r.sharpe_ratio);
    key(p, "max_drawdown"), f64(p, r.max_drawdown);
    key(p, "date_size"), p.pack_int32(r.date_size);
    key(p, "ratio_mean"), f64(p, r.ratio_mean);
    key(p, "hedge_annualized_return"), f64(p, r.hedge_annualized_return);
    key(p, "hedge_annualized_sharpe_ratio"), f64(p, r.hedge_annualized_sharpe_ratio);
    key(p, "hedge_max_drawdown"), f64(p, r.hedge_max_drawdown);
}

void pack_ic(Packer& p, const IcRecord& r)
{
    // dates may be empty; the decoder also accepts a record with no dates field at all.
    p.pack_map(3);
    key(p, "factor_name"), str(p, r.factor_name);
    key(p, "dates"), p.pack_array(static_cast<uint32_t>(r.dates.size()));
    for (int32_t d : r.dates) p.pack_int32(d);
    key(p, "values"), p.pack_array(static_cast<uint32_t>(r.values.size()));
    for (float v : r.values) f32(p, v);
}

template <class T, class F>
void pack_seq(Packer& p, const std::vector<T>& v, F&& f)
{
    // Writes the element count first, then each element through f (pack_row or pack_ic).
    p.pack_array(static_cast<uint32_t>(v.size()));
    for (const auto& x : v) f(p, x);
}

// ---------------------------------------------------------------- decoding

struct DecodeError {
    std::string what;
};

// DecodeError does not derive from std::exception, so decode_task_result needs its own catch
// clause for it.
[[noreturn]] void fail(std::string w) { throw DecodeError{std::move(w)}; }

std::string as_string(const msgpack::object& o)
{
    // BIN is accepted as well as STR; either way the bytes must be valid UTF-8.
    if (o.type != msgpack::type::STR && o.type != msgpack::type::BIN) fail("expected a string");
    std::string s(o.type == msgpack::type::STR ? o.via.str.ptr : o.via.bin.ptr,
                  o.type == msgpack::type::STR ? o.via.str.size : o.via.bin.size);
    if (!bs::utf8_valid(s)) fail("string is not valid UTF-8");
    return s;
}

double as_double(const msgpack::object& o)
{
    switch (o.type) {
    // Integers are widened to double so a number written as an integer by another packer still
    // reads; above 2^53 the conversion rounds.
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(o.via.i64);
    // msgpack-c keeps both float widths in via.f64, so one case serves both.
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return o.via.f64;
    default: fail("expected a number");
    }
}

int32_t as_i32(const msgpack::object& o)
{
    // Only values inside int32 range pass: 3000000000 fails instead of wrapping, and any float
    // fails too, even 5.0.
    if (o.type == msgpack::type::POSITIVE_INTEGER && o.via.u64 <= static_cast<uint64_t>(INT32_MAX))
        return static_cast<int32_t>(o.via.u64);
    if (o.type == msgpack::type::NEGATIVE_INTEGER && o.via.i64 >= INT32_MIN) return static_cast<int32_t>(o.via.i64);
    fail("expected a 32-bit integer");
}

uint64_t as_u64(const msgpack::object& o)
{
    // Negative integers and floats are refused, even 0.0.
    if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64;
    fail("expected an unsigned integer");
}

bool as_bool(const msgpack::object& o)
{
    if (o.type != msgpack::type::BOOLEAN) fail("expected a boolean");
    return o.via.boolean;
}

// The fields of a record by position, from a map keyed by name (string or binary) or by
// position, or from an array of field values; unknown keys are skipped, repeats refused.
std::vector<const msgpack::object*> fields_of(const msgpack::object& o, const std::vector<const char*>& names)
{
    // Slot j holds the value for names[j], or nullptr when absent; need() and the optional-field
    // checks in result_of test these nulls.
    std::vector<const msgpack::object*> f(names.size(), nullptr);
    if (o.type == msgpack::type::ARRAY) {
        // An array fills slots by position; a shorter array leaves the trailing slots null, a
        // longer one fails.
        if (o.via.array.size > names.size()) fail("array longer than the record");
        for (uint32_t i = 0; i < o.via.array.size; ++i) f[i] = &o.via.array.ptr[i];
        return f;
    }
    if (o.type != msgpack::type::MAP) fail("expected a map or an array");
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        // names.size() stands for no match, so keys of other types, unknown names and out-of-range
        // positions are skipped.
        size_t idx = names.size();
        if (kv.key.type == msgpack::type::STR || kv.key.type == msgpack::type::BIN) {
            std::string k(kv.key.type == msgpack::type::STR ? kv.key.via.str.ptr : kv.key.via.bin.ptr,
                          kv.key.type == msgpack::type::STR ? kv.key.via.str.size : kv.key.via.bin.size);
            for (size_t j = 0; j < names.size(); ++j)
                if (k == names[j]) idx = j;
        } else if (kv.key.type == msgpack::type::POSITIVE_INTEGER) {
            if (kv.key.via.u64 < names.size()) idx = static_cast<size_t>(kv.key.via.u64);
        }
        if (idx == names.size()) continue;
        // A field given twice fails rather than letting the later one win, e.g. a row map with
        // both "gap" and the integer key 2.
        if (f[idx]) fail(std::string("duplicate field ") + names[idx]);
        f[idx] = &kv.val;
    }
    return f;
}

const msgpack::object& need(const std::vector<const msgpack::object*>& f, size_t i, const char* name)
{
    if (!f[i]) fail(std::string("missing field ") + name);
    return *f[i];
}

template <class T, class F>
std::vector<T> seq(const msgpack::object& o, F&& f)
{
    // A non-array fails; elements are converted in order by f, and the first failure aborts the
    // whole decode through DecodeError.
    if (o.type != msgpack::type::ARRAY) fail("expected an array");
    std::vector<T> v;
    v.reserve(o.via.array.size);
    for (uint32_t i = 0; i < o.via.array.size; ++i) v.push_back(f(o.via.array.ptr[i]));
    return v;
}

// This order fixes the positions used by array-form and integer-keyed records and by the index
// arithmetic in row_of; it must stay in step with pack_row.
const std::vector<const char*> kRowFields = {"factor_name", "stage", "gap", "source_factor", "IC_mean", "IR",
                                             "annualized_return", "sharpe_ratio", "max_drawdown", "date_size",
                                             "ratio_mean", "hedge_annualized_return",
                                             "hedge_annualized_sharpe_ratio", "hedge_max_drawdown"};
const std::vector<const char*> kIcFields = {"factor_name", "dates", "values"};
// Positions 0 to 9 are required; 10 to 15 are optional and keep TailTaskResult's defaults when
// absent.
const std::vector<const char*> kResultFields = {
    "source_factor", "raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
    "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5", "derived_factor_count", "passed",
    "eliminated_by_raw_cover", "any_window_passed_preflight", "preflight_maj_failed_windows",
    "preflight_zero_failed_windows", "preflight_nan_failed_windows"};

SummaryRowRecord row_of(const msgpack::object& o)
{
    // The array form must carry all 14 fields; the map form instead reports each missing field
    // through need.
    if (o.type == msgpack::type::ARRAY && o.via.array.size != kRowFields.size()) fail("summary row needs 14 fields");
    auto f = fields_of(o, kRowFields);
    SummaryRowRecord r;
    r.factor_name = as_string(need(f, 0, "factor_name"));
    r.stage = as_string(need(f, 1, "stage"));
    r.gap = as_i32(need(f, 2, "gap"));
    r.source_factor = as_string(need(f, 3, "source_factor"));
    // Positions 4 to 8 of kRowFields line up with these five members, so the loop reads them by
    // index.
    double* d[] = {&r.IC_mean, &r.IR, &r.annualized_return, &r.sharpe_ratio, &r.max_drawdown};
    for (size_t i = 0; i < 5; ++i) *d[i] = as_double(need(f, 4 + i, kRowFields[4 + i]));
    r.date_size = as_i32(need(f, 9, "date_size"));
    // The same for positions 10 to 13, after date_size at 9.
    double* e[] = {&r.ratio_mean, &r.hedge_annualized_return, &r.hedge_annualized_sharpe_ratio, &r.hedge_max_drawdown};
    for (size_t i = 0; i < 4; ++i) *e[i] = as_double(need(f, 10 + i, kRowFields[10 + i]));
    return r;
}

IcRecord ic_of(const msgpack::object& o)
{
    if (o.type == msgpack::type::ARRAY && o.via.array.size != kIcFields.size()) fail("IC record needs 3 fields");
    auto f = fields_of(o, kIcFields);
    IcRecord r;
    r.factor_name = as_string(need(f, 0, "factor_name"));
    // dates is optional and stays empty when absent; values is required.
    if (f[1]) r.dates = seq<int32_t>(*f[1], as_i32);
    // Values are read as double and narrowed to float, so a field stored as float64 loses
    // precision.
    r.values = seq<float>(need(f, 2, "values"), [](const msgpack::object& x) { return static_cast<float>(as_double(x)); });
    return r;
}

TailTaskResult result_of(const msgpack::object& o)
{
    // An array needs the ten required fields and may carry up to the six optional ones; fields_of
    // refuses more than 16.
    if (o.type == msgpack::type::ARRAY && o.via.array.size < 10) fail("task result needs at least 10 fields");
    auto f = fields_of(o, kResultFields);
    TailTaskResult r;
    r.source_factor = as_string(need(f, 0, "source_factor"));
    std::vector<SummaryRowRecord>* rows[] = {&r.raw_summary_gap1, &r.raw_summary_gap5, &r.neu_summary_gap1,
                                             &r.neu_summary_gap5};
    for (size_t i = 0; i < 4; ++i) *rows[i] = seq<SummaryRowRecord>(need(f, 1 + i, kResultFields[1 + i]), row_of);
    std::vector<IcRecord>* ics[] = {&r.raw_ic_gap1, &r.raw_ic_gap5, &r.neu_ic_gap1, &r.neu_ic_gap5};
    for (size_t i = 0; i < 4; ++i) *ics[i] = seq<IcRecord>(need(f, 5 + i, kResultFields[5 + i]), ic_of);
    r.derived_factor_count = as_u64(need(f, 9, "derived_factor_count"));
    if (f[10]) r.passed = as_bool(*f[10]);
    if (f[11]) r.eliminated_by_raw_cover = as_bool(*f[11]);
    if (f[12]) r.any_window_passed_preflight = as_bool(*f[12]);
    if (f[13]) r.preflight_maj_failed_windows = as_u64(*f[13]);
    if (f[14]) r.preflight_zero_failed_windows = as_u64(*f[14]);
    if (f[15]) r.preflight_nan_failed_windows = as_u64(*f[15]);
    return r;
}

}  // namespace

std::string encode_task_result(const TailTaskResult& r)
{
    msgpack::sbuffer buf;
    Packer p(buf);
    // Every member of TailTaskResult is written, in the same order as kResultFields.
    p.pack_map(16);
    key(p, "source_factor"), str(p, r.source_factor);
    key(p, "raw_summary_gap1"), pack_seq(p, r.raw_summary_gap1, pack_row);
    key(p, "raw_summary_gap5"), pack_seq(p, r.raw_summary_gap5, pack_row);
    key(p, "neu_summary_gap1"), pack_seq(p, r.neu_summary_gap1, pack_row);
    key(p, "neu_summary_gap5"), pack_seq(p, r.neu_summary_gap5, pack_row);
    key(p, "raw_ic_gap1"), pack_seq(p, r.raw_ic_gap1, pack_ic);
    key(p, "raw_ic_gap5"), pack_seq(p, r.raw_ic_gap5, pack_ic);
    key(p, "neu_ic_gap1"), pack_seq(p, r.neu_ic_gap1, pack_ic);
    key(p, "neu_ic_gap5"), pack_seq(p, r.neu_ic_gap5, pack_ic);
    key(p, "derived_factor_count"), p.pack_uint64(r.derived_factor_count);
    key(p, "passed"), r.passed ? p.pack_true() : p.pack_false();
    key(p, "eliminated_by_raw_cover"), r.eliminated_by_raw_cover ? p.pack_true() : p.pack_false();
    key(p, "any_window_passed_preflight"), r.any_window_passed_preflight ? p.pack_true() : p.pack_false();
    key(p, "preflight_maj_failed_windows"), p.pack_uint64(r.preflight_maj_failed_windows);
    key(p, "preflight_zero_failed_windows"), p.pack_uint64(r.preflight_zero_failed_windows);
    key(p, "preflight_nan_failed_windows"), p.pack_uint64(r.preflight_nan_failed_windows);
    // The sbuffer owns the packed bytes, so they are copied into the returned string.
    return std::string(buf.data(), buf.size());
}

Result<TailTaskResult> decode_task_result(const std::string& bytes)
{
    try {
        // The handle owns the memory that the decoded object points into, so result_of must finish
        // before it goes out of scope; exceptions from unpack itself land in the std::exception
        // clause.
        msgpack::object_handle h = msgpack::unpack(bytes.data(), bytes.size());
        return result_of(h.get());
    } catch (const DecodeError& e) {
        return value_error("解析任务结果失败: " + e.what);
    } catch (const std::exception& e) {
        return value_error(std::string("解析任务结果失败: ") + e.what());
    }
}

std::string task_result_path(const std::string& cache_root, const std::string& source)
{
    // For cache_root "/c" and source "F" this gives /c/task_results/F.msgpack; the source name is
    // used verbatim as the file name.
    return (std::filesystem::path(cache_root) / "task_results" / (source + ".msgpack")).string();
}

Status write_task_result_file(const std::string& cache_root, const TailTaskResult& r)
{
    std::string bytes;
    try {
        // Encoding happens before any file is opened, so a failure here leaves an existing result
        // file as it was.
        bytes = encode_task_result(r);
    } catch (const std::exception& e) {
        return runtime_error(std::string("序列化任务结果失败: ") + e.what());
    }
    const std::string path = task_result_path(cache_root, r.source_factor), tmp = path + ".tmp";
    // The target check runs before the temporary is created; its error is returned unchanged.
    QV_TRY_STATUS(qv::replace_target::check(path));
    int err = 0;
    {
        // O_TRUNC discards any stale temporary; the task_results directory must already exist
        // because open does not create directories.
        bs::Fd fd = bs::open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC, err, 0666);
        if (!fd) return runtime_error("写入任务结果失败: " + bs::sys_text(err));
        if (int e = bs::write_all(fd.get(), bytes.data(), bytes.size()))
            return runtime_error("写入任务结果失败: " + bs::sys_text(e));
    }
    // The descriptor's scope has ended before the rename, which replaces the target in one step on
    // the same filesystem so readers see either the old or the new complete file.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return runtime_error("原子替换任务结果失败: " + bs::sys_text(errno));
    return ok();
}

std::optional<TailTaskResult> restore_task_result(const std::string& cache_root, const std::string& source)
{
    // err and stage receive the read failure details but are not used: a missing file and a failed
    // read both mean no stored result.
    int err = 0;
    char stage = 0;
    auto bytes = bs::read_whole_file(task_result_path(cache_root, source), err, stage);
    if (!bytes) return std::nullopt;
    auto r = decode_task_result(*bytes);
    // The decoder's error text is dropped as well; callers only learn that nothing usable was
    // stored.
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace qv::tail_v4
