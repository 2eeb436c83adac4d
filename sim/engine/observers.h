// Observer lists whose listeners can leave: `subscribe` returns a
// Subscription, and the listener is removed when the Subscription is
// destroyed (or reset). A listener that holds a pointer to something keeps
// the Subscription beside it, so it cannot outlive what it points to,
// whatever order things are declared or destroyed in.
//
// Listeners are called in subscription order. A listener may end its own or
// another's subscription while being called (it is skipped from then on);
// listeners added during a call hear the next one. An ObserverList may die
// before its Subscriptions: they then do nothing when they end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <deque>

namespace tesmar::sim {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
    Subscription(Subscription &&other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
    Subscription &operator=(Subscription &&other) noexcept {
        if (this != &other) {
            reset();
            end_ = std::exchange(other.end_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { reset(); }

    // Ends the subscription now.
    void reset() {
        if (auto end = std::exchange(end_, nullptr)) end();
    }
    bool active() const { return static_cast<bool>(end_); }

private:
    std::function<void()> end_;
};

template <typename... Args>
class ObserverList {
public:
    using Listener = std::function<void(Args...)>;

    ObserverList() : state_(std::make_shared<State>()) {}
    ObserverList(const ObserverList &) = delete;
    ObserverList &operator=(const ObserverList &) = delete;

    [[nodiscard]] Subscription subscribe(Listener fn) {
        const size_t id = state_->next_id++;
        state_->entries.push_back(Entry{id, std::move(fn)});
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) state->remove(id);
        });
    }

    // Calls every listener subscribed when the call starts and still subscribed when its turn comes.
    void notify(Args... args) const {
        const size_t count = state_->entries.size();
        const size_t last_id = state_->next_id;
        ++state_->depth;
        for (size_t i = 0; i < count && i < state_->entries.size(); ++i) {
            const Entry &e = state_->entries[i];
            if (e.fn && e.id < last_id) e.fn(args...);
        }
        if (--state_->depth == 0) state_->compact();
    }

    bool empty() const {
        for (const Entry &e : state_->entries)
            if (e.fn) return false;
        return true;
    }

private:
    struct Entry {
        size_t id;
        Listener fn;   // empty once removed during a notification
    };
    struct State {
        std::deque<Entry> entries;   // a deque: adding during a call moves no listener
        size_t next_id = 0;
        int depth = 0;   // notifications under way: entries are only blanked, not erased
        void remove(size_t id) {
            for (Entry &e : entries)
                if (e.id == id) e.fn = nullptr;
            if (depth == 0) compact();
        }
        void compact() {
            std::erase_if(entries, [](const Entry &e) { return !e.fn; });
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace tesmar::sim
