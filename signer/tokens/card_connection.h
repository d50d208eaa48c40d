#pragma once

// The one way detection and the tokens reach a card: connect to a reader,
// bracket a transaction, exchange APDUs, read the ATR and list the readers.
// SCardProvider answers it over PC/SC; tests and fuzz targets install a
// factory that answers from cards held in the process instead.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "signer/tokens/apdu_command.h"
#include "signer/tokens/apdu_response.h"

class CardConnection {
public:
    virtual ~CardConnection() = default;

    virtual void connect(const std::string& readerName) = 0;
    // Leaves the card in the reader; never throws.
    virtual void disconnect() noexcept = 0;
    virtual void beginTransaction() = 0;
    // Failures are ignored: it runs from destructors and while unwinding.
    virtual void endTransaction() noexcept = 0;
    // Sends request bytes. Unless noCheck is set, failures and error status
    // words throw; with it set, a failed exchange gives an answer too short
    // to be a response, which std::invalid_argument reports.
    virtual apdu::Response transmit(const Bytes& request, bool noCheck) = 0;
    virtual Bytes getATR() = 0;
    // The reader names in the order the service gives them; none gives an
    // empty list.
    virtual std::vector<std::string> listReaders() = 0;

    // Runs a command: after 61xx one GET RESPONSE, after 6Cxx the same
    // command once more with Le = SW2; at most one follow-up.
    apdu::Response executeCommand(const apdu::Command& command, bool noCheck = false);
};

using CardConnectionFactory = std::function<std::unique_ptr<CardConnection>()>;

// A new, unconnected connection from the process-wide factory (PC/SC unless
// another one is installed).
std::unique_ptr<CardConnection> makeCardConnection();

namespace detail {

// The process-wide factory makeCardConnection asks; empty means PC/SC.
struct CardConnectionFactorySlot {
    std::mutex mutex;
    CardConnectionFactory factory;
};
CardConnectionFactorySlot& cardConnectionFactorySlot();

}  // namespace detail

// A connection from the factory, connected to one reader for its lifetime.
class ConnectedCard {
public:
    explicit ConnectedCard(const std::string& readerName) : connection_(makeCardConnection()) {
        connection_->connect(readerName);
    }
    ConnectedCard(const ConnectedCard&) = delete;
    ConnectedCard& operator=(const ConnectedCard&) = delete;
    ~ConnectedCard() { connection_->disconnect(); }

    CardConnection* operator->() const { return connection_.get(); }
    CardConnection& operator*() const { return *connection_; }

private:
    std::unique_ptr<CardConnection> connection_;
};
