#include "signer/keystore/key_store_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "signer/keystore/key_store_cipher.h"
#include "signer/keystore/key_store_errors.h"

namespace key_store_container_test {

namespace {

const std::u16string kPassword = u"480275";

Bytes xmlPart(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

TEST(KeyStoreContainer, RoundTripsWithFreshBytesEveryWrite) {
    const Bytes plain = xmlPart(R"(<KeyStore VERSION="2.013"/>)");
    const Bytes first = keystorefile::encode(plain, kPassword);
    const Bytes second = keystorefile::encode(plain, kPassword);
    EXPECT_EQ(first.size(), 108 + plain.size() + 4);
    EXPECT_NE(first, second);
    EXPECT_NO_THROW(keystorefile::checkHeader(first, kPassword));
    EXPECT_EQ(keystorefile::decode(first, kPassword), plain);
    EXPECT_EQ(keystorefile::decode(second, kPassword), plain);
}

TEST(KeyStoreContainer, TamperingIsReportedByWhereItHappened) {
    const Bytes plain = xmlPart(R"(<KeyStore VERSION="2.013"><Entry ALIAS="k"/></KeyStore>)");
    const Bytes file = keystorefile::encode(plain, kPassword);
    // Salt and content-key block: the file is not taken for a key store.
    for (const size_t position : {size_t{0}, size_t{31}, size_t{32}, size_t{70}, size_t{107}}) {
        Bytes tampered = file;
        tampered[position] ^= 0x80;
        EXPECT_THROW(keystorefile::checkHeader(tampered, kPassword), NotFileKeyStoreError)
            << position;
    }
    // The XML part and its MAC: the header opens, the content does not.
    for (const size_t position : {size_t{108}, (108 + file.size()) / 2, file.size() - 1}) {
        Bytes tampered = file;
        tampered[position] ^= 0x01;
        EXPECT_NO_THROW(keystorefile::checkHeader(tampered, kPassword)) << position;
        EXPECT_THROW(keystorefile::decode(tampered, kPassword), FileKeyStoreCheckSumError)
            << position;
    }
}

TEST(KeyStoreContainer, AnotherContainerPasswordDoesNotOpenTheFile) {
    const Bytes file = keystorefile::encode(xmlPart("<KeyStore/>"), kPassword);
    EXPECT_THROW(keystorefile::checkHeader(file, u"480276"), NotFileKeyStoreError);
    EXPECT_THROW(keystorefile::decode(file, u"480276"), FileKeyStoreCheckSumError);
}

TEST(KeyStoreContainer, OldFormatsAreRefusedWhateverFollows) {
    const std::vector<Bytes> oldHeaders{
        {'1', '1', '\r', '\n', '2', '0', '0', '9'},
        {'1', '1', '\n', '7', '0', '0', '0', '1'},
        {'1', '1', '\r', '5', '1', '2', '3', '4'},
        {0x69, 0x7C, 0x0B, 0x88, 0xD3, 0x2D, 0x64, 0x9A},
        {'e', 'D', 'W', 'F', 0x02, 0x00, 0x06, 0x00},
        {'e', 'D', 'W', 'F', 0x02, 0x00, 0x13, 0x00},
    };
    for (const Bytes& header : oldHeaders) {
        Bytes file(200, 0x5A);
        std::memcpy(file.data(), header.data(), header.size());
        EXPECT_THROW(keystorefile::checkHeader(file, kPassword), OldVersionFileKeyStoreError)
            << std::string(header.begin(), header.end());
    }
    const std::vector<Bytes> probedNormally{
        {'1', '1', ' ', '\n', '2', '0', '0', '9'},
        {'1', '1', '\r', '\n', '2', '0', '0', 'x'},
        {'e', 'D', 'W', 'F', 0x02, 0x00, 0x07, 0x00},
        {0x69, 0x7C, 0x0B, 0x88, 0xD3, 0x2D, 0x64, 0x9B},
    };
    for (const Bytes& header : probedNormally) {
        Bytes file(200, 0x5A);
        std::memcpy(file.data(), header.data(), header.size());
        EXPECT_THROW(keystorefile::checkHeader(file, kPassword), NotFileKeyStoreError);
    }
}

TEST(KeyStoreContainer, ShortestFileDecodesToAnEmptyText) {
    // 112 bytes: a content-key block and the MAC of an empty XML part. The
    // writer never makes such a file (it refuses data under 4 bytes), so it
    // is built by hand.
    EXPECT_THROW(keystorefile::encode(xmlPart(""), kPassword), std::invalid_argument);
    const Bytes salt(32, 0x33);
    Bytes contentBlock(72, 0x11);
    const Bytes sealedBlock =
        KeyStoreCipher::fromPassword(salt, kPassword).transform(contentBlock, CipherMode::kEncrypt);
    Bytes file = salt;
    file.insert(file.end(), sealedBlock.begin(), sealedBlock.end());
    const Bytes emptyMac = KeyStoreCipher::fromContentBlock(contentBlock).mac({});
    file.insert(file.end(), emptyMac.begin(), emptyMac.end());
    ASSERT_EQ(file.size(), 112u);
    EXPECT_NO_THROW(keystorefile::checkHeader(file, kPassword));
    EXPECT_TRUE(keystorefile::decode(file, kPassword).empty());

    EXPECT_THROW(keystorefile::decode(Bytes(file.begin(), file.begin() + 100), kPassword),
                 std::invalid_argument);
    EXPECT_THROW(keystorefile::checkHeader(Bytes(50, 0), kPassword), NotFileKeyStoreError);
}

}  // namespace

}  // namespace key_store_container_test
