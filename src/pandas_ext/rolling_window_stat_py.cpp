#include "binding/binding.hpp"
#include "pandas_ext/rolling_window_stat.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <tbb/task_group.h>

#include "common/pool.hpp"

namespace py = qv::py;
namespace pe = qv::pandas_ext;

namespace {

// Floats made while this thread waits for the pool, before their values are known, and given
// their values when taken: a float nobody else holds yet may still be written. A ring of bounded size;
// whatever is left unused is released with it.
class FloatStock {
public:
    static constexpr size_t kCapacity = size_t(1) << 18;
    // At most `limit` floats are ever made: no more than the list needs.
    explicit FloatStock(size_t limit) : limit_(limit) {}
    ~FloatStock() {
        for (; taken_ < made_; ++taken_) Py_DECREF(ring_[taken_ % kCapacity]);
    }
    FloatStock(const FloatStock&) = delete;
    FloatStock& operator=(const FloatStock&) = delete;

    size_t ready() const { return made_ - taken_; }
    bool full() const { return ready() == kCapacity || made_ == limit_; }
    void make(size_t count) {
        if (!ring_) ring_.reset(new PyObject*[kCapacity]);
        for (; count > 0 && !full(); --count) {
            PyObject* f = PyFloat_FromDouble(0.0);
            if (f == nullptr) py::throw_error_set();
            ring_[made_++ % kCapacity] = f;
        }
    }
    PyObject* take(double x) {
        if (taken_ < made_) {
            PyObject* f = ring_[taken_++ % kCapacity];
            if (Py_REFCNT(f) == 1) {
                reinterpret_cast<PyFloatObject*>(f)->ob_fval = x;
                return f;
            }
            Py_DECREF(f);
        }
        return PyFloat_FromDouble(x);
    }

private:
    std::unique_ptr<PyObject*[]> ring_;
    size_t limit_, made_ = 0, taken_ = 0;
};

// Python floats for out[lo, hi) into list[lo, hi): filled in place rather than through an
// intermediate vector of owned references. Floats are immutable, so a row whose value has the same
// bits as the row before shares that row's object: window extremes, medians and counts repeat over
// long runs, and a shared reference costs far less than a new float.
// Returns how many new floats it made.
size_t put_floats(PyObject* list, const double* out, size_t lo, size_t hi, FloatStock& stock) {
    size_t made = 0;
    PyObject* prev = lo > 0 ? PyList_GET_ITEM(list, Py_ssize_t(lo - 1)) : nullptr;
    uint64_t prev_bits = 0;
    if (prev != nullptr) std::memcpy(&prev_bits, &out[lo - 1], sizeof prev_bits);
    for (size_t i = lo; i < hi; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &out[i], sizeof bits);
        if (prev == nullptr || bits != prev_bits) {
            prev = stock.take(out[i]);
            if (prev == nullptr) py::throw_error_set();
            prev_bits = bits;
            ++made;
        } else {
            Py_INCREF(prev);
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), prev);
    }
    return made;
}

// The rows' values between the pool and the float builder. A fresh buffer of a million rows costs
// thousands of page faults and an unmap on every call, which the list's own floats then wait on, so
// one buffer stays allocated for the next call. Only a thread holding the GIL takes or returns it;
// a call that finds it taken (or needs more than kKeptRows) uses a buffer of its own.
constexpr size_t kKeptRows = size_t(1) << 24;

