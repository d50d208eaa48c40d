#pragma once

// Plugs a virtual card into one slot of the vpcd reader driver. vpcd listens
// on 127.0.0.1 (a port per slot, see PcscdService::readers); the card
// connects to it and answers what it is sent. Every message is a two-byte
// big-endian length and a payload; a one-byte payload is a control message
// (00 power off, 01 power on, 02 reset, 04 get ATR, only the last answered),
// any longer one a command APDU answered with the response APDU.
//
// The conversation runs on a thread of its own from insert() to remove();
// every wait is bounded, so a test never hangs on a missing reader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "tests/cards/virtual_card.h"

namespace cards {

class VpcdClient {
public:
    // The card must outlive the client.
    VpcdClient(VirtualCard& card, uint16_t port);
    VpcdClient(const VpcdClient&) = delete;
    VpcdClient& operator=(const VpcdClient&) = delete;
    ~VpcdClient();

    // Connects to vpcd (retrying until the timeout: the driver may still be
    // starting) and starts answering. Throws std::runtime_error when vpcd
    // cannot be reached in time.
    void insert(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Closes the connection, which vpcd sees as the card leaving the reader,
    // and waits for the thread. Does nothing when not inserted.
    void remove();

    // True while the connection is open: after insert(), until remove(), the
    // card pulling itself out or vpcd closing the connection.
    bool inserted() const { return connected_.load(); }
    uint16_t port() const { return port_; }
    // The last failure of the conversation thread, empty when none.
    std::string lastError() const;

private:
    void run(int socket);
    bool handleMessage(int socket, const Bytes& message);
    void setError(const std::string& text);

    VirtualCard& card_;
    uint16_t port_;
    std::thread thread_;
    int wakeFd_ = -1;  // eventfd that tells the thread to stop
    std::atomic<bool> connected_{false};
    mutable std::mutex errorMutex_;
    std::string lastError_;
};

}  // namespace cards
