#include "common/crypto_command_mutex.h"

#include "common/spin_wait.h"

HandOverMutex cryptoCommandMutex;

void HandOverMutex::lock() {
    if (utils::spinUntil([this] { return mutex_.try_lock(); }, spinFor_)) {
        return;
    }
    mutex_.lock();
}
