#pragma once

// Cards answered inside the test process, without pcscd: while an
// InProcessCards is alive, every card connection the signer makes goes to
// the cards placed in its readers. A reader without a card, or whose card
// leaves while answering, behaves as PC/SC does for a pulled card
// (DeviceNotFound). Header-only: the programs that use it link the signer.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "signer/records/provider_errors.h"
#include "signer/testing/card_connection_seam.h"
#include "signer/tokens/card_connection.h"
#include "tests/cards/virtual_card.h"

namespace cards {

class InProcessCards {
public:
    // Reader names in the order they are listed; a null card is an empty
    // reader. The cards must outlive this object.
    explicit InProcessCards(std::vector<std::pair<std::string, VirtualCard*>> readers)
        : readers_(std::move(readers)) {
        previous_ = setCardConnectionFactory([this]() -> std::unique_ptr<CardConnection> {
            return std::make_unique<Connection>(*this);
        });
    }
    InProcessCards(const InProcessCards&) = delete;
    InProcessCards& operator=(const InProcessCards&) = delete;
    ~InProcessCards() { setCardConnectionFactory(std::move(previous_)); }

    // Command APDUs all cards received since the last call.
    int takeCommandCount() { return std::exchange(commands_, 0); }

private:
    class Connection : public CardConnection {
    public:
        explicit Connection(InProcessCards& owner) : owner_(owner) {}

        void connect(const std::string& readerName) override {
            card_ = owner_.cardIn(readerName);
            if (card_ == nullptr) {
                throw DeviceNotFound();
            }
        }
        void disconnect() noexcept override { card_ = nullptr; }
        void beginTransaction() override { present(); }
        void endTransaction() noexcept override {}
        apdu::Response transmit(const Bytes& request, bool noCheck) override {
            ++owner_.commands_;
            auto answer = present().transmit(request);
            if (!answer) {
                card_ = nullptr;
                if (!noCheck) {
                    throw DeviceNotFound();
                }
                answer.emplace();
            }
            return apdu::Response(std::move(*answer), noCheck);
        }
        Bytes getATR() override { return present().atr(); }
        std::vector<std::string> listReaders() override {
            std::vector<std::string> names;
            for (const auto& reader : owner_.readers_) {
                names.push_back(reader.first);
            }
            return names;
        }

    private:
        VirtualCard& present() {
            if (card_ == nullptr) {
                throw DeviceNotFound();
            }
            return *card_;
        }

        InProcessCards& owner_;
        VirtualCard* card_ = nullptr;
    };

    VirtualCard* cardIn(const std::string& readerName) const {
        for (const auto& [name, card] : readers_) {
            if (name == readerName) {
                return card;
            }
        }
        return nullptr;
    }

    std::vector<std::pair<std::string, VirtualCard*>> readers_;
    CardConnectionFactory previous_;
    int commands_ = 0;
};

}  // namespace cards
