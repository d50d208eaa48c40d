#include "signer/provider/multiclient.h"

#include <gtest/gtest.h>

#include "signer/keystore/masked_secret_cache.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/provider_test_support.h"

namespace multiclient_test {

namespace {

using testsupport::EditableFakeStore;
using testsupport::FakeSources;

// A store whose keys open only with their own password.
class PasswordStore : public EditableFakeStore {
public:
    std::u16string password = u"пароль ключа";
    int refusals = 0;

    void setKeyPassword(const KeyStore::Key& key, const std::u16string& given) override {
        if (given != password) {
            ++refusals;
            throw PasswordRequired(key->alias());
        }
        EditableFakeStore::setKeyPassword(key, given);
    }
};

class MulticlientTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_->setId("/keys/first.dat");
        store_->addMediumKey("alpha", Bytes(32, 0x21));
        store_->addMediumKey("beta", Bytes(32, 0x42));
        sources_->stores[store_->id()] = store_;
    }

    std::shared_ptr<PasswordStore> store_ = std::make_shared<PasswordStore>();
    std::shared_ptr<FakeSources> sources_ = std::make_shared<FakeSources>();
};

TEST_F(MulticlientTest, EveryKeySelectionReceivesTheBorrowedPassword) {
    const auto provider = createMulticlient(sources_, store_->password);
    provider->selectKeyStore(keystore_kind::kKeyStoreFile, store_->id(), false);
    EXPECT_EQ(provider->setKey("beta").keyAlias, "beta");
    EXPECT_EQ(provider->getKeyPassword(), store_->password);
    provider->setKey("alpha");
    EXPECT_EQ(store_->getKeyPassword("alpha"), store_->password);
    EXPECT_EQ(store_->refusals, 0);
}

TEST_F(MulticlientTest, RefusedPasswordLeavesTheKeySelectedWithTheStoresError) {
    const auto provider = createMulticlient(sources_, u"чужой пароль");
    provider->selectKeyStore(keystore_kind::kKeyStoreFile, store_->id(), false);
    EXPECT_THROW(provider->setKey("beta"), PasswordRequired);
    EXPECT_EQ(store_->refusals, 1);
    EXPECT_EQ(provider->getKeyInfo().keyAlias, "beta");
    EXPECT_THROW(provider->getKeyPassword(), PasswordRequired);
}

TEST(MaskWideString, RoundTripsTextsLongerThanTheMask) {
    const std::u16string mask = makeCacheMask();
    ASSERT_EQ(mask.size(), 32u);
    std::u16string longText;
    for (char16_t unit = 1; longText.size() < 75; ++unit) {
        longText.push_back(static_cast<char16_t>(unit * 977));
    }
    for (const std::u16string& text : {std::u16string(), std::u16string(u"пароль"), longText}) {
        const std::u16string masked = maskWideString(text, mask);
        ASSERT_EQ(masked.size(), text.size());
        EXPECT_EQ(maskWideString(masked, mask), text);
        // Unit i is masked with unit i mod 32: the mask repeats.
        for (size_t i = 0; i < text.size(); ++i) {
            EXPECT_EQ(masked[i], static_cast<char16_t>(text[i] ^ mask[i % 32])) << i;
        }
    }
}

}  // namespace

}  // namespace multiclient_test
