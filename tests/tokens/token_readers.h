#pragma once

// The vpcd readers of the token test program, named like the real ones, and
// the simulated cards put into them for a test's life.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"

namespace tokentest {

enum Reader { kUMarv2Key, kLumvex, kMSKeyK, kOmnikey, kMagistra, kJaCarta, kRutoken };

// The pcscd fixture takes its reader names at first use in a process: every
// test of the program names the same.
inline const std::vector<std::string> kFriendlyNames = {
    "UMARV2KEY Dorvel", "QUOLT Lumvex",    "Vetrakson MS_KEY K", "OMNIKEY CardMan 3121",
    "Rutoken Magistra", "Aladdin JaCarta", "Aktiv Rutoken ECP"};

class InsertedCards {
public:
    // The card in the reader's first slot until removeAll.
    void insert(Reader reader, cards::VirtualCard& card) {
        cards::PcscdService& service = cards::PcscdService::instance(kFriendlyNames);
        const uint16_t port = service.readers().at(reader).port;
        clients_.push_back(std::make_unique<cards::VpcdClient>(card, port));
        readerNames_.push_back(service.readerName(port));
        clients_.back()->insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(readerNames_.back(), true))
            << clients_.back()->lastError();
    }
    // The next test's card must not be taken for this one: each reader is
    // seen empty before the test ends.
    void removeAll() {
        for (const auto& client : clients_) {
            client->remove();
        }
        for (const auto& reader : readerNames_) {
            EXPECT_TRUE(cards::PcscdService::waitForCard(reader, false));
        }
        clients_.clear();
        readerNames_.clear();
    }

private:
    std::vector<std::unique_ptr<cards::VpcdClient>> clients_;
    std::vector<std::string> readerNames_;
};

}  // namespace tokentest
