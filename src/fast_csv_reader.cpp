/*
 * Reads one stock-day CSV file of trades or ten-level order-book snapshots from a dated directory
 * tree and turns each line into a fixed record. A public read checks the stock code, builds the
 * file name and resolves it against the data roots. read_file then either reads a small file into
 * a buffer and parses it on the calling thread, or maps a large one, cuts its data region into
 * line-aligned chunks with split_chunks and parses those on a thread pool. Each chunk goes through
 * parse_lines, which hands every non-empty line to parse_line or parse_market_line; these split
 * columns with Columns and convert fields with the lenient integer, fast float and time helpers.
 * Chunk results keep file order and are returned as runs or joined by concatenate.
 */
#include "fast_csv_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/pool.hpp"

namespace qv::fast_csv_reader {
namespace {

// Eight hours in microseconds, 8 * 3600 * 1,000,000 = 28,800,000,000, added to exchange UTC times
// to get the UTC+8 wall clock.
constexpr int64_t kUtc8OffsetUs = 28'800'000'000LL;
constexpr int64_t kUsPerSec = 1'000'000LL;
constexpr int64_t kSecPerDay = 86'400;
constexpr int64_t kMorningOpen = 9 * 3600 + 30 * 60;     // 09:30:00
constexpr int64_t kMorningClose = 11 * 3600 + 30 * 60;   // 11:30:00
constexpr int64_t kAfternoonOpen = 13 * 3600;            // 13:00:00
constexpr int64_t kAfternoonFoldEnd = 14 * 3600 + 57 * 60;  // 14:57:00, continuous trading ends
// The gap from 11:30:00 to 13:00:00 is 90 * 60 = 5,400 seconds; subtracting it moves 13:00:00 onto
// 11:30:00 and 14:57:00 onto 13:27:00.
constexpr int64_t kLunchBreakSec = 5'400;

// Trade lines use columns 0 to 14 only, so Columns stops at the fifteenth comma and ignores any
// text after it.
constexpr size_t kTradeColumns = 15;
// Snapshot lines reach column 60: the tenth book level ends at 24 + 4 * 9 = 60.
constexpr size_t kMarketColumns = 61;
// Upper bounds on the chunk count of the mapped path; the real count is also limited by the thread
// count and by how many distinct line starts split_chunks finds.
constexpr size_t kMaxTradeChunks = 32;
constexpr size_t kMaxMarketChunks = 16;

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Splits at every comma into at most N views; missing columns stay empty.
template <size_t N>
struct Columns {
    // Entries the line never reaches stay empty views, and the converters read an empty field as
    // 0.
    std::array<std::string_view, N> col{};

