#include "common/crypto_command_mutex.h"

std::mutex cryptoCommandMutex;
