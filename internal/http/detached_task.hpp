// The coroutine type of connection tasks, smaller and cheaper than a general-purpose one: a
// DetachedTask runs as soon as it is called, is awaited by no one and frees itself when it
// ends. It waits on Asio operations through `awaitIo`, which resumes it straight from the
// completion handler. An idle connection's task therefore costs its own frame and one pending
// operation, nothing more.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <system_error>
#include <utility>

namespace http {

struct DetachedTask {
    struct promise_type {
        DetachedTask get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // A failure inside a connection task is a bug: end the process where it is seen.
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

struct IoResult {
    std::error_code error;
    std::size_t bytes = 0;
};

// Room for an awaited operation's state inside the awaiting task's frame. An idle connection
// keeps one operation pending; kept here it costs no allocation per wait, and exactly its size
// (Asio's own per-thread recycling would hand it whatever block an earlier, larger operation
// left behind). An operation that does not fit goes to the heap.
struct OperationSlot {
    static constexpr std::size_t size = 128;
    alignas(std::max_align_t) std::byte bytes[size];
    bool taken = false;
};

template <class T> class SlotAllocator {
  public:
    using value_type = T;

    explicit SlotAllocator(OperationSlot& slot) noexcept : slot_(&slot) {}
    template <class U> SlotAllocator(const SlotAllocator<U>& other) noexcept : slot_(other.slot_) {}

    T* allocate(std::size_t n) {
        if (!slot_->taken && n * sizeof(T) <= OperationSlot::size) {
            slot_->taken = true;
            return reinterpret_cast<T*>(slot_->bytes);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept {
        if (reinterpret_cast<std::byte*>(p) == slot_->bytes) {
            slot_->taken = false;
        } else {
            ::operator delete(p);
        }
    }
    friend bool operator==(const SlotAllocator& a, const SlotAllocator& b) noexcept {
        return a.slot_ == b.slot_;
    }

  private:
    template <class U> friend class SlotAllocator;
    OperationSlot* slot_;
};

// The completion handler of an awaited operation. It owns the suspended task until it runs: an
// event loop destroyed with the operation still pending destroys the handler, and with it the
// task, so nothing leaks at shutdown.
class ResumeTask {
  public:
    using allocator_type = SlotAllocator<void>;

    ResumeTask(std::coroutine_handle<> task, IoResult& result, OperationSlot& slot)
        : task_(task), result_(&result), slot_(&slot) {}
    ResumeTask(ResumeTask&& other) noexcept
        : task_(std::exchange(other.task_, {})), result_(other.result_), slot_(other.slot_) {}
    ResumeTask& operator=(ResumeTask&&) = delete;
    ~ResumeTask() {
        if (task_) task_.destroy();
    }

    allocator_type get_allocator() const noexcept { return allocator_type(*slot_); }

    void operator()(std::error_code error, std::size_t bytes) {
        *result_ = {error, bytes};
        std::exchange(task_, {}).resume();
    }
    void operator()(std::error_code error) { (*this)(error, 0); }

  private:
    std::coroutine_handle<> task_;
    IoResult* result_;
    OperationSlot* slot_;
};

// `co_await awaitIo([&](ResumeTask done) { socket.async_wait(..., std::move(done)); })`
// suspends the task until the operation completes and gives its result. Asio never completes
// an operation inside the call that starts it, so the task is always suspended first. Failing to
// start one (out of memory) ends the process, like any other failure inside a task.
template <class Start> auto awaitIo(Start start) {
    struct Awaiter {
        explicit Awaiter(Start s) : start(std::move(s)) {}
        Start start;
        IoResult result;
        OperationSlot slot;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> task) noexcept {
            start(ResumeTask(task, result, slot));
        }
        IoResult await_resume() const noexcept { return result; }
    };
    return Awaiter(std::move(start));
}

} // namespace http
