#include "parquet_io/parquet_io.hpp"

#include "common/exit_guard.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace qv::parquet_io {

namespace {

// The directory of the binary that holds this code (the extension module, or a test program).
std::string own_directory()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&batch_rows_for_size), &info) == 0 || info.dli_fname == nullptr) return ".";
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

}  // namespace

int64_t batch_rows_for_size(uint64_t file_size)
{
    return file_size <= 10485760ull ? 8192 : file_size <= 104857600ull ? 16384 : 32768;
}

const Api* api(std::string& error)
{
    static std::once_flag once;
    static const Api* table = nullptr;
    static std::string load_error;
    std::call_once(once, [] {
        const std::string path = (std::filesystem::path(own_directory()) / "libquelvan_parquet.so").string();
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char* e = dlerror();
            load_error = "加载 Parquet 支持库失败: " + std::string(e ? e : path);
            return;
        }
        auto entry = reinterpret_cast<const Api* (*)()>(dlsym(h, "quelvan_parquet_api"));
        if (entry == nullptr) {
            load_error = "加载 Parquet 支持库失败: " + path + " 缺少 quelvan_parquet_api";
            return;
        }
        table = entry();  // the library stays loaded for the life of the process
        exit_guard::install();  // its teardown (Arrow's) too must wait for calls in flight
    });
    if (table == nullptr) error = load_error;
    return table;
}

}  // namespace qv::parquet_io
