/*
 * Encodes and decodes the fixed-offset rows of versioned backup files and supplies the text
 * helpers their code fields need. encode_v3_row ends each version-3 row with an additive checksum,
 * which first_bad_v3_row recomputes to find damaged rows. DynamicRecord::from_bytes decodes
 * version-2 rows whole. Codes reach callers through utf8_lossy, which copies valid UTF-8
 * unchanged, and code_value reads a code as a number through a strict syntax check placed in front
 * of std::from_chars.
 */
#include "backup_store/format.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qv::backup_store {

// Zeroes all 64 bytes first so the reserved tail after offset 32 is always written as zeros; the
// 64-bit record count lands unaligned at offset 12.
void Header::write(uint8_t* p) const
{
    std::memset(p, 0, kHeaderSize);
    std::memcpy(p, kMagic, sizeof kMagic);
    store<uint32_t>(p + 8, version);
    store<uint64_t>(p + 12, record_count);
    store<uint32_t>(p + 20, record_size);
    store<uint32_t>(p + 24, factor_count);
    store<uint32_t>(p + 28, chunk_count);
}

// Row layout: date at 0, 16 code bytes at 8, timestamp at 24, n floats from 32, checksum at 32 +
// 4n. Each 64-bit field adds its low and high halves, e.g. a date of 0x100000002 adds 2 + 1 = 3.
uint32_t v3_checksum(const uint8_t* row, uint64_t n)
{
    uint32_t sum = 0;
    uint64_t date = load<uint64_t>(row);
    uint64_t ts = load<uint64_t>(row + 24);
    sum += static_cast<uint32_t>(date) + static_cast<uint32_t>(date >> 32);
    for (size_t i = 0; i < kV3CodeBytes; ++i) sum += row[8 + i];
    sum += static_cast<uint32_t>(ts) + static_cast<uint32_t>(ts >> 32);
    const uint8_t* f = row + 32;
    for (uint64_t j = 0; j < n; ++j) sum += load<uint32_t>(f + 4 * j);
    return sum;
}

uint64_t first_bad_v3_row(const uint8_t* rows, uint64_t count, uint64_t stride, uint64_t n)
{
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* row = rows + i * stride;
        if (v3_checksum(row, n) != v3_stored_checksum(row, n)) return i;
    }
    return count;
}

void encode_v3_row(uint8_t* dst, const backup_reader::TaskResult& r, uint64_t n)
{
    store<int64_t>(dst, r.date);
    // No terminator is written; the 16-byte field stays zero-ended only because the caller
    // zero-fills dst and keeps the code at 15 bytes or fewer, which v3_code_bytes relies on.
    std::memcpy(dst + 8, r.code.data(), r.code.size());
    store<int64_t>(dst + 24, r.timestamp);
    // Factors beyond n are dropped; with fewer, the missing slots keep the caller's zero fill.
    uint64_t m = r.facs.size() < n ? r.facs.size() : n;
    if (m) std::memcpy(dst + 32, r.facs.data(), 4 * m);
    // The checksum is computed from dst, so it must be stored after every other field.
    store<uint32_t>(dst + 32 + 4 * n, v3_checksum(dst, n));
}

std::string read_v3_code(const uint8_t* row) { return utf8_lossy(v3_code_bytes(row)); }

std::vector<float> read_v3_all_factors(const uint8_t* row, uint64_t n)
{
    std::vector<float> out(n);
    if (n) std::memcpy(out.data(), row + 32, 4 * n);
    return out;
}

// Both ends are inclusive: start 2, end 4 gives 3 floats read from byte 40.
std::vector<float> read_v3_factors_range(const uint8_t* row, uint64_t start, uint64_t end)
{
    if (end < start) return {};
    std::vector<float> out(end - start + 1);
    std::memcpy(out.data(), row + 32 + 4 * start, 4 * out.size());
    return out;
}

qv::Result<DynamicRecord> DynamicRecord::from_bytes(const uint8_t* data, size_t len, uint64_t n)
{
    // Need is 68 + 8n bytes, e.g. 84 for n = 2; the bound on n rejects counts where that sum would
    // wrap.
    uint64_t need = v2_record_size(n);
    if (n > (std::numeric_limits<uint64_t>::max() - 68) / 8 || len < need)
        return qv::value_error("Insufficient bytes for record");
    DynamicRecord r;
    r.date = load<int64_t>(data);
    r.code_number = load<uint64_t>(data + 8);
    r.timestamp = load<int64_t>(data + 16);
    r.stored_factor_count = load<uint32_t>(data + 24);
    r.code_length = load<uint32_t>(data + 28);
    std::memcpy(r.code, data + 32, kV2CodeBytes);
    r.factors.resize(n);
    // Stored doubles are narrowed to float, losing precision beyond float.
    for (uint64_t j = 0; j < n; ++j) r.factors[j] = static_cast<float>(load<double>(data + 64 + 8 * j));
    r.checksum = load<uint32_t>(data + 64 + 8 * n);
    return r;
}

