#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Worker threads of the screens reach GTK only through the GUI thread's main
// context, and wait for the answer, as a sent window message does. On the GUI
// thread the work runs at once. The GUI thread never waits for a worker.
namespace gui {

// Whether a window still stands. Closed on the GUI thread, where windows go.
class WindowPresence {
public:
    bool open() const noexcept { return open_.load(); }
    void close() noexcept { open_.store(false); }

private:
    std::atomic<bool> open_{true};
};

// What a worker's GUI call meets once the window it works for has gone: the
// call was dropped, and the rest of the work is of no use.
class WindowGone : public std::exception {
public:
    const char* what() const noexcept override;
};

// While it lasts, the calling thread works for the window: each of its GUI
// calls runs only if the window still stands when the GUI thread comes to
// it, and is dropped with WindowGone otherwise. Scopes nest; a null window
// binds to none.
class WindowBound {
public:
    explicit WindowBound(std::shared_ptr<const WindowPresence> window);
    ~WindowBound();
    WindowBound(const WindowBound&) = delete;
    WindowBound& operator=(const WindowBound&) = delete;

private:
    std::shared_ptr<const WindowPresence> window_;
    const std::shared_ptr<const WindowPresence>* previous_;
};

// The window the calling thread works for; null for none.
std::shared_ptr<const WindowPresence> boundWindow();

// Runs work on the GUI thread and waits for it; its exception is rethrown
// on the calling thread. WindowGone when the thread's window has gone.
void runOnGuiThread(const std::function<void()>& work);

// Holds GLib's default main context for the GUI thread from before its main
// loop runs: a worker started while the windows are still being made then
// queues its GTK work for the loop instead of taking the free context and
// running that work on its own thread. Made and ended on the GUI thread.
class MainContextHold {
public:
    MainContextHold();
    ~MainContextHold();
    MainContextHold(const MainContextHold&) = delete;
    MainContextHold& operator=(const MainContextHold&) = delete;
};

// The same for work with a result.
template <typename Work>
auto call(Work&& work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<Result>) {
        runOnGuiThread(std::forward<Work>(work));
    } else {
        std::optional<Result> result;
        runOnGuiThread([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

}  // namespace gui