    explicit Columns(std::string_view line) {
        // Commas are found eight bytes at a time (exact per-byte test, no false hits), which
        // avoids a branch per byte on these short fields.
        const char* p = line.data();
        const size_t n = line.size();
        size_t start = 0;
        size_t c = 0;
        size_t i = 0;
        constexpr uint64_t kCommas = 0x2c2c2c2c2c2c2c2cull;
        constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            const uint64_t x = w ^ kCommas;
            // XOR turns each comma byte into zero; this expression then sets the top bit of
            // exactly the zero bytes, and masking each top bit off before the add keeps carries
            // from spilling into the next byte.
            uint64_t hits = ~(((x & kLow7) + kLow7) | x | kLow7);
            while (hits != 0) {
                // With a little-endian load the lowest set bit belongs to the earliest comma in
                // the word, and shifting its bit index right by three gives the byte offset.
                const size_t at = i + size_t(__builtin_ctzll(hits) >> 3);
                col[c++] = std::string_view(p + start, at - start);
                // Once N fields are filled the rest of the line is dropped; this also keeps c
                // below N for the final assignment after the loops.
                if (c == N) return;
                start = at + 1;
                // Clears the lowest set bit so the next comma in the same word is visited.
                hits &= hits - 1;
            }
        }
        // The tail of fewer than eight bytes is checked one byte at a time.
        for (; i < n; ++i) {
            if (p[i] != ',') continue;
            col[c++] = std::string_view(p + start, i - start);
            if (c == N) return;
            start = i + 1;
        }
        // The text after the last comma, or the whole line when it has none, becomes the last
        // field.
        col[c] = std::string_view(p + start, n - start);
    }
    std::string_view operator[](size_t i) const { return col[i]; }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Skips spaces and tabs, reads one optional sign, then accumulates decimal digits in U until the
// first non-digit; the sign goes out through negative and the caller applies it. For "  -12.7" it
// sets negative and returns 12.
template <class U>
U lenient_unsigned_accumulate(std::string_view s, bool& negative) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    U acc = 0;
    for (; i < s.size(); ++i) {
        // Unsigned subtraction turns characters below '0' into huge values, so one comparison
        // rejects both sides of the digit range.
        const unsigned d = unsigned(static_cast<unsigned char>(s[i])) - unsigned('0');
        if (d > 9) break;
        acc = U(acc * U(10) + U(d));  // wraps instead of overflowing
    }
    return acc;
}

// White space as the standard library's trim sees it (Unicode White_Space).
size_t utf8_space_len(std::string_view s, size_t i) {
    // Returns the byte length of the white-space character that starts at i, or 0 when none starts
    // there; a multi-byte form matches only if all its bytes lie inside s.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && i + 1 < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        return (d == 0x85 || d == 0xa0) ? 2 : 0;
    }
    if (c == 0xe1 && i + 2 < s.size()) {
        return (uint8_t(s[i + 1]) == 0x9a && uint8_t(s[i + 2]) == 0x80) ? 3 : 0;
    }
    if (c == 0xe2 && i + 2 < s.size()) {
        const unsigned char d = uint8_t(s[i + 1]), e = uint8_t(s[i + 2]);
        if (d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;
        if (d == 0x81 && e == 0x9f) return 3;
        return 0;
    }
    if (c == 0xe3 && i + 2 < s.size()) {
        return (uint8_t(s[i + 1]) == 0x80 && uint8_t(s[i + 2]) == 0x80) ? 3 : 0;
    }
    return 0;
}

// Strips white space from both ends. At the end it tries sequences of one, two and three bytes and
// accepts one only when a white-space character begins there and ends exactly at the end of s.
std::string_view trim_unicode_space(std::string_view s) {
    while (!s.empty()) {
        const size_t n = utf8_space_len(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        bool trimmed = false;
        for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            const size_t at = s.size() - n;
            if (utf8_space_len(s, at) == n) {
                s.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) break;
    }
    return s;
}

// Only a is lowered, so b must already be lower-case, as the literals passed in are.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// General text-to-double conversion: optional sign, decimal or exponent notation, "inf",
// "infinity" and "nan" in any case; the whole (trimmed) text must be consumed.
double parse_f64_standard(std::string_view raw) {
    // Invalid UTF-8 reads as NaN before any trimming.
    if (!is_valid_utf8(raw)) return std::nan("");
    std::string_view s = trim_unicode_space(raw);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A second sign, as in "+-1", or a sign with nothing after it, is unreadable.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nan("");
    if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (ascii_iequal(s, "nan")) return std::nan("");
    const char c0 = s[0];
    // Inf and nan were handled above, so the text must now start with a digit or a dot; words such
    // as "infx" end here as NaN.
    if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return std::nan("");
    double value = 0.0;
    // from_chars takes no leading sign, which is why the sign was stripped above and is put back
    // at the end.
    const auto res = std::from_chars(s.data(), s.data() + s.size(), value,
                                     std::chars_format::general);
    // Trailing characters, as in "1.5x", make the whole field NaN.
    if (res.ptr != s.data() + s.size()) return std::nan("");
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched; strtod gives the rounded infinity or zero.
        const std::string copy(s);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (res.ec != std::errc()) {
        return std::nan("");
    }
    return negative ? -value : value;
}

// Walks text line by line with memchr, and a missing final line feed still yields the last line.
// parse_one returns an optional, and only engaged results are appended.
template <class Record, class LineFn>
void parse_lines(std::string_view text, std::vector<Record>& out, LineFn&& parse_one) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* line_end = nl ? nl : end;
        size_t len = size_t(line_end - p);
        // Only one carriage return directly before the line end is removed; a line left empty is
        // skipped.
        if (len > 0 && p[len - 1] == '\r') --len;
        if (len > 0) {
            if (auto rec = parse_one(std::string_view(p, len))) out.push_back(*rec);
        }
        p = nl ? nl + 1 : end;
    }
}

