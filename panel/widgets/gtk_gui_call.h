#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

// Worker threads of the screens reach GTK only through the GUI thread's main
// context, and wait for the answer, as a sent window message does. On the GUI
// thread the work runs at once. The GUI thread never waits for a worker.
namespace gui {

// Runs work on the GUI thread and waits for it; its exception is rethrown
// on the calling thread.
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
