// The queue on which worker threads hand their events to a window's drain.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace sms_app {

// Unbounded thread-safe FIFO: workers put, the window thread takes.
template <class Event>
class EventFifo {
public:
    void put(Event event) {
        std::lock_guard lock(_mutex);
        _items.push_back(std::move(event));
    }
    std::optional<Event> try_get() {
        std::lock_guard lock(_mutex);
        if (_items.empty()) return std::nullopt;
        Event event = std::move(_items.front());
        _items.pop_front();
        return event;
    }
    bool empty() const {
        std::lock_guard lock(_mutex);
        return _items.empty();
    }

private:
    mutable std::mutex _mutex;
    std::deque<Event> _items;
};

}  // namespace sms_app