// Position just after the first line feed at or after pos, or end when there is none.
size_t after_next_newline(const char* base, size_t pos, size_t end) {
    if (pos >= end) return end;
    const void* nl = std::memchr(base + pos, '\n', end - pos);
    return nl ? size_t(static_cast<const char*>(nl) - base) + 1 : end;
}

struct ChunkRange {
    size_t begin;
    size_t end;
};

// Cuts [data_start, size) into at most k runs of whole lines; every line lies in exactly one run.
std::vector<ChunkRange> split_chunks(const char* base, size_t data_start, size_t size, size_t k) {
    // Requires k >= 1 and data_start <= size. Adding one to nominal makes k * nominal exceed d, so
    // all cut points fall inside the region or at its end. For d = 100 and k = 3, nominal is 34
    // and the cuts start 34 and 68 bytes past data_start, each then moved forward to the next line
    // start.
    const size_t d = size - data_start;
    const size_t nominal = d / k + 1;
    std::vector<size_t> starts(k + 1);
    starts[0] = data_start;
    for (size_t j = 1; j < k; ++j) {
        const size_t pos = data_start + j * nominal;
        // Cut points past the end clamp to size; several cuts landing in one long line move to the
        // same start and leave empty ranges.
        starts[j] = pos >= size ? size : after_next_newline(base, pos, size);
    }
    starts[k] = size;
    std::vector<ChunkRange> chunks;
    for (size_t j = 0; j < k; ++j) {
        const size_t b = starts[j];
        const size_t e = starts[j + 1];
        // Empty ranges are dropped, so fewer than k chunks can come back.
        if (b < e) chunks.push_back({b, e});
    }
    return chunks;
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// IO errors carry the errno value next to its text.
qv::Error os_failure(int err) {
    return qv::Error{qv::ErrorKind::IO, os_error_text(err), err};
}

// Closes the descriptor on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Mapping {
    // MAP_FAILED marks that nothing is mapped, because that value, not null, is what mmap returns
    // on failure.
    void* addr = MAP_FAILED;
    size_t len = 0;
    ~Mapping() {
        if (addr != MAP_FAILED) ::munmap(addr, len);
    }
};

// Each of these could add a path step to the file name or, for NUL, end early the C string that
// open receives.
bool code_is_safe(std::string_view code) {
    if (code.find('/') != std::string_view::npos) return false;
    if (code.find('\\') != std::string_view::npos) return false;
    if (code.find('\0') != std::string_view::npos) return false;
    if (code.find("..") != std::string_view::npos) return false;
    return true;
}

// Builds "<code>_<date>_<kind>.csv".
std::string file_name_for(std::string_view code, int64_t date, std::string_view kind) {
    std::string name(code);
    name += '_';
    name += std::to_string(date);
    name += '_';
    name += kind;
    name += ".csv";
    return name;
}

// Adds a slash after root only when it lacks one; an empty root gives a relative path that starts
// at the date.
std::string join_path(std::string_view root, int64_t date, std::string_view kind,
                      std::string_view file_name) {
    std::string p(root);
    if (!p.empty() && p.back() != '/') p += '/';
    p += std::to_string(date);
    p += '/';
    p += kind;
    p += '/';
    p += file_name;
    return p;
}

