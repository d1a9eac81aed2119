/*
 * Builds and parses NumPy .npy files. The writers emit a version 1.0 header holding a Python dict
 * literal, padded so the data starts 64-byte aligned, followed by the array's memory as is. The
 * reader loads the whole file and reads the header length for its version. It pulls dtype, order
 * and shape from the header text with regular expressions and checks them, with sizes, before
 * copying the data.
 */
#include "tail_v4_pipeline/npy.hpp"

#include <cstring>
#include <regex>

#include "backup_store/file_io.hpp"

namespace qv::tail_v4 {

namespace bs = qv::backup_store;

namespace {

std::string header_bytes(const std::string& dict)
{
    // magic, version 1.0, little-endian u16 length; the header is padded with blanks and ends in
    // a line feed so that the data starts on a multiple of 64 bytes.
    std::string h = dict;
    // Six magic bytes, two version bytes and two length bytes.
    const size_t pre = 10;
    size_t total = pre + h.size() + 1;
    // Example: a 70-byte dict gives total 81 and pad 47, so h is 118 bytes and the data starts at
    // byte 128.
    const size_t pad = (64 - total % 64) % 64;
    h.append(pad, ' ');
    h.push_back('\n');
    std::string out("\x93NUMPY\x01\x00", 8);
    const uint16_t len = static_cast<uint16_t>(h.size());
    // The length is written low byte first whatever the host order.
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    return out + h;
}

}  // namespace

std::string npy_bytes_f32(const std::vector<float>& data, size_t rows, size_t cols)
{
    std::string s = header_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                                 std::to_string(cols) + "), }");
    // Callers must pass rows * cols values; the size is not checked against the shape.
    s.append(reinterpret_cast<const char*>(data.data()), data.size() * 4);
    return s;
}

std::string npy_bytes_i32(const std::vector<int32_t>& data)
{
    std::string s = header_bytes("{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(data.size()) +
                                 ",), }");
    s.append(reinterpret_cast<const char*>(data.data()), data.size() * 4);
    return s;
}

Result<NpyF32> read_npy_f32(const std::string& path, size_t ndim)
{
    int err = 0;
    char stage = 0;
    auto body = bs::read_whole_file(path, err, stage);
    if (!body) return io_error(bs::sys_text(err));
    const std::string& b = *body;
    if (b.size() < 10 || std::memcmp(b.data(), "\x93NUMPY", 6) != 0) return value_error("not a .npy file");
    const unsigned major = static_cast<unsigned char>(b[6]);
    size_t hlen = 0, pos = 0;
    if (major == 1) {
        // Version 1 stores a little-endian u16 length at bytes 8-9; versions 2 and 3 store a u32
        // at bytes 8-11, copied here in host order.
        hlen = static_cast<unsigned char>(b[8]) | (static_cast<size_t>(static_cast<unsigned char>(b[9])) << 8);
        pos = 10;
    } else if (major == 2 || major == 3) {
        if (b.size() < 12) return value_error("truncated .npy header");
        uint32_t l;
        std::memcpy(&l, b.data() + 8, 4);
        hlen = l;
        pos = 12;
    } else {
        return value_error("unsupported .npy version " + std::to_string(major));
    }
    // Earlier checks guarantee b.size() >= pos, so the subtraction cannot wrap.
    if (b.size() - pos < hlen) return value_error("truncated .npy header");
    const std::string header = b.substr(pos, hlen);
    pos += hlen;
    std::smatch m;
    // Only the exact text '<f4' passes; '=f4' or '>f4' is rejected.
    if (!std::regex_search(header, m, std::regex(R"('descr'\s*:\s*'([^']*)')")) || m[1] != "<f4")
        return value_error("dtype must be '<f4': " + header);
    if (!std::regex_search(header, m, std::regex(R"('fortran_order'\s*:\s*(True|False))")) || m[1] != "False")
        return value_error("fortran_order arrays are not supported");
    if (!std::regex_search(header, m, std::regex(R"('shape'\s*:\s*\(([^)]*)\))")))
        return value_error("no shape in .npy header");
    NpyF32 out;
    const std::string dims = m[1];
    std::regex num(R"(\d+)");
    // Each run of digits becomes one dimension: "(3, 4)" gives {3, 4}, "(5,)" gives {5}, and "()"
    // gives none.
    for (auto it = std::sregex_iterator(dims.begin(), dims.end(), num); it != std::sregex_iterator(); ++it)
        out.shape.push_back(std::stoull(it->str()));
    if (out.shape.size() != ndim)
        return value_error("expected " + std::to_string(ndim) + " dimensions, found " + std::to_string(out.shape.size()));
    size_t count = 1;
    for (size_t d : out.shape) {
        // Keeps count * 4 within size_t; a zero dimension skips the test and makes the count 0.
        if (d && count > (SIZE_MAX / 4) / d) return value_error("array too large");
        count *= d;
    }
    // Bytes after the data are ignored.
    if ((b.size() - pos) / 4 < count) return value_error("truncated .npy data");
    out.data.resize(count);
    std::memcpy(out.data.data(), b.data() + pos, count * 4);
    return out;
}

}  // namespace qv::tail_v4
