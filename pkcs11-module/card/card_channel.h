#pragma once

#include <PCSC/winscard.h>

#include <cstdint>
#include <memory>

#include "pkcs11-module/core/status_table.h"

// The card channel: one PC/SC connection to one reader, card transactions
// that survive a card reset, and the transmission of one command APDU with
// the collection of its whole answer.
namespace kamvo {

struct CardCache;

// Frees a cache with every copy it holds (card_cache.cpp).
struct CardCacheRelease {
    void operator()(CardCache* cache) const noexcept;
};

struct CardChannel {
    SCARDHANDLE card = 0;
    SCARDCONTEXT context = 0;  // the channel's own, apart from the module's
    const SCARD_IO_REQUEST* protocol = nullptr;
    DWORD preferredProtocols = 0;  // kept for reconnecting
    std::unique_ptr<CardCache, CardCacheRelease> cache;
};

// protocolName: null or any other text: T=0 or T=1; "T0"; "T1". The
// context failure is the PC/SC code; a failed connect or another active
// protocol kTransportConnectFailed.
Status cardConnect(const char* readerName, const char* protocolName, CardChannel* channel);
Status cardDisconnect(CardChannel* channel);
// A reset card is reconnected and the transaction begun again.
Status cardBeginTransaction(CardChannel* channel);
// A reset during the transaction reconnects (resetting the card) and answers
// kTransportTransactionFailed: the work is reported as failed, the channel works again.
Status cardEndTransaction(CardChannel* channel);
// responseLength: capacity on entry, bytes received on return (all data of
// the GET RESPONSE chain followed by the final status word).
Status transmitApdu(CardChannel* channel, const uint8_t* command, uint32_t commandLength,
                    uint8_t* response, uint32_t* responseLength);

// Begins a transaction and ends it when it goes out of scope, unless end()
// was called (whose result an operation returns when it has none of its
// own).
class CardTransaction {
public:
    explicit CardTransaction(CardChannel* channel)
        : channel_(channel), status_(cardBeginTransaction(channel)) {}
    CardTransaction(const CardTransaction&) = delete;
    CardTransaction& operator=(const CardTransaction&) = delete;
    ~CardTransaction() {
        if (status_ == kStatusOk && !ended_) {
            cardEndTransaction(channel_);
        }
    }
    Status beginStatus() const { return status_; }
    Status end() {
        ended_ = true;
        return status_ == kStatusOk ? cardEndTransaction(channel_) : status_;
    }
    // The operation's own result unless it succeeded, then the end's.
    Status finish(Status result) {
        const Status ended = end();
        return result != kStatusOk ? result : ended;
    }

private:
    CardChannel* channel_;
    Status status_;
    bool ended_ = false;
};

// Runs work (a callable answering a Status) as one card transaction: a
// transaction that cannot begin answers why and runs nothing; otherwise the
// work's own failure, else the end's.
template <typename Work>
Status inTransaction(CardChannel* channel, Work&& work) {
    CardTransaction transaction(channel);
    if (transaction.beginStatus() != kStatusOk) {
        return transaction.beginStatus();
    }
    return transaction.finish(work());
}

}  // namespace kamvo