// Any stat failure, a permission error included, counts as absent.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A worker thread of a pool parses on that pool; any other caller uses the shared pool. Nested
// calls thus never wait on an arena they are already part of.
template <class Record, class ChunkFn>
Chunks<Record> parse_parallel(const char* base, size_t data_start, size_t size,
                                   size_t max_chunks, ChunkFn&& parse_text) {
    // A nonzero worker concurrency is taken to mean the caller already runs on a pool worker.
    const size_t here = qv::pool::worker_concurrency();
    const bool nested = here > 0;
    const size_t threads = nested ? here : qv::pool::shared_size();
    // At least one chunk and at most max_chunks, otherwise one per available thread.
    const size_t k = std::min(std::max<size_t>(threads, 1), max_chunks);
    const std::vector<ChunkRange> chunks = split_chunks(base, data_start, size, k);
    // Each task writes only its own slot j, so the results need no lock and keep file order
    // whatever order the tasks finish in.
    Chunks<Record> parts(chunks.size());
    auto parse_one = [&](size_t j) {
        const ChunkRange c = chunks[j];
        parts[j] = parse_text(std::string_view(base + c.begin, c.end - c.begin));
    };
    if (nested) {
        qv::pool::parallel_for_here(size_t(0), chunks.size(), parse_one);
    } else {
        qv::pool::shared_arena().parallel_for(size_t(0), chunks.size(), parse_one);
    }
    return parts;
}

enum class DataRegion { AfterHeader, WholeText };

