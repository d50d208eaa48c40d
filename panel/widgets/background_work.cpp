#include "panel/screens/background_work.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/error_log.h"

namespace panel {
namespace {

std::mutex runningMutex;
std::condition_variable runningChanged;
int running = 0;

}  // namespace

void startBackgroundWork(std::function<void()> work) {
    {
        std::lock_guard lock(runningMutex);
        ++running;
    }
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            writeErrorLog(error.what());
        }
        std::lock_guard lock(runningMutex);
        --running;
        runningChanged.notify_all();
    }).detach();
}

bool waitForBackgroundWork(std::chrono::milliseconds limit) {
    std::unique_lock lock(runningMutex);
    return runningChanged.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace panel