std::string DynamicRecord::code_text() const
{
    // code_length comes from the file, so it is clamped to the 32-byte field.
    size_t len = code_length < kV2CodeBytes ? code_length : kV2CodeBytes;
    return utf8_lossy({reinterpret_cast<const char*>(code), len});
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or the length of its
// maximal valid prefix negated (at least -1) when it is invalid.
inline int utf8_step(const unsigned char* s, size_t n, size_t i)
{
    // For E0, ED, F0 and F4 the second byte gets a narrower range, excluding overlong forms,
    // UTF-16 surrogates and code points above U+10FFFF; C0, C1, F5 and up and stray continuation
    // bytes fail at once.
    unsigned char b = s[i];
    if (b < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    else return -1;
    for (int k = 1; k < len; ++k) {
        // A sequence cut short by the input's end or a bad continuation reports the bytes checked
        // so far: E2 82 41 returns -2, so the caller resumes at 41.
        if (i + k >= n) return -k;
        unsigned char c = s[i + k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return -k;
    }
    return len;
}

}  // namespace

bool utf8_valid(std::string_view bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        if (s[i] < 0x80) { ++i; continue; }
        int step = utf8_step(s, n, i);
        if (step < 0) return false;
        i += step;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    if (utf8_valid(bytes)) return std::string(bytes);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    std::string out;
    out.reserve(n + 8);
    while (i < n) {
        int step = utf8_step(s, n, i);
        if (step > 0) {
            out.append(bytes.data() + i, step);
            i += step;
        } else {
            // -step is at least 1, so each invalid stretch becomes one U+FFFD and the loop always
            // advances.
            out += "\xEF\xBF\xBD";
            i += -step;
        }
    }
    return out;
}

bool parse_decimal(std::string_view s, double& out)
{
    if (s.empty()) return false;
    size_t i = 0;
    bool neg = false;
    // from_chars accepts no leading '+', so the sign is stripped here and applied at the end; a
    // sign before nan is accepted and dropped.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    std::string_view body = s.substr(i);
    auto iequals = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k) {
            char c = a[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != b[k]) return false;
        }
        return true;
    };
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (iequals(body, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // digits [. digits] [e [sign] digits], with at least one digit in the mantissa
    size_t k = 0, mant = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++mant;
    if (k < body.size() && body[k] == '.') {
        ++k;
        while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++mant;
    }
    if (mant == 0) return false;
    if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
        ++k;
        if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
        size_t exp = 0;
        while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++exp;
        if (exp == 0) return false;
    }
    // These checks refuse inputs such as ".", "1e", "1e+" and any space before from_chars sees
    // them.
    if (k != body.size()) return false;
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves v untouched on range errors: overflow is infinity, underflow zero.
        bool big = false;
        size_t e = body.find_first_of("eE");
        std::string_view m = body.substr(0, e);
        long exp = 0;
        if (e != std::string_view::npos) {
            std::string_view es = body.substr(e + 1);
            bool eneg = !es.empty() && es[0] == '-';
            if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
            // Exponent digits stop accumulating past 100000, so a very long exponent cannot
            // overflow long.
            for (char c : es) exp = exp > 100000 ? exp : exp * 10 + (c - '0');
            if (eneg) exp = -exp;
        }
        // position of the first non-zero digit relative to the point decides the magnitude
        long lead = 0;
        size_t dot = m.find('.');
        std::string_view ip = m.substr(0, dot);
        size_t nz = ip.find_first_not_of('0');
        if (nz != std::string_view::npos) lead = static_cast<long>(ip.size() - nz);
        else if (dot != std::string_view::npos) {
            std::string_view fp = m.substr(dot + 1);
            size_t f = fp.find_first_not_of('0');
            // -100000 makes an all-zero mantissa come out as zero whatever the exponent.
            lead = f == std::string_view::npos ? -100000 : -static_cast<long>(f);
        }
        // Only the sign of lead + exp matters: "123e400" gives 3 + 400 > 0, infinity;
        // "0.0001e-400" gives -3 - 400, zero.
        big = lead + exp > 0;
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

double code_value(std::string_view code)
{
    double v;
    return parse_decimal(code, v) ? v : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace qv::backup_store