// Reads one file below the threshold on the calling thread, or maps it and parses its data region
// in parallel chunks at or above it.
template <class Record, class ChunkFn>
Result<Chunks<Record>> read_file(const std::string& path, uint64_t threshold,
                                      size_t max_chunks, DataRegion whole_file_region,
                                      ChunkFn&& parse_text) {
    // f owns the descriptor, so every early return below closes it.
    Fd f;
    do {
        // O_NONBLOCK lets open return at once on a FIFO, which the mode checks below then reject;
        // an open cut short by a signal is retried.
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) return os_failure(errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return os_failure(errno);
    // Directories, pipes and devices have no size to trust: reading one could block or never end.
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return qv::Error{qv::ErrorKind::IO, "not a regular file", EINVAL};
    const uint64_t size = uint64_t(st.st_size);

    // Empty files always take the buffer path, which keeps a zero length away from mmap.
    if (size < threshold || size == 0) {
        // One spare byte shows the end of the file without a second read buffer; a file that
        // grew meanwhile is read to its new end.
        size_t cap = size_t(size) + 1;
        std::unique_ptr<char[]> buf(new char[cap]);
        size_t got = 0;
        while (true) {
            // With a size of 100, cap is 101: the first read normally returns 100 bytes, the next
            // returns 0 and the loop ends without growing; only a file that grew fills the buffer
            // and doubles it.
            if (got == cap) {
                std::unique_ptr<char[]> bigger(new char[cap * 2]);
                std::memcpy(bigger.get(), buf.get(), got);
                buf = std::move(bigger);
                cap *= 2;
            }
            const ssize_t r = ::read(f.fd, buf.get() + got, cap - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                return os_failure(errno);
            }
            if (r == 0) break;
            got += size_t(r);
        }
        std::string_view view(buf.get(), got);
        // The whole text is checked before any parsing, so one bad byte fails the read.
        if (!is_valid_utf8(view)) return qv::Error{qv::ErrorKind::IO, kInvalidUtf8, 0};
        // Trade reads pass AfterHeader and lose their header line here.
        if (whole_file_region == DataRegion::AfterHeader) {
            // A file without a line feed is a lone header line and holds no data.
            const size_t nl = view.find('\n');
            view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
        }
        Chunks<Record> one;
        // The buffer path always returns exactly one run, possibly empty.
        one.push_back(parse_text(view));
        return one;
    }

    Mapping m;
    m.len = size_t(size);
    // The mapping is read-only, and m unmaps it on every return; the records hold only numbers, so
    // nothing refers to the mapping afterwards.
    m.addr = ::mmap(nullptr, m.len, PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (m.addr == MAP_FAILED) return os_failure(errno);
    ::madvise(m.addr, m.len, MADV_SEQUENTIAL);
    const char* base = static_cast<const char*>(m.addr);
    const void* nl = std::memchr(base, '\n', m.len);
    // Without a line feed the file is a lone header line: no data region.
    const size_t data_start = nl ? size_t(static_cast<const char*>(nl) - base) + 1 : m.len;
    // A header with nothing after it gives zero runs here, while the buffer path gives one empty
    // run.
    if (data_start >= m.len) return Chunks<Record>{};
    return parse_parallel<Record>(base, data_start, m.len, max_chunks, parse_text);
}

template <class Record, class ChunkFn>
Result<Chunks<Record>> read_stock_day(std::string_view code, int64_t date,
                                           std::string_view kind, uint64_t threshold,
                                           size_t max_chunks, DataRegion whole_file_region,
                                           ChunkFn&& parse_text) {
    // Each failure (a rejected code or an unresolved path) is returned before any file is opened.
    if (!code_is_safe(code)) {
        return qv::value_error("股票代码不能包含路径分隔符或 \"..\": " + std::string(code));
    }
    const std::string file_name = file_name_for(code, date, kind);
    auto path = resolve_stock_path(date, kind, file_name);
    if (!path) return path.error();
    return read_file<Record>(*path, threshold, max_chunks, whole_file_region, parse_text);
}

template <class Record>
std::vector<Record> concatenate(Chunks<Record>&& chunks) {
    // A single run is moved out without copying; zero runs fall through to the loop and give an
    // empty vector.
    if (chunks.size() == 1) return std::move(chunks[0]);
    size_t total = 0;
    for (const auto& c : chunks) total += c.size();
    std::vector<Record> out;
    out.reserve(total);
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

}  // namespace

// Strict UTF-8: lead bytes outside the three ranges below, truncated sequences, bad continuation
// bytes, overlong three- and four-byte forms, surrogate values and values above the Unicode
// maximum all return false. Two-byte overlongs are excluded by the lead range itself.
bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            // A byte with its top bit set stops the word scan, and the byte-wise step below takes
            // over at the start of that word.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return false;
        i += len;
    }
    return true;
}

int64_t parse_i64_lenient(std::string_view text) {
    bool negative = false;
    const uint64_t acc = lenient_unsigned_accumulate<uint64_t>(text, negative);
    // Negation happens in unsigned arithmetic, so "-9223372036854775808" yields the minimum int64
    // without signed overflow, and larger magnitudes wrap modulo 2^64.
    return static_cast<int64_t>(negative ? uint64_t(0) - acc : acc);
}

int32_t parse_i32_lenient(std::string_view text) {
    bool negative = false;
    const uint32_t acc = lenient_unsigned_accumulate<uint32_t>(text, negative);
    // The 32-bit form wraps modulo 2^32, so "4294967297" reads 1.
    return static_cast<int32_t>(negative ? uint32_t(0) - acc : acc);
}