class Scratch {
public:
    explicit Scratch(size_t n) {
        Kept& k = kept();
        if (k.busy || n > kKeptRows) {
            own_.reset(new double[n]);
            data_ = own_.get();
            return;
        }
        if (k.size < n) {
            k.data.reset();
            k.data.reset(new double[n]);
            k.size = n;
        }
        k.busy = true;
        data_ = k.data.get();
    }
    ~Scratch() {
        if (!own_) kept().busy = false;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    double* get() const { return data_; }

private:
    struct Kept {
        std::unique_ptr<double[]> data;
        size_t size = 0;
        bool busy = false;
    };
    static Kept& kept() {
        static Kept k;
        return k;
    }
    std::unique_ptr<double[]> own_;
    double* data_ = nullptr;
};

// The result list. Building a million Python floats takes longer than computing the statistics, and
// only this thread may build them: the pool computes the blocks of rows while this thread turns
// each finished block into floats, in order. Blocks are claimed in order from one counter, so when
// the next block to build is not ready and its floats are made ahead (workers slow to wake, or busy
// elsewhere) this thread computes the next unclaimed one itself instead of waiting.
py::Object stat_list(const pe::WindowStatJob& job) {
    const size_t n = job.rows(), blocks = job.blocks();
    auto list = py::Object::steal(PyList_New(Py_ssize_t(n)));
    // Each block's rows are first written by the thread that computes them.
    const Scratch out(n);
    auto arena = qv::pool::shared_arena();
    if (blocks <= 1 || arena.size() < 2 || arena.serial()) {
        for (size_t b = 0; b < blocks; ++b) job.run_block(b, out.get());
        FloatStock none(0);
        put_floats(list.get(), out.get(), 0, n, none);
        return list;
    }
    enum : int { kPending = 0, kDone = 1, kFailed = 2 };
    std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[blocks]);
    for (size_t b = 0; b < blocks; ++b) state[b].store(kPending, std::memory_order_relaxed);
    std::vector<std::exception_ptr> errors(blocks);
    std::atomic<size_t> next{0};
    // Computes the next unclaimed block; false when every block is claimed.
    auto compute_next = [&] {
        const size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return false;
        int result = kDone;
        try {
            job.run_block(b, out.get());
        } catch (...) {
            errors[b] = std::current_exception();
            result = kFailed;
        }
        state[b].store(result, std::memory_order_release);
        return true;
    };
    tbb::task_group tasks;
    const size_t workers = std::min(blocks, arena.size() - 1);
    arena.execute([&] {
        for (size_t w = 0; w < workers; ++w) {
            tasks.run([&] {
                while (compute_next()) {
                }
            });
        }
    });
    // Every task ends before what it uses goes out of scope, on every path out of here.
    struct Join {
        qv::pool::Arena& arena;
        tbb::task_group& tasks;
        bool joined = false;
        void operator()() {
            if (!joined) arena.execute([&] { tasks.wait(); });
            joined = true;
        }
        ~Join() { (*this)(); }
    } join{arena, tasks};
    // While the next block is not ready, this thread makes ahead the floats the coming blocks will
    // likely need (judged by the share of new floats so far: results that repeat need few), which
    // only it can do; once it has those and no worker has taken the block yet (workers slow to wake
    // or busy elsewhere), it computes the block itself.
    FloatStock stock(n);
    size_t rows_put = 0, floats_made = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const size_t wanted = rows_put == 0 ? 2 * pe::WindowStatJob::kRowsPerBlock
                                            : size_t(double(FloatStock::kCapacity) * double(floats_made) /
                                                     double(rows_put));
        int st;
        while ((st = state[b].load(std::memory_order_acquire)) == kPending) {
            if (stock.ready() < wanted && !stock.full()) stock.make(256);
            else if (next.load(std::memory_order_relaxed) <= b) compute_next();
            else std::this_thread::yield();
        }
        if (st == kFailed) {
            join();
            std::rethrow_exception(errors[b]);
        }
        const auto [lo, hi] = job.block_rows(b);
        floats_made += put_floats(list.get(), out.get(), lo, hi, stock);
        rows_put += hi - lo;
    }
    return list;
}

// A C-contiguous 1-D float64 array is read in place; any other sequence is converted value by value.
struct Floats {
    std::optional<py::Array<double>> array;
    std::vector<double> owned;
    std::span<const double> span() const {
        return array ? std::span<const double>(array->data(), array->shape(0)) : std::span<const double>(owned);
    }
};

Floats floats(const py::Args& args, size_t i) {
    Floats f;
    try {
        f.array.emplace(args.array<double>(i, 1, py::Contig::Required));
        return f;
    } catch (const py::PyErrorSet&) {
        PyErr_Clear();
    }
    f.owned = args.get<std::vector<double>>(i);
    return f;
}

}  // namespace

QV_FUNCTION(rolling_window_stat,
            "对不规则时间序列的每个点，计算其后 window 秒内 (t[j] - t[i] <= window) 数值的统计量。stat_type："
            "mean、sum、max、min、last、std、median、count、rank、skew、trend_time、trend_oneton。"
            "times 须非递减；返回与 times 等长的列表，无定义处为 NaN。",
            "times", "values", "window", "stat_type", "include_current")
{
    const Floats times = floats(args, 0);
    const Floats values = floats(args, 1);
    const double window = args.get<double>(2);
    const std::string stat = args.get<std::string>(3);
    const bool include_current = args.get<bool>(4);
    return stat_list(py::check(pe::WindowStatJob::plan(times.span(), values.span(), window, stat, include_current, false)));
}

QV_FUNCTION(rolling_window_stat_backward,
            "对不规则时间序列的每个点，计算其前 window 秒内 (t[i] - window <= t[j]) 数值的统计量；"
            "stat_type 另可取 first。times 须非递减；返回与 times 等长的列表，无定义处为 NaN。",
            "times", "values", "window", "stat_type", "include_current")
{
    const Floats times = floats(args, 0);
    const Floats values = floats(args, 1);
    const double window = args.get<double>(2);
    const std::string stat = args.get<std::string>(3);
    const bool include_current = args.get<bool>(4);
    return stat_list(py::check(pe::WindowStatJob::plan(times.span(), values.span(), window, stat, include_current, true)));
}
