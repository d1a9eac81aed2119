/*
 * Runs the candidate stage with source factors that may also come from a columnar factor store.
 * When any path holds "::", loader threads take tasks from the shared task channel and read each
 * source: a store column goes through a per-loader cache of opened readers, and any other path is
 * read as a Parquet file the fourth-generation way. Each loaded matrix then crosses a bounded
 * channel to n_jobs compute threads, which evaluate it and send a result or a CandidateFailure on
 * the results channel. Runs with no store path go unchanged to the fourth generation's
 * run_candidates.
 */
#include "tail_v5_pipeline/candidates.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "common/bounded_channel.hpp"
#include "factor_store_v5.hpp"
#include "runner_support/run_common.hpp"
#include "tail_v4_pipeline/source_loading.hpp"

namespace qv::tail_v5 {

namespace t4 = qv::tail_v4;
using factor_store_v5::FactorStoreReader;

namespace {

// Loaded but not yet computed matrices waiting between loaders and compute threads.
constexpr size_t kMatrixChannelCapacity = 16;

// A task paired with its loaded matrix; the loader moves both into the channel and the compute
// thread moves the matrix out again.
struct LoadedSource {
    t4::TailTask task;
    std::vector<float> matrix;
};

// Parses an unsigned decimal column number with an optional leading '+': "+12" gives 12, while "",
// "+", "1a" and "-3" give nullopt.
std::optional<uint64_t> parse_column(const std::string& s)
{
    size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Rejects any value that v * 10 + d would push past UINT64_MAX, so an overlong digit
        // string yields nullopt instead of wrapping.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One loader's readers, one per store directory it has met; a store that cannot be opened is
// remembered with its error, so each of its sources fails with the same text.
class StoreCache {
public:
    // Cached readers and cached failures are looked up before opening, so each directory is opened
    // at most once per cache; the returned pointer stays valid while the cache lives because each
    // reader is held by a unique_ptr.
    Result<const FactorStoreReader*> get(const std::string& dir)
    {
        if (auto it = readers_.find(dir); it != readers_.end()) return it->second.get();
        if (auto it = failures_.find(dir); it != failures_.end()) return it->second;
        auto r = FactorStoreReader::open(dir);
        if (!r) {
            Error e = runtime_error("打开因子存储失败 \"" + dir + "\": " + r.error().message);
            failures_.emplace(dir, e);
            return e;
        }
        auto [it, _] = readers_.emplace(dir, std::make_unique<FactorStoreReader>(std::move(*r)));
        return it->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<FactorStoreReader>> readers_;
    std::map<std::string, Error> failures_;
};

// A store column, or (in a call that also names store columns) a Parquet source read as the
// fourth generation reads it.
Result<std::vector<float>> load_source(const t4::TailTask& task, const t4::SharedInputs& in, StoreCache& stores)
{
    // A path without "::" is read through the fourth generation's loader; a store path whose
    // column text did not parse fails before the store is opened.
    auto src = parse_store_source(task.path);
    if (!src) return t4::load_source_factor(task.path, in.dates, in.stocks);
    if (!src->column) return runtime_error("因子存储列号无效 \"" + src->column_text + "\": " + task.path);
    QV_ASSIGN_OR_RETURN(const FactorStoreReader* reader, stores.get(src->dir));
    const uint64_t count = reader->header().factor_count;
    // Columns count from zero: a store with factor_count 10 accepts 0 to 9 and rejects 10 here,
    // before any read.
    if (*src->column >= count)
        return runtime_error("因子存储列号 " + std::to_string(*src->column) + " 超出因子数 " + std::to_string(count) +
                             ": " + task.path);
    return reader->read_factor_to_matrix(*src->column, in.dates, in.stocks);
}

// Owns a store-mode run's threads; stop closes the task receiver and the matrix channel so the
// threads run out of input, and join waits for the loaders before the compute threads.
class StoreThreads final : public t4::CandidateThreads {
public:
    StoreThreads(Receiver<t4::TailTask> tasks, std::function<void()> close_matrices)
        : tasks_(std::move(tasks)), close_matrices_(std::move(close_matrices))
    {
    }
    void stop() override
    {
        tasks_.close();
        close_matrices_();
    }
    void join() override
    {
        for (auto& t : loaders_) t.join();
        for (auto& t : computers_) t.join();
        loaders_.clear();
        computers_.clear();
    }
    // Stopping before joining also ends the threads that were already started when
    // start_store_threads returns an error part-way and the set is destroyed.
    ~StoreThreads() override
    {
        stop();
        join();
    }
    std::vector<runner::GuardedThread> loaders_, computers_;

private:
    Receiver<t4::TailTask> tasks_;
    std::function<void()> close_matrices_;
};

Result<std::unique_ptr<t4::CandidateThreads>> start_store_threads(uint64_t n_jobs, Receiver<t4::TailTask> tasks,
                                                                  Sender<t4::CandidateMessage> results,
                                                                  std::shared_ptr<const t4::SharedInputs> in)
{
    auto [mat_tx, mat_rx] = make_bounded_channel<LoadedSource>(kMatrixChannelCapacity);
    auto set = std::make_unique<StoreThreads>(tasks, mat_tx.closer());
    for (uint64_t l = 0; l < loader_count(n_jobs); ++l) {
        // Each loader builds its own StoreCache, so readers are never shared between threads; a
        // failed send means the channel was closed, and the loader ends.
        auto t = runner::start_guarded([rx = tasks, tx = mat_tx, res = results, in]() mutable {
            StoreCache stores;
            while (auto task = rx.recv()) {
                auto m = load_source(*task, *in, stores);
                if (!m) {
                    // A source that cannot be loaded is reported, never dropped unseen.
                    if (!res.send(t4::CandidateFailure{task->name, m.error().message})) break;
                    continue;
                }
                if (!tx.send(LoadedSource{std::move(*task), std::move(*m)})) break;
            }
        });
        if (!t) return t.error();
        set->loaders_.push_back(std::move(*t));
    }
    mat_tx.release();  // the compute threads see the end once the last loader has ended
    for (uint64_t c = 0; c < n_jobs; ++c) {
        // Compute threads share one matrix receiver and end when it reports the end of input or
        // when the results channel refuses a send.
        auto t = runner::start_guarded([rx = mat_rx, tx = results, in]() mutable {
            while (auto p = rx.recv()) {
                auto r = t4::process_task_with_values(p->task.name, std::move(p->matrix), *in);
                t4::CandidateMessage m = r.ok() ? t4::CandidateMessage(std::move(*r))
                                                : t4::CandidateMessage(t4::CandidateFailure{p->task.name, r.error().message});
                if (!tx.send(std::move(m))) break;
            }
        });
        if (!t) return t.error();
        set->computers_.push_back(std::move(*t));
    }
    return std::unique_ptr<t4::CandidateThreads>(std::move(set));
}

}  // namespace

std::optional<StoreSource> parse_store_source(const std::string& path)
{
    const size_t at = path.find("::");
    if (at == std::string::npos) return std::nullopt;
    StoreSource s;
    s.dir = path.substr(0, at);
    if (ends_with(s.dir, ".colblk")) s.dir = std::filesystem::path(s.dir).parent_path().string();
    s.column_text = path.substr(at + 2);
    s.column = parse_column(s.column_text);
    return s;
}

// With n_jobs 100 this gives 4 loaders and with 201 it gives 8; no larger count is used.
uint64_t loader_count(uint64_t n_jobs) { return n_jobs > 200 ? 8 : 4; }

Result<t4::CandidateRunCounts> run_candidates(const t4::CandidateRunArgs& a)
{
    bool store_mode = false;
    // A single path with "::" switches the whole run to store mode; in that mode, paths without it
    // are still read as Parquet by load_source.
    for (const auto& p : a.factor_paths) store_mode = store_mode || p.find("::") != std::string::npos;
    if (!store_mode) return t4::run_candidates(a);
    return t4::run_candidates_with(a, [&a](Receiver<t4::TailTask> tasks, Sender<t4::CandidateMessage> results,
                                           std::shared_ptr<const t4::SharedInputs> in) {
        return start_store_threads(a.n_jobs, std::move(tasks), std::move(results), std::move(in));
    });
}

}  // namespace qv::tail_v5