// Tries three routes in turn: a one-pass parse of plain integers and decimals, then a character
// scan that sends exponents, other characters and long text to parse_f64_standard, then a
// digit-by-digit accumulation in double or int64.
double parse_f64_fast(std::string_view s) {
    // The common shapes "[sign]digits[.digits]" in one pass, with the arithmetic of the rules below
    // (exact while the digit runs stay within 15 digits).
    {
        const size_t n = s.size();
        size_t i = 0;
        bool negative = false;
        if (n > 0 && (s[0] == '+' || s[0] == '-')) {
            negative = s[0] == '-';
            i = 1;
        }
        const size_t int_begin = i;
        uint64_t iv = 0;
        while (i < n && unsigned(s[i] - '0') <= 9) iv = iv * 10 + unsigned(s[i++] - '0');
        const size_t int_digits = i - int_begin;
        // For "123", int_digits is 3 and 123.0 returns here.
        if (i == n && int_digits <= 15) {
            // Digits alone negate as an integer: "-" and "-0" read +0.0.
            return double(negative ? -int64_t(iv) : int64_t(iv));
        }
        if (i < n && s[i] == '.' && int_digits <= 15) {
            const size_t frac_begin = ++i;
            uint64_t fv = 0;
            while (i < n && unsigned(s[i] - '0') <= 9) fv = fv * 10 + unsigned(s[i++] - '0');
            const size_t frac_digits = i - frac_begin;
            if (i == n && frac_digits <= 15) {
                static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
                // For "12.50", iv is 12, fv is 50 and frac_digits is 2, so 12 + 50 / 100 = 12.5;
                // "1." has no fraction digits and gives 1 + 0 / 1 = 1.0.
                const double v = double(iv) + double(fv) / kPow10[frac_digits];
                return negative ? -v : v;
            }
        }
    }
    // Text reaching this point holds a digit run longer than 15 or some other character; the scan
    // decides whether the simple arithmetic can still serve.
    bool has_dot = false;
    bool has_exp = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') continue;
        if (c == '.') {
            has_dot = true;
        } else if (c == 'e' || c == 'E') {
            has_exp = true;
        } else if ((c == '+' || c == '-') && (i == 0 || s[i - 1] == 'e' || s[i - 1] == 'E')) {
            // a sign in front or right after the exponent mark
        } else {
            return parse_f64_standard(s);
        }
    }
    if (has_exp) return parse_f64_standard(s);
    // Very long digit runs lose exactness on the fast path; the standard conversion rounds them
    // correctly.
    if (s.size() > 40) return parse_f64_standard(s);

    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Decimals with a run longer than 15 digits land here; a trailing dot with nothing after it
    // leaves frac at 0.
    if (has_dot) {
        double int_part = 0.0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            int_part = int_part * 10.0 + double(s[i] - '0');
            ++i;
        }
        double frac = 0.0;
        double div = 1.0;
        if (i < s.size() && s[i] == '.' && i + 1 < s.size()) {
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                frac = frac * 10.0 + double(s[i] - '0');
                div *= 10.0;
                ++i;
            }
        }
        const double v = int_part + frac / div;
        return negative ? -v : v;
    }
    // Integers of 16 to 18 digits are summed here; eighteen nines, 999,999,999,999,999,999, still
    // fit below the int64 maximum.
    if (s.size() - i > 18) return parse_f64_standard(s);  // would overflow 64-bit accumulation
    int64_t acc = 0;
    for (; i < s.size(); ++i) acc = acc * 10 + (s[i] - '0');
    return double(negative ? -acc : acc);
}

int64_t exchange_us_to_local_sec(int64_t t_us) {
    // Adding in unsigned arithmetic makes extreme inputs wrap instead of overflow. For t_us =
    // 1,000,000 it gives 28,801,000,000 / 1,000,000 = 28,801.
    const int64_t shifted = int64_t(uint64_t(t_us) + uint64_t(kUtc8OffsetUs));  // wraps
    return shifted / kUsPerSec;
}

