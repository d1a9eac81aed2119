/*
 * Reads the trade and snapshot CSV files of one stock-day from the level-2 tree and aggregates
 * their rows per minute. CsvFile tokenises records from a buffered stdio stream, and
 * open_with_columns reads the header and resolves required names to column indices. field_text,
 * trim, parse_decimal and the parse_row_* functions turn a field into a number or nullopt, and a
 * nullopt makes the loaders skip that row. load_symbol_data keeps one bar per minute of day seen.
 * load_selection_prepared buckets rows into the 239 selection slots, fills empty slots and derives
 * returns, amplitude, book tilt and trailing-mean ratios.
 */
#include "personalized_meeting_features/csv_loading.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fast_csv_reader.hpp"

namespace qv::meeting {

namespace {

constexpr const char* kDefaultRoot = "/ssd_data/stock";
constexpr size_t kReadBuffer = 8 * 1024;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Message tail for an OS error: the strerror text followed by the raw number, used in the open and
// header failure messages.
std::string os_cause(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Records of one CSV file: comma separated, double-quote quoting with "" for a quote, records of
// any width, line feed or carriage return ends a record, empty lines skipped.
class CsvFile {
public:
    // An object that was never opened, or whose open failed, holds nullptr and closes nothing.
    ~CsvFile() {
        if (f_ != nullptr) std::fclose(f_);
    }
    // Returns the errno of a failed fopen, or 0; binary mode keeps CR bytes intact so next() sees
    // them as record ends.
    int open(const std::string& path) {
        f_ = std::fopen(path.c_str(), "rb");
        return f_ == nullptr ? errno : 0;
    }
    // False at the end of the file or on a read error (error() then says which).
    bool next(Record& rec) {
        // The record is cleared first, so a false return leaves it empty; any marks that a byte
        // outside quotes was seen, which separates a record from a blank line.
        rec.clear();
        std::string field;
        bool in_quotes = false, any = false, quoted_field = false;
        for (;;) {
            int c = get();
            // End of file still yields a last record that lacks a trailing newline, and a quote
            // left open at the end simply ends its field with what was read.
            if (c == kEof) {
                if (!any) return false;
                rec.push_back(std::move(field));
                return true;
            }
            // Inside quotes commas and line breaks are data; a doubled quote adds one quote, a
            // single one closes quoting and the field continues unquoted, so "x"y reads as xy.
            if (in_quotes) {
                if (c == '"') {
                    if (peek() == '"') {
                        get();
                        field.push_back('"');
                    } else {
                        in_quotes = false;
                    }
                } else {
                    field.push_back(static_cast<char>(c));
                }
                continue;
            }
            if (c == '\n' || c == '\r') {
                if (!any) continue;  // empty line (or the \n of \r\n)
                rec.push_back(std::move(field));
                return true;
            }
            // Any byte other than a line break, comma and quote included, makes the line a record,
            // so a line holding just a comma yields two empty fields.
            any = true;
            if (c == ',') {
                rec.push_back(std::move(field));
                field.clear();
                quoted_field = false;
            } else if (c == '"' && field.empty() && !quoted_field) {
                in_quotes = true;
                quoted_field = true;
            } else {
                field.push_back(static_cast<char>(c));
            }
        }
    }
    int error() const { return err_; }

private:
    static constexpr int kEof = -1;
    // Bytes come back as 0..255 so a 0xFF byte cannot be mistaken for kEof (-1); the buffer is
    // refilled only once fully consumed.
    int get() {
        if (pos_ == len_ && !fill()) return kEof;
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    // Same as get() without advancing; a refill done here stays in the buffer for the next get().
    int peek() {
        if (pos_ == len_ && !fill()) return kEof;
        return static_cast<unsigned char>(buf_[pos_]);
    }
    bool fill() {
        // After a read error fill() keeps failing without reading again, so next() reports end of
        // data while error() holds the code.
        if (f_ == nullptr || err_ != 0) return false;
        len_ = std::fread(buf_, 1, sizeof buf_, f_);
        pos_ = 0;
        // A zero-byte read is an error only when ferror says so, otherwise it is plain end of
        // file; EIO is used when errno was not set.
        if (len_ == 0 && std::ferror(f_)) err_ = errno != 0 ? errno : EIO;
        return len_ > 0;
    }
    std::FILE* f_ = nullptr;
    char buf_[kReadBuffer];
    size_t pos_ = 0, len_ = 0;
    int err_ = 0;
};

// Byte length of a Unicode white-space character starting at s[i], 0 when there is none.
size_t space_len(std::string_view s, size_t i) {
    // Recognises whole UTF-8 white-space characters: ASCII space and 0x09-0x0D, U+0085 and U+00A0
    // as two bytes, and as three bytes U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
    // U+3000. Callers keep i < s.size(); the size checks keep multi-byte matches inside s.
    const auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = u(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
        const unsigned b = u(i + 1), d = u(i + 2);
        if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;                     // U+1680
        if (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;                     // U+205F
        if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;                     // U+3000
    }
    return 0;
}

// Leading white space is removed a whole character at a time, so a multi-byte space such as U+3000
// goes in one step.
std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        const size_t n = space_len(s, b);
        if (n == 0) break;
        b += n;
    }
    s.remove_prefix(b);
    // Trailing: scan forward for the last non-space position.
    size_t end = 0, i = 0;
    // Walking forward keeps the bytes of one character from being read as part of another: each
    // non-space character is skipped with its 10xxxxxx continuation bytes and end moves past it.
    // Example: "ab" followed by U+3000 gives end = 2 and returns "ab"; an all-space string gives
    // an empty view.
    while (i < s.size()) {
        const size_t n = space_len(s, i);
        if (n == 0) {
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            end = i;
        } else {
            i += n;
        }
    }
    return s.substr(0, end);
}

// ASCII case-insensitive equality that folds only a; b must already be lower case, as the literals
// passed by parse_decimal are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Decimal number text (optional sign, digits with fraction and exponent, inf/infinity/nan).
std::optional<double> parse_decimal(std::string_view s) {
    // Only one leading sign is taken here; the NaN spelling ignores it, so "-nan" gives a plain
    // quiet NaN.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    if (iequals(s, "inf") || iequals(s, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (iequals(s, "nan")) return kNaN;
    // Any byte outside digits, point, exponent letters and signs rejects the text, so only plain
    // decimal notation reaches from_chars.
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok) return std::nullopt;
    }
    // A second sign right after the first, as in "--1" or "+-1", is rejected here because
    // from_chars would accept the remaining "-1".
    if (s[0] == '+' || s[0] == '-') return std::nullopt;
    double v = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be consumed: "1.2.3" stops at the second point and is rejected, and text
    // that does not start a number leaves ptr at the beginning and fails here too.
    if (res.ptr != s.data() + s.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        v = std::strtod(std::string(s).c_str(), nullptr);  // infinity or zero, as the text says
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// A field past the end of a short record, or with invalid UTF-8, yields nullopt, which makes the
// calling loader skip the row; trimming runs only on valid UTF-8.
std::optional<std::string_view> field_text(const Record& rec, size_t i) {
    if (i >= rec.size()) return std::nullopt;
    if (!fast_csv_reader::is_valid_utf8(rec[i])) return std::nullopt;
    return trim(rec[i]);
}

// Error message prefixes of one file type, one for open failures and one for header read failures.
struct FileKind {
    const char* open_msg;
    const char* header_msg;
};
constexpr FileKind kTradeFile{"打开交易CSV失败: file=", "读取交易CSV表头失败: file="};
constexpr FileKind kSnapshotFile{"打开盘口CSV失败: file=", "读取盘口CSV表头失败: file="};

// Opens path, reads its header and finds the named columns (the first missing one reported).
template <size_t N>
Result<std::array<size_t, N>> open_with_columns(CsvFile& f, const std::string& path, const FileKind& kind,
                                                const std::array<const char*, N>& names) {
    if (int err = f.open(path); err != 0) return runtime_error(kind.open_msg + path + ", err=" + os_cause(err));
    Record header;
    // An empty file leaves the header empty; that is not reported here but surfaces as a
    // missing-column error from column_index.
    f.next(header);
    if (f.error() != 0) return runtime_error(kind.header_msg + path + ", err=" + os_cause(f.error()));
    QV_ASSIGN_OR_RETURN(const ColumnMap map, csv_column_map(header, path));
    std::array<size_t, N> idx{};
    for (size_t k = 0; k < N; ++k) {
        // Columns are resolved in the order of names, so the first absent name is the one
        // reported.
        QV_ASSIGN_OR_RETURN(idx[k], column_index(map, names[k], path));
    }
    return idx;
}

// Flag and time of a row that is not a cancellation.
std::optional<std::pair<int64_t, int64_t>> flag_and_time(const Record& rec, size_t flag_col, size_t time_col) {
    // Rows whose flag is the cancellation code, or whose flag or time fails to parse, are dropped.
    const auto flag = parse_row_i64(rec, flag_col);
    if (!flag || *flag == kFlagCancel) return std::nullopt;
    const auto t = parse_row_i64(rec, time_col);
    if (!t) return std::nullopt;
    return std::pair{*flag, *t};
}

// Last price and time of a snapshot row whose last price is not at or below zero (NaN passes).
std::optional<std::pair<double, int64_t>> last_and_time(const Record& rec, size_t last_col, size_t time_col) {
    // Zero, negative or unparseable prices drop the row, and so does an unparseable time.
    const auto last = parse_row_f64(rec, last_col);
    if (!last || *last <= 0.0) return std::nullopt;
    const auto t = parse_row_i64(rec, time_col);
    if (!t) return std::nullopt;
    return std::pair{*last, *t};
}

// Trailing mean over up to five minutes, the running sum carried from minute 5 on.
Series trailing_mean5(const Series& x) {
    // The first four minutes average over the minutes available so far; from minute 5 on the sum
    // drops x[k-5] as it adds x[k]. Example: volumes 100, 100, 100, 100, 100, 600 give m[5] = (500
    // + 600 - 100) / 5 = 200.
    Series m{};
    m[0] = x[0];
    m[1] = (x[0] + x[1]) * 0.5;
    m[2] = (x[0] + x[1] + x[2]) / 3.0;
    m[3] = (x[0] + x[1] + x[2] + x[3]) * 0.25;
    double s = x[0] + x[1] + x[2] + x[3] + x[4];
    m[4] = s / 5.0;
    for (size_t k = 5; k < kSlots; ++k) {
        s = s + x[k] - x[k - 5];
        m[k] = s / 5.0;
    }
    return m;
}

}  // namespace

// A NaN argument counts as missing and the other is returned; two NaNs give NaN.
double nan_max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

double nan_min(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? a : b;
}

std::string data_root() {
    // An environment value that is not valid UTF-8 is ignored and the built-in root is used
    // instead.
    const char* env = std::getenv(fast_csv_reader::kRootEnvVar);
    if (env != nullptr && fast_csv_reader::is_valid_utf8(env)) return env;
    return kDefaultRoot;
}

// Layout: root, then date, then transaction, then code_date_transaction.csv, with the date written
// as plain decimal digits.
std::string trade_file_path(int32_t date, std::string_view code) {
    const std::string d = std::to_string(date);
    return data_root() + "/" + d + "/transaction/" + std::string(code) + "_" + d + "_transaction.csv";
}

std::string snapshot_file_path(int32_t date, std::string_view code) {
    const std::string d = std::to_string(date);
    return data_root() + "/" + d + "/market_data/" + std::string(code) + "_" + d + "_market_data.csv";
}

int32_t minute_of_day(int64_t t) {
    // For HHMMSSmmm, dividing by 10^7 leaves the hour and (t / 10^5) % 100 the minute. Example:
    // 93015500 gives 9 * 60 + 30 = 570.
    return static_cast<int32_t>((t / 10'000'000) * 60 + ((t / 100'000) % 100));
}

std::optional<size_t> selection_slot(int32_t m) {
    // Morning minutes 570..690 map to slots 0..120 and afternoon minutes 780..897 to 121..238 (780
    // - 659 = 121), 239 slots in all; lunch minutes and those after 897 get no slot.
    if (m >= 570 && m <= 690) return static_cast<size_t>(m - 570);
    if (m >= 780 && m <= 897) return static_cast<size_t>(m - 659);
    return std::nullopt;
}

const std::array<int32_t, kSlots>& minute_grid() {
    // Built once on first use in the same order as selection_slot, so grid[*selection_slot(m)] ==
    // m for every selection minute.
    static const std::array<int32_t, kSlots> grid = [] {
        std::array<int32_t, kSlots> g{};
        size_t i = 0;
        for (int32_t m = 570; m <= 690; ++m) g[i++] = m;
        for (int32_t m = 780; m <= 897; ++m) g[i++] = m;
        return g;
    }();
    return grid;
}

Result<ColumnMap> csv_column_map(const Record& header, std::string_view path) {
    ColumnMap map;
    for (size_t i = 0; i < header.size(); ++i) {
        // One header name that is not valid UTF-8 fails the whole file, reporting its column
        // index.
        if (!fast_csv_reader::is_valid_utf8(header[i])) {
            return value_error("CSV列名UTF-8解析失败: file=" + std::string(path) + ", index=" + std::to_string(i) +
                               ", err=invalid utf-8 sequence");
        }
        map[header[i]] = i;  // a repeated name: the later column wins
    }
    return map;
}

Result<size_t> column_index(const ColumnMap& map, std::string_view name, std::string_view path) {
    // Lookup is exact and case-sensitive.
    const auto it = map.find(std::string(name));
    if (it == map.end()) {
        return value_error("CSV缺少字段: file=" + std::string(path) + ", field=" + std::string(name));
    }
    return it->second;
}

std::optional<double> parse_row_f64(const Record& rec, size_t i) {
    const auto text = field_text(rec, i);
    if (!text) return std::nullopt;
    return parse_decimal(*text);
}

std::optional<int64_t> parse_row_i64(const Record& rec, size_t i) {
    const auto text = field_text(rec, i);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    std::string_view digits = s;
    // Fast path for plain integers: an optional sign followed only by digits.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
        // A leading '+' is removed because from_chars does not accept it, while '-' is left for
        // from_chars; digits too long for int64 fail here and fall through to the decimal path.
        std::string_view body = s[0] == '+' ? s.substr(1) : s;
        int64_t v = 0;
        const auto res = std::from_chars(body.data(), body.data() + body.size(), v);
        if (res.ec == std::errc() && res.ptr == body.data() + body.size()) return v;
    }
    // Decimal or exponent text is accepted when within 1e-9 of an integer: "1e3" gives 1000,
    // "12.0" gives 12, "1.5" is rejected.
    const auto f = parse_decimal(s);
    if (!f || !std::isfinite(*f)) return std::nullopt;
    const double r = std::round(*f);  // half away from zero
    if (std::fabs(*f - r) > 1e-9) return std::nullopt;
    // 2^63 itself is outside int64 and is clamped to the maximum; -2^63 converts exactly, larger
    // magnitudes are rejected.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::fabs(r) > kTwo63) return std::nullopt;
    if (r == kTwo63) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(r);
}

// Example: [NaN, 2, NaN, 5] becomes [NaN, 2, 2, 5] after the forward pass and [2, 2, 2, 5] after
// the backward pass, which fills only the leading gap.
void fill_forward_backward(std::span<double> x) {
    double last = kNaN;
    for (double& v : x) {
        if (std::isnan(v)) v = last;
        else last = v;
    }
    last = kNaN;
    for (size_t i = x.size(); i-- > 0;) {
        if (std::isnan(x[i])) x[i] = last;
        else last = x[i];
    }
}

// The trade file is read completely before the snapshot file; an error from either is returned and
// all bars gathered so far are discarded.
Result<SymbolData> load_symbol_data(int32_t date, std::string_view code) {
    const std::string tpath = trade_file_path(date, code);
    const std::string spath = snapshot_file_path(date, code);
    SymbolData out;
    out.symbol = std::string(code);
    {
        CsvFile f;
        QV_ASSIGN_OR_RETURN(const auto col, open_with_columns<5>(f, tpath, kTradeFile,
                                                                  {"time", "price", "volume", "turnover", "flag"}));
        Record rec;
        // Tick direction compares each accepted trade with the previous accepted trade of the
        // file, also across minute boundaries; rejected rows never update prev.
        bool have_prev = false;
        double prev = 0.0;
        while (f.next(rec)) {
            const auto ft = flag_and_time(rec, col[4], col[0]);
            if (!ft) continue;
            const auto p = parse_row_f64(rec, col[1]);
            const auto v = parse_row_f64(rec, col[2]);
            const auto u = parse_row_f64(rec, col[3]);
            if (!p || !v || !u) continue;
            // Bars are keyed by the raw minute of day, so every minute present in the file gets a
            // bar, not only the selection minutes.
            TradeMinuteBar& b = out.trade_minutes[minute_of_day(ft->second)];
            if (!b.initialised) {
                // The first accepted trade of a minute sets open, high and low; close is
                // overwritten by every later row, so it is the last one in file order.
                b.open = b.high = b.low = *p;
                b.initialised = true;
            }
            b.high = nan_max(b.high, *p);
            b.low = nan_min(b.low, *p);
            b.close = *p;
            b.turnover += *u;
            b.volume += *v;
            b.trade_count += 1.0;
            // Only the buy and sell flags split turnover; trades with any other non-cancel flag
            // count in the totals only.
            if (ft->first == kFlagBuy) b.buy_turnover += *u;
            if (ft->first == kFlagSell) b.sell_turnover += *u;
            if (have_prev && *p > prev) b.up_ticks += 1.0;
            if (have_prev && *p < prev) b.down_ticks += 1.0;
            prev = *p;
            have_prev = true;
        }
    }
    {
        CsvFile f;
        QV_ASSIGN_OR_RETURN(const auto col, open_with_columns<6>(f, spath, kSnapshotFile,
                                                                  {"time", "last_prc", "bid_vol1", "ask_vol1",
                                                                   "bid_vol10", "ask_vol10"}));
        Record rec;
        while (f.next(rec)) {
            const auto lt = last_and_time(rec, col[1], col[0]);
            if (!lt) continue;
            const auto b1 = parse_row_f64(rec, col[2]);
            const auto a1 = parse_row_f64(rec, col[3]);
            const auto b10 = parse_row_f64(rec, col[4]);
            const auto a10 = parse_row_f64(rec, col[5]);
            // A row missing any of the four book fields is skipped entirely, so price and book
            // sums rest on the same rows.
            if (!b1 || !a1 || !b10 || !a10) continue;
            const double last = lt->first;
            SnapshotMinuteBar& b = out.snapshot_minutes[minute_of_day(lt->second)];
            if (!b.initialised) {
                b.open = b.high = b.low = last;
                b.initialised = true;
            }
            b.high = nan_max(b.high, last);
            b.low = nan_min(b.low, last);
            b.close = last;
            b.bid_vol1_sum += *b1;
            b.ask_vol1_sum += *a1;
            b.bid_vol10_sum += *b10;
            b.ask_vol10_sum += *a10;
            // The count lets consumers turn the book sums into per-snapshot means.
            b.snapshot_count += 1;
        }
    }
    return out;
}

Result<SelectionPrepared> load_selection_prepared(int32_t date, std::string_view code, bool need_trades,
                                                  bool need_snapshots) {
    const std::string tpath = trade_file_path(date, code);
    const std::string spath = snapshot_file_path(date, code);
    // Prices start as NaN to mark empty slots for filling; sums and counts start at zero.
    Series open, high, low, close;
    open.fill(kNaN);
    high.fill(kNaN);
    low.fill(kNaN);
    close.fill(kNaN);
    Series bid_sum{}, ask_sum{}, count{}, volume{}, turnover{}, buy{}, sell{};

    // When need_trades or need_snapshots is false its file is never opened, and the output series
    // built from it stay zero.
    if (need_trades) {
        CsvFile f;
        QV_ASSIGN_OR_RETURN(const auto col,
                            open_with_columns<4>(f, tpath, kTradeFile, {"time", "volume", "turnover", "flag"}));
        Record rec;
        while (f.next(rec)) {
            const auto ft = flag_and_time(rec, col[3], col[0]);
            if (!ft) continue;
            // Rows outside the selection minutes are dropped before their volume fields are
            // parsed.
            const auto k = selection_slot(minute_of_day(ft->second));
            if (!k) continue;
            const auto v = parse_row_f64(rec, col[1]);
            const auto u = parse_row_f64(rec, col[2]);
            if (!v || !u) continue;
            volume[*k] += *v;
            turnover[*k] += *u;
            if (ft->first == kFlagSell) sell[*k] += *u;
            if (ft->first == kFlagBuy) buy[*k] += *u;
        }
    }
    Series mean_bid, mean_ask;
    if (need_snapshots) {
        CsvFile f;
        QV_ASSIGN_OR_RETURN(const auto col, open_with_columns<4>(f, spath, kSnapshotFile,
                                                                  {"time", "last_prc", "bid_vol10", "ask_vol10"}));
        Record rec;
        while (f.next(rec)) {
            const auto lt = last_and_time(rec, col[1], col[0]);
            if (!lt) continue;
            const auto k = selection_slot(minute_of_day(lt->second));
            if (!k) continue;
            const auto b10 = parse_row_f64(rec, col[2]);
            const auto a10 = parse_row_f64(rec, col[3]);
            if (!b10 || !a10) continue;
            const double last = lt->first;
            // count is the number of accepted snapshots in the slot, so zero marks the first one,
            // which sets open, high and low.
            if (count[*k] == 0.0) {
                open[*k] = high[*k] = low[*k] = last;
            } else {
                high[*k] = nan_max(high[*k], last);
                low[*k] = nan_min(low[*k], last);
            }
            close[*k] = last;
            bid_sum[*k] += *b10;
            ask_sum[*k] += *a10;
            count[*k] += 1.0;
        }
        for (size_t k = 0; k < kSlots; ++k) {
            // Empty slots get NaN means so that the fill below treats them as missing rather than
            // as zero depth.
            mean_bid[k] = count[k] != 0.0 ? bid_sum[k] / count[k] : kNaN;
            mean_ask[k] = count[k] != 0.0 ? ask_sum[k] / count[k] : kNaN;
        }
        // Close and the book means are filled from neighbouring slots; a series with no data at
        // all stays NaN there and is then set to 0.
        for (Series* s : {&close, &mean_bid, &mean_ask}) {
            fill_forward_backward(*s);
            for (double& v : *s)
                if (std::isnan(v)) v = 0.0;
        }
        // Open, high and low of slots without snapshots become the filled close, giving a flat
        // bar.
        for (size_t k = 0; k < kSlots; ++k) {
            if (std::isnan(open[k])) open[k] = close[k];
            if (std::isnan(high[k])) high[k] = close[k];
            if (std::isnan(low[k])) low[k] = close[k];
        }
    }

    SelectionPrepared out;
    out.symbol = std::string(code);
    if (need_snapshots) {
        for (size_t k = 0; k < kSlots; ++k) {
            // The return base is the slot's open unless it lies within 1e-12 of zero, then the
            // previous close (slot 0 uses its own close) floored at 1e-6. Example: open 10, close
            // 10.2 gives 0.02.
            const double prev = k == 0 ? close[0] : close[k - 1];
            const double base = std::fabs(open[k]) > 1e-12 ? open[k] : nan_max(prev, 1e-6);
            out.returns[k] = close[k] / base - 1.0;
            // Amplitude is the high-low range over the previous close; book tilt is (bid - ask) /
            // (bid + ask), between -1 and 1 for non-negative depths.
            out.amplitude[k] = (high[k] - low[k]) / (std::fabs(prev) + 1e-6);
            out.book_tilt[k] = (mean_bid[k] - mean_ask[k]) / (mean_bid[k] + mean_ask[k] + 1e-6);
        }
    }
    if (need_trades) {
        // Ratios compare each minute with the trailing five-minute mean that includes it: volumes
        // 100, 100, 100, 100, 100, 600 give a slot-5 ratio of 600 / 200 = 3.
        const Series mv = trailing_mean5(volume);
        const Series mt = trailing_mean5(turnover);
        for (size_t k = 0; k < kSlots; ++k) {
            out.volume[k] = volume[k];
            out.volume_ratio[k] = volume[k] / (mv[k] + 1e-6);
            out.turnover_ratio[k] = turnover[k] / (mt[k] + 1e-6);
            // Buy share of flagged turnover; a slot with neither buy nor sell turnover gives 0.
            out.buy_ratio[k] = buy[k] / (buy[k] + sell[k] + 1e-6);
        }
    }
    return out;
}

}  // namespace qv::meeting
