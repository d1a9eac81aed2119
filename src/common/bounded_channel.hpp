// Bounded multi-producer multi-consumer channel: a send waits while `capacity` items are queued.
//
// Like the unbounded channel it lives as long as any of its ends; it closes for receivers when the last
// sender is gone (they drain what is queued first) and for senders when the last receiver is gone. An
// explicit close() wakes everyone at once and drops what is queued, so a stopped run never waits in a
// full send.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

namespace bounded_detail {

template <class T>
struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::condition_variable not_empty, not_full;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0, receivers = 0;
    bool closed = false;
};

}  // namespace bounded_detail

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity);

template <class T>
class BoundedSender {
public:
    BoundedSender() = default;
    BoundedSender(const BoundedSender& o) : st_(o.st_) { attach(); }
    BoundedSender(BoundedSender&& o) noexcept : st_(std::move(o.st_)) {}
    BoundedSender& operator=(BoundedSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~BoundedSender() { release(); }

    // Waits while the channel is full; false (the item dropped) once it is closed or no receiver is left.
    bool send(T item) {
        if (!st_) return false;
        {
            std::unique_lock<std::mutex> lk(st_->mu);
            st_->not_full.wait(lk, [&] {
                return st_->closed || st_->receivers == 0 || st_->items.size() < st_->capacity;
            });
            if (st_->closed || st_->receivers == 0) return false;
            st_->items.push_back(std::move(item));
        }
        st_->not_empty.notify_one();
        return true;
    }

    void close() { close_state(st_); }

    // Closes the channel later without holding it open meanwhile (it counts as neither end).
    std::function<void()> closer() const {
        return [st = st_] { close_state(st); };
    }

    void release() {
        if (!st_) return;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            --st_->senders;
        }
        st_->not_empty.notify_all();
        st_.reset();
    }

    static void close_state(const std::shared_ptr<bounded_detail::State<T>>& st) {
        if (!st) return;
        {
            std::lock_guard<std::mutex> lk(st->mu);
            st->closed = true;
            st->items.clear();
        }
        st->not_empty.notify_all();
        st->not_full.notify_all();
    }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(std::size_t);
    explicit BoundedSender(std::shared_ptr<bounded_detail::State<T>> st) : st_(std::move(st)) { attach(); }
    void attach() {
        if (!st_) return;
        std::lock_guard<std::mutex> lk(st_->mu);
        ++st_->senders;
    }
    std::shared_ptr<bounded_detail::State<T>> st_;
};

template <class T>
class BoundedReceiver {
public:
    BoundedReceiver() = default;
    BoundedReceiver(const BoundedReceiver& o) : st_(o.st_) { attach(); }
    BoundedReceiver(BoundedReceiver&& o) noexcept : st_(std::move(o.st_)) {}
    BoundedReceiver& operator=(BoundedReceiver o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~BoundedReceiver() { release(); }

    // Waits for an item; nullopt once the channel is closed, or every sender is gone and it is drained.
    std::optional<T> recv() {
        if (!st_) return std::nullopt;
        std::optional<T> out;
        {
            std::unique_lock<std::mutex> lk(st_->mu);
            st_->not_empty.wait(lk, [&] { return st_->closed || !st_->items.empty() || st_->senders == 0; });
            if (st_->closed || st_->items.empty()) return std::nullopt;
            out.emplace(std::move(st_->items.front()));
            st_->items.pop_front();
        }
        st_->not_full.notify_one();
        return out;
    }

    void close() { BoundedSender<T>::close_state(st_); }

    void release() {
        if (!st_) return;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            --st_->receivers;
        }
        st_->not_full.notify_all();  // senders waiting for room learn that nobody will take it
        st_.reset();
    }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(std::size_t);
    explicit BoundedReceiver(std::shared_ptr<bounded_detail::State<T>> st) : st_(std::move(st)) { attach(); }
    void attach() {
        if (!st_) return;
        std::lock_guard<std::mutex> lk(st_->mu);
        ++st_->receivers;
    }
    std::shared_ptr<bounded_detail::State<T>> st_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto st = std::make_shared<bounded_detail::State<T>>(capacity);
    return {BoundedSender<T>(st), BoundedReceiver<T>(st)};
}

}  // namespace qv