std::optional<int64_t> afternoon_fold_shift(int64_t t_us) {
    // Whole seconds first, then the eight-hour offset in seconds, then the second of the local
    // day.
    const int64_t sec = int64_t(uint64_t(t_us / kUsPerSec) + uint64_t(28'800));
    int64_t s = sec % kSecPerDay;
    // % keeps the sign of a negative dividend, so times before the epoch are moved into 0..86399.
    if (s < 0) s += kSecPerDay;
    // Both ends of each window are inclusive: 13:00:00, second 46,800, returns 5,400 and lands on
    // 41,400, the same second as an unshifted 11:30:00.
    if (s >= kAfternoonOpen && s <= kAfternoonFoldEnd) return kLunchBreakSec;
    if (s >= kMorningOpen && s <= kMorningClose) return int64_t(0);
    return std::nullopt;
}

std::optional<TradeRecord> parse_line(std::string_view line, bool with_retreat,
                                      bool with_afternoon_adjust) {
    if (line.empty()) return std::nullopt;
    const Columns<kTradeColumns> c(line);
    // The cancellation filter compares the raw text, so " 32" or "32.0" are kept even though flag
    // reads them as 32.
    if (!with_retreat && c[10] == "32") return std::nullopt;
    TradeRecord r;
    r.flag = parse_i32_lenient(c[10]);
    // Column 4 holds exchange microseconds; the fold shift is taken from the same raw value.
    const int64_t t = parse_i64_lenient(c[4]);
    int64_t sec = exchange_us_to_local_sec(t);
    if (with_afternoon_adjust) {
        const auto shift = afternoon_fold_shift(t);
        // With the adjust flag on, rows outside both windows are dropped instead of kept
        // unshifted.
        if (!shift) return std::nullopt;
        sec -= *shift;
    }
    r.time_sec = double(sec);
    // Prices and amounts are parsed as double and narrowed to float.
    r.price = float(parse_f64_fast(c[7]));
    r.volume = float(parse_f64_fast(c[8]));
    r.turnover = float(parse_f64_fast(c[9]));
    r.bid_order = parse_i64_lenient(c[14]);
    r.ask_order = parse_i64_lenient(c[13]);
    return r;
}

std::optional<MarketSnapshotRecord> parse_market_line(std::string_view line,
                                                      bool with_high_low_limited,
                                                      bool with_afternoon_adjust) {
    if (line.empty()) return std::nullopt;
    const Columns<kMarketColumns> c(line);
    // An empty first-level price parses as 0.0 and drops the snapshot; the NaN from unreadable
    // text compares unequal to 0 and keeps it.
    if (!with_high_low_limited) {
        if (parse_f64_fast(c[21]) == 0.0 || parse_f64_fast(c[23]) == 0.0) return std::nullopt;
    }
    const int64_t t = parse_i64_lenient(c[4]);
    if (t == 0) return std::nullopt;  // also the header line
    int64_t sec = exchange_us_to_local_sec(t);
    if (with_afternoon_adjust) {
        const auto shift = afternoon_fold_shift(t);
        if (!shift) return std::nullopt;
        sec -= *shift;
    }
    MarketSnapshotRecord r;
    // Level l reads four adjacent columns from 21 + 4 * l: ask price, ask volume, bid price, bid
    // volume; the tenth level (l = 9) uses columns 57 to 60.
    for (size_t l = 0; l < 10; ++l) {
        r.ask_prcs[l] = float(parse_f64_fast(c[21 + 4 * l]));
        r.ask_vols[l] = float(parse_f64_fast(c[22 + 4 * l]));
        r.bid_prcs[l] = float(parse_f64_fast(c[23 + 4 * l]));
        r.bid_vols[l] = float(parse_f64_fast(c[24 + 4 * l]));
    }
    r.time_sec = double(sec);
    r.last_prc = float(parse_f64_fast(c[6]));
    r.volume = float(parse_f64_fast(c[14]));
    r.turnover = float(parse_f64_fast(c[15]));
    r.ask_total_vol = float(parse_f64_fast(c[19]));
    r.bid_total_vol = float(parse_f64_fast(c[20]));
    return r;
}

std::vector<TradeRecord> parse_chunk(std::string_view text, bool with_retreat,
                                     bool with_afternoon_adjust) {
    std::vector<TradeRecord> out;
    // One record per 80 bytes is reserved as a capacity guess; more records just grow the vector.
    out.reserve(text.size() / 80 + 1);
    parse_lines(text, out, [&](std::string_view line) {
        return parse_line(line, with_retreat, with_afternoon_adjust);
    });
    return out;
}

std::vector<MarketSnapshotRecord> parse_market_chunk(std::string_view text,
                                                     bool with_high_low_limited,
                                                     bool with_afternoon_adjust) {
    std::vector<MarketSnapshotRecord> out;
    // The same capacity guess at one snapshot per 200 bytes.
    out.reserve(text.size() / 200 + 1);
    parse_lines(text, out, [&](std::string_view line) {
        return parse_market_line(line, with_high_low_limited, with_afternoon_adjust);
    });
    return out;
}

Result<std::string> resolve_stock_path(int64_t date, std::string_view kind,
                                       std::string_view file_name) {
    // A set, valid UTF-8 variable is the only root tried, and a missing file there is an error
    // with no fallback; an unset or non-UTF-8 value leads to the two default roots, tried in
    // order.
    const char* env = std::getenv(kRootEnvVar);
    if (env != nullptr && is_valid_utf8(env)) {
        std::string path = join_path(env, date, kind, file_name);
        if (path_exists(path)) return path;
        return qv::Error{qv::ErrorKind::FileNotFound,
                         "QUELVAN_LEVEL2_PATH 指定路径不存在: " + path, ENOENT};
    }
    for (std::string_view root : {kDefaultRoot, kSecondaryRoot}) {
        std::string path = join_path(root, date, kind, file_name);
        if (path_exists(path)) return path;
    }
    return qv::Error{qv::ErrorKind::FileNotFound,
                     "股票数据文件未找到: {root}/" + std::to_string(date) + "/" +
                         std::string(kind) + "/" + std::string(file_name),
                     ENOENT};
}

Result<Chunks<TradeRecord>> read_trade_chunks(std::string_view code, int64_t date,
                                              bool with_retreat, bool with_afternoon_adjust,
                                              uint64_t threshold) {
    // Trade files use AfterHeader, so the buffer path removes the header before parse_chunk sees
    // the text.
    return read_stock_day<TradeRecord>(
        code, date, kTradeKind, threshold, kMaxTradeChunks, DataRegion::AfterHeader,
        [&](std::string_view text) {
            return parse_chunk(text, with_retreat, with_afternoon_adjust);
        });
}

Result<Chunks<MarketSnapshotRecord>> read_market_chunks(std::string_view code, int64_t date,
                                                       bool with_high_low_limited,
                                                       bool with_afternoon_adjust,
                                                       uint64_t threshold) {
    // The whole-file path hands the header to the line parser, whose zero-time rule drops it.
    return read_stock_day<MarketSnapshotRecord>(
        code, date, kMarketKind, threshold, kMaxMarketChunks, DataRegion::WholeText,
        [&](std::string_view text) {
            return parse_market_chunk(text, with_high_low_limited, with_afternoon_adjust);
        });
}

Result<std::vector<TradeRecord>> read_trade_fast_inner(std::string_view code, int64_t date,
                                                       bool with_retreat,
                                                       bool with_afternoon_adjust,
                                                       uint64_t threshold) {
    auto chunks = read_trade_chunks(code, date, with_retreat, with_afternoon_adjust, threshold);
    // An error passes through unchanged; otherwise the runs are joined in file order.
    if (!chunks) return std::move(chunks).error();
    return concatenate(std::move(*chunks));
}

Result<std::vector<MarketSnapshotRecord>> read_market_fast_inner(std::string_view code,
                                                                 int64_t date,
                                                                 bool with_high_low_limited,
                                                                 bool with_afternoon_adjust,
                                                                 uint64_t threshold) {
    auto chunks = read_market_chunks(code, date, with_high_low_limited, with_afternoon_adjust,
                                     threshold);
    if (!chunks) return std::move(chunks).error();
    return concatenate(std::move(*chunks));
}

}  // namespace qv::fast_csv_reader
