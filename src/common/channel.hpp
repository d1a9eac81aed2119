// Unbounded multi-producer multi-consumer channel used by the runners and pipelines.
//
// A channel lives as long as any of its ends. It closes when the last Sender is gone (receivers then
// drain what is queued and see Closed) or when an end calls close() explicitly (receivers see Closed
// at once, queued items are dropped). Sends fail once the channel is closed or no Receiver is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

enum class RecvStatus { Ok, Timeout, Closed };

namespace channel_detail {

template <class T>
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;  // explicit close: nothing more is delivered

    bool disconnected() const { return closed || senders == 0; }
};

}  // namespace channel_detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) { attach(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { release(); }

    bool valid() const { return st_ != nullptr; }

    // False when the channel is closed or every receiver is gone; the item is then dropped.
    bool send(T item) {
        if (!st_) return false;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            if (st_->closed || st_->receivers == 0) return false;
            st_->items.push_back(std::move(item));
        }
        st_->cv.notify_one();
        return true;
    }

    // Closes the channel for everyone: receivers wake and see Closed.
    void close() {
        if (!st_) return;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            st_->closed = true;
            st_->items.clear();
        }
        st_->cv.notify_all();
    }

    // A handle that does not keep the channel open; see WeakSender.
    WeakSender<T> downgrade() const;

    // Gives up this end; the channel closes when it was the last sender.
    void release() {
        if (!st_) return;
        bool last;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            last = --st_->senders == 0;
        }
        if (last) st_->cv.notify_all();
        st_.reset();
    }

private:
    friend class Receiver<T>;
    friend class WeakSender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<channel_detail::State<T>> st) : st_(std::move(st)) { attach(); }
    struct Adopt {};
    Sender(std::shared_ptr<channel_detail::State<T>> st, Adopt) : st_(std::move(st)) {}
    void attach() {
        if (!st_) return;
        std::lock_guard<std::mutex> lk(st_->mu);
        ++st_->senders;
    }

    std::shared_ptr<channel_detail::State<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& o) : st_(o.st_) { attach(); }
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Receiver() { release(); }

    bool valid() const { return st_ != nullptr; }

    // Blocks until an item arrives (Ok) or the channel is closed and drained (Closed).
    RecvStatus recv(T& out) {
        if (!st_) return RecvStatus::Closed;
        std::unique_lock<std::mutex> lk(st_->mu);
        st_->cv.wait(lk, [&] { return !st_->items.empty() || st_->disconnected(); });
        return take(out);
    }

    std::optional<T> recv() {
        T out;
        if (recv(out) == RecvStatus::Ok) return std::optional<T>(std::move(out));
        return std::nullopt;
    }

    // Waits at most `timeout`; Timeout when nothing came in time and the channel is still open.
    template <class Rep, class Period>
    RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
        return recv_until(out, std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

    RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) {
        if (!st_) return RecvStatus::Closed;
        std::unique_lock<std::mutex> lk(st_->mu);
        bool ready = st_->cv.wait_until(lk, deadline, [&] { return !st_->items.empty() || st_->disconnected(); });
        if (!ready) return RecvStatus::Timeout;
        return take(out);
    }

    // Never blocks: Timeout stands for "nothing queued right now".
    RecvStatus try_recv(T& out) {
        if (!st_) return RecvStatus::Closed;
        std::lock_guard<std::mutex> lk(st_->mu);
        if (st_->items.empty() && !st_->disconnected()) return RecvStatus::Timeout;
        return take(out);
    }

    void close() {
        if (!st_) return;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            st_->closed = true;
            st_->items.clear();
        }
        st_->cv.notify_all();
    }

    void release() {
        if (!st_) return;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            --st_->receivers;
        }
        st_.reset();
    }

    std::size_t pending() const {
        if (!st_) return 0;
        std::lock_guard<std::mutex> lk(st_->mu);
        return st_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<channel_detail::State<T>> st) : st_(std::move(st)) { attach(); }
    void attach() {
        if (!st_) return;
        std::lock_guard<std::mutex> lk(st_->mu);
        ++st_->receivers;
    }

    // Called with the lock held once the wait condition holds.
    RecvStatus take(T& out) {
        if (st_->closed || st_->items.empty()) return RecvStatus::Closed;
        out = std::move(st_->items.front());
        st_->items.pop_front();
        return RecvStatus::Ok;
    }

    std::shared_ptr<channel_detail::State<T>> st_;
};

// Obtains a Sender for as long as some Sender still keeps the channel open, without keeping it open
// itself: once the last Sender is gone, upgrade() fails for good.
template <class T>
class WeakSender {
public:
    WeakSender() = default;

    std::optional<Sender<T>> upgrade() const {
        auto st = st_.lock();
        if (!st) return std::nullopt;
        {
            std::lock_guard<std::mutex> lk(st->mu);
            if (st->disconnected()) return std::nullopt;
            ++st->senders;
        }
        return Sender<T>(std::move(st), typename Sender<T>::Adopt{});
    }

private:
    friend class Sender<T>;
    explicit WeakSender(std::weak_ptr<channel_detail::State<T>> st) : st_(std::move(st)) {}
    std::weak_ptr<channel_detail::State<T>> st_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
    return WeakSender<T>(st_);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto st = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qv
