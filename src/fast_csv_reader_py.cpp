/*
 * Exposes two Python functions that read one stock's trading day of tick trades or ten-level
 * snapshots through the fast_csv_reader layer and return NumPy arrays. Each call parses its
 * arguments, reads the records as a list of chunks, sizes the output buffers from the summed chunk
 * lengths, then fills them with for_each_row. for_each_row gives each chunk its own range of rows,
 * so chunks can be filled in parallel. A failed read becomes a Python exception through check_read
 * before any output buffer is allocated.
 */
#include "binding/binding.hpp"
#include "common/pool.hpp"
#include "fast_csv_reader.hpp"

namespace py = qv::py;
namespace l2 = qv::fast_csv_reader;

namespace {

// Bad codes stay ValueError; every failure to find or read the file is IOError with the
// function's prefix.
template <class T>
T check_read(qv::Result<T>&& r, const char* fn) {
    // The Result is an rvalue, so the success value is moved out rather than copied.
    if (r.ok()) return std::move(r).value();
    const qv::Error& e = r.error();
    if (e.kind == qv::ErrorKind::Value) py::raise(e);
    py::raise_io_error(std::string(fn) + " 失败: " + e.message);
}

// Calls fill(record, row) for every record, the runs of a mapped read spread over the shared pool
// (native buffers only: no Python object is touched off the calling thread).
template <class Record, class Fill>
size_t for_each_row(const l2::Chunks<Record>& chunks, Fill&& fill) {
    // offset[j] is the first output row of chunk j. Sizes 3 and 5 give offsets 0, 3, 8, so chunk 1
    // fills rows 3..7 and the function returns 8.
    std::vector<size_t> offset(chunks.size() + 1, 0);
    for (size_t j = 0; j < chunks.size(); ++j) offset[j + 1] = offset[j] + chunks[j].size();
    auto run = [&](size_t j) {
        size_t row = offset[j];
        for (const Record& r : chunks[j]) fill(r, row++);
    };
    // Each chunk writes only its own row range, so parallel runs never write the same output slot.
    // A lone chunk runs on the calling thread, and no chunks leave the count at 0.
    if (chunks.size() > 1) {
        qv::pool::shared_arena().parallel_for(size_t(0), chunks.size(), run);
    } else if (chunks.size() == 1) {
        run(0);
    }
    return offset.back();
}

// Gives the same sum as offset.back() in for_each_row, but is needed first so the output buffers
// can be sized before they are filled.
size_t total_rows(const auto& chunks) {
    size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
}

}  // namespace

QV_FUNCTION(read_trade_fast,
            "读取一个股票交易日的逐笔成交文件，返回 (n, 7) float64 数组，列为 time_sec、price、volume、"
            "turnover、flag、bid_order、ask_order。with_retreat 为 0 时去掉撤单行 (flag 32)；"
            "with_afternoon_adjust 为 True 时把下午 13:00-14:57 平移到 11:30 之后并去掉交易时段外的行。",
            "code", "date", py::dflt("with_retreat"), py::dflt("with_afternoon_adjust"))
{
    const std::string code = args.get<std::string>(0);
    const int64_t date = args.get<int64_t>(1);
    const int32_t with_retreat = args.get_or<int32_t>(2, 0);
    const bool afternoon = args.get_or<bool>(3, false);
    // Both flags reach the reader as bools. Any nonzero with_retreat keeps the withdrawal rows.
    const auto chunks = check_read(l2::read_trade_chunks(code, date, with_retreat != 0, afternoon,
                                                         l2::kMapThreshold),
                                   "read_trade_fast");
    // Row-major n×7 buffer: the record for row r fills slots r*7 to r*7+6.
    std::vector<double> out(total_rows(chunks) * 7);
    const size_t n = for_each_row(chunks, [&](const l2::TradeRecord& r, size_t row) {
        double* p = out.data() + row * 7;
        p[0] = r.time_sec;
        p[1] = r.price;
        p[2] = r.volume;
        p[3] = r.turnover;
        p[4] = r.flag;
        // Order ids are integers and are converted to double explicitly so they can share the
        // float64 array.
        p[5] = double(r.bid_order);
        p[6] = double(r.ask_order);
    });
    // n equals total_rows(chunks), so the shape matches the buffer exactly.
    return py::array(std::move(out), {std::ptrdiff_t(n), 7});
}

QV_FUNCTION(read_market_fast,
            "读取一个股票交易日的十档快照文件，返回字典：time_sec、last_prc、volume、turnover 为 (n,) "
            "float64，ask_prcs、ask_vols、bid_prcs、bid_vols 为 (n, 10) float32。with_high_low_limited 为 0 "
            "时去掉买一或卖一价为 0 的快照。",
            "code", "date", py::dflt("with_high_low_limited"), py::dflt("with_afternoon_adjust"))
{
    const std::string code = args.get<std::string>(0);
    const int64_t date = args.get<int64_t>(1);
    const int32_t limited = args.get_or<int32_t>(2, 0);
    const bool afternoon = args.get_or<bool>(3, false);
    const auto chunks = check_read(l2::read_market_chunks(code, date, limited != 0, afternoon,
                                                          l2::kMapThreshold),
                                   "read_market_fast");
    // The row count is fixed before filling and sizes every column buffer, so the count that
    // for_each_row returns is not needed here.
    const size_t n = total_rows(chunks);
    std::vector<double> time_sec(n), last_prc(n), volume(n), turnover(n);
    std::vector<float> ask_prcs(n * 10), ask_vols(n * 10), bid_prcs(n * 10), bid_vols(n * 10);
    for_each_row(chunks, [&](const l2::MarketSnapshotRecord& r, size_t i) {
        time_sec[i] = r.time_sec;
        last_prc[i] = r.last_prc;
        volume[i] = r.volume;
        turnover[i] = r.turnover;
        // Row i owns slots i*10 to i*10+9 of each flattened array, which gives the row-major (n,
        // 10) layout used when they are wrapped below.
        std::copy(r.ask_prcs.begin(), r.ask_prcs.end(), ask_prcs.begin() + ptrdiff_t(i * 10));
        std::copy(r.ask_vols.begin(), r.ask_vols.end(), ask_vols.begin() + ptrdiff_t(i * 10));
        std::copy(r.bid_prcs.begin(), r.bid_prcs.end(), bid_prcs.begin() + ptrdiff_t(i * 10));
        std::copy(r.bid_vols.begin(), r.bid_vols.end(), bid_vols.begin() + ptrdiff_t(i * 10));
    });
    const auto rows = std::ptrdiff_t(n);
    py::Dict d;
    d.set("time_sec", py::array(std::move(time_sec), {rows}));
    d.set("last_prc", py::array(std::move(last_prc), {rows}));
    d.set("volume", py::array(std::move(volume), {rows}));
    d.set("turnover", py::array(std::move(turnover), {rows}));
    d.set("ask_prcs", py::array(std::move(ask_prcs), {rows, 10}));
    d.set("ask_vols", py::array(std::move(ask_vols), {rows, 10}));
    d.set("bid_prcs", py::array(std::move(bid_prcs), {rows, 10}));
    d.set("bid_vols", py::array(std::move(bid_vols), {rows, 10}));
    return std::move(d).obj();
}
