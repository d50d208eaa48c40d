// CMS containers and assembled certificates against OpenSSL with its GOST
// engine: what OpenSSL makes we read (and write again byte for byte where we
// can), and what we make OpenSSL reads and verifies.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/asn1_time.h"
#include "pki/certificate_assembly.h"
#include "pki/cms_enveloped_data.h"
#include "pki/cms_gost_envelope.h"
#include "pki/cms_signed_data.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/prng.h"
#include "pki/der.h"
#include "pki/pkcs10.h"
#include "pki/x509_errors.h"
#include "tests/support/test_support.h"

namespace cms_openssl_test {

namespace {

using namespace algorithms;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::shellQuoted;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Curve record 1 of the GOST library: CryptoPro-A.
constexpr unsigned kCryptoProACurve = 1;

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// GOST R 34.11-94 with the CryptoPro parameters, as OpenSSL's md_gost94:
// least significant byte first, or reversed for our signer.
Bytes gost94(const Bytes& data, bool reversedForm) {
    icrypto::Gost28147 cipher(icrypto::kSboxHashCryptoPro);
    icrypto::Gost3411 hash(cipher, Bytes(32, 0));
    hash.update(data);
    return hash.final(reversedForm);
}

// Our signer over GOST R 34.11-94 of the bytes: r then s.
Bytes signWithOurLibrary(const Bytes& privateKey, const Bytes& message) {
    icrypto::Gost3410ECParams params(kCryptoProACurve);
    icrypto::Prng prng;
    icrypto::Gost3410Signature signer(params, privateKey, prng);
    return signer.sign(gost94(message, true));
}

Bytes exchangedHalves(const Bytes& signature) {
    Bytes out(signature.begin() + 32, signature.end());
    out.insert(out.end(), signature.begin(), signature.begin() + 32);
    return out;
}

class OpenSslPeer : public ::testing::Test {
protected:
    // Runs the command in the test's folder; standard error goes with the
    // output so that a failure shows why.
    std::string run(const std::string& command, int expectedExit = 0) {
        const auto result =
            runCommand("cd " + shellQuoted(folder_.path()) + " && " + command + " 2>&1");
        EXPECT_EQ(result.exitCode, expectedExit) << command << "\n" << result.output;
        return result.output;
    }

    Bytes read(const std::string& name) { return readFile(folder_ / name); }
    void write(const std::string& name, const Bytes& data) { writeFile(folder_ / name, data); }

    // A self-signed GOST certificate and key made by OpenSSL: <name>.pem,
    // <name>.key and the certificate's DER, returned.
    Bytes makeCertificate(const std::string& name, const std::string& keyOptions) {
        run("openssl req -x509 -engine gost -newkey " + keyOptions + " -nodes -days 30 -keyout " +
            name + ".key -out " + name + ".pem -subj '/C=RU/O=Test/CN=" + name + "'");
        run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
        return read(name + ".der");
    }

    TemporaryFolder folder_;
    const Bytes data_ = testsupport::bytesOf("Платёжное поручение № 42\n");
};

class CmsSignedDataIntegration : public OpenSslPeer {};

struct OpenSslSigning {
    const char* name;
    const char* key;
    const char* digestOption;
    bool attached;
    const char* digestAlgorithm;
    const char* keyAlgorithm;
};

TEST_F(CmsSignedDataIntegration, OpenSslSignaturesParse) {
    const OpenSslSigning cases[] = {
        {"gost94_detached", "gost2001 -pkeyopt paramset:A", "md_gost94", false, "GOST R 34.11-1994",
         "GOST R 34.10-2001"},
        {"gost94_attached", "gost2001 -pkeyopt paramset:A", "md_gost94", true, "GOST R 34.11-1994",
         "GOST R 34.10-2001"},
        {"gost2012_detached", "gost2012_256 -pkeyopt paramset:A", "md_gost12_256", false,
         "GOST R 34.11-2012-256", "GOST R 34.10-2012-256"},
        {"gost2012_attached", "gost2012_256 -pkeyopt paramset:B", "md_gost12_256", true,
         "GOST R 34.11-2012-256", "GOST R 34.10-2012-256"},
    };
    write("data.bin", data_);
    for (const OpenSslSigning& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const X509 certificate(makeCertificate(name, c.key));
        run(std::string("openssl cms -sign -engine gost -binary -in data.bin -outform DER") +
            " -md " + c.digestOption + (c.attached ? " -nodetach" : "") + " -signer " + name +
            ".pem -inkey " + name + ".key -out " + name + ".cms");
        run(std::string("openssl dgst -engine gost -") + c.digestOption +
            " -binary -out digest.bin data.bin");
        const Bytes cms = read(name + ".cms");

        const SignedData signedData(cms, cmsformat::kSignerIssuer);
        EXPECT_EQ(signedData.content(), c.attached ? data_ : Bytes{});
        EXPECT_EQ(signedData.contentType(), der::encodeOid(oid::kCmsData));
        EXPECT_EQ(signedData.certificates(), der::ElementSet{certificate.der()});
        ASSERT_EQ(signedData.signerInfos().size(), 1u);
        const SignerInfo signer = signedData.signerInfos().front();
        EXPECT_EQ(signer.digestAlgorithm().name(), c.digestAlgorithm);
        EXPECT_EQ(signer.signatureAlgorithm().name(), c.keyAlgorithm);
        EXPECT_EQ(signer.serial(), certificate.serial());
        EXPECT_EQ(signer.certificate(), certificate);
        EXPECT_EQ(signer.messageDigest(), read("digest.bin"));
        const pkcs9::Attributes attributes = signer.signedAttributes();
        EXPECT_EQ(attributes.value(oid::kContentType), der::encodeOid(oid::kCmsData));
        EXPECT_EQ(Tlv(attributes.value(oid::kSigningTime)).tag(), der::kUtcTime);
        EXPECT_EQ(signer.signature().size(), 64u);
        // Written again in the format that names the certificate's issuer,
        // the container is OpenSSL's byte for byte.
        EXPECT_EQ(signedData.encode(true), cms);

        if (std::string_view(c.digestOption) == "md_gost94") {
            // The halves rule: read in format 1, the signature is r then s,
            // as our library verifies it.
            icrypto::Gost3410ECParams params(kCryptoProACurve);
            icrypto::Gost3410Signature verifier(params, certificate.gostPublicKey(1));
            EXPECT_TRUE(verifier.verify(gost94(attributes.encode(), true), signer.signature()));
        }
    }
}

// OpenSSL's "-keyid" names the signer by its subject key identifier: the
// certificate is found by it among those the CMS carries, and the container
// is written again as it came, with or without the certificate.
TEST_F(CmsSignedDataIntegration, SignersNamedByKeyIdentifierFindTheirCertificate) {
    write("data.bin", data_);
    const X509 certificate(makeCertificate("keyid", "gost2012_256 -pkeyopt paramset:A"));
    ASSERT_FALSE(certificate.subjectKeyIdentifier().empty());
    for (const std::string options : {"", " -nodetach", " -nocerts"}) {
        SCOPED_TRACE(options);
        run("openssl cms -sign -engine gost -binary -keyid -in data.bin -outform DER -signer "
            "keyid.pem -inkey keyid.key -out keyid.cms" +
            options);
        const Bytes cms = read("keyid.cms");
        const SignedData signedData(cms, cmsformat::kSignerIssuer);
        ASSERT_EQ(signedData.signerInfos().size(), 1u);
        const SignerInfo signer = signedData.signerInfos().front();
        EXPECT_EQ(signer.subjectKeyIdentifier(), certificate.subjectKeyIdentifier());
        const bool carried = options != " -nocerts";
        EXPECT_EQ(signer.certificate(), carried ? certificate : X509());
        EXPECT_EQ(signer.serial(), carried ? certificate.serial() : Bytes{});
        EXPECT_EQ(signedData.encode(true), cms);
    }
}

// The private key of an OpenSSL GOST key as our library takes it: the engine
// keeps it least significant byte first.
Bytes privateKeyOf(const Bytes& pkcs8) {
    const der::ElementList info = der::decodeSequence(pkcs8);
    Bytes key = der::decodeOctetString(info.at(2));
    // Some engine versions wrap the key in a second OCTET STRING.
    if (key.size() == 34 && key[0] == der::kOctetString && key[1] == 32) {
        key = der::decodeOctetString(key);
    }
    return reversed(key);
}

TEST_F(CmsSignedDataIntegration, FormatOneSignatureOfOurLibraryVerifiesInOpenSsl) {
    const X509 certificate(makeCertificate("signer", "gost2001 -pkeyopt paramset:A"));
    run("openssl pkey -engine gost -in signer.key -outform DER -out signer.p8");
    const Bytes privateKey = privateKeyOf(read("signer.p8"));
    write("data.bin", data_);

    pkcs9::Attributes attributes;
    attributes.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
    attributes.addValue(oid::kMessageDigest, der::encodeOctetString(gost94(data_, false)));
    attributes.addValue(oid::kSigningTime, Asn1Time::now().encode());
    const Bytes signature = signWithOurLibrary(privateKey, attributes.encode());

    SignedData detached(certificate, signature, attributes, cmsformat::kSignerIssuer);
    write("detached.cms", detached.encode(true));
    EXPECT_NE(run("openssl cms -verify -engine gost -binary -inform DER -in detached.cms "
                  "-content data.bin -CAfile signer.pem -out verified.bin")
                  .find("Verification successful"),
              std::string::npos);
    EXPECT_EQ(read("verified.bin"), data_);

    SignedData attached = detached;
    attached.setContent(data_);
    write("attached.cms", attached.encode(true));
    run("openssl cms -verify -engine gost -binary -inform DER -in attached.cms -CAfile "
        "signer.pem -out verified.bin");
    EXPECT_EQ(read("verified.bin"), data_);

    // Other content, or the signature in the stored order, must not verify.
    write("other.bin", testsupport::bytesOf("Платёжное поручение № 43\n"));
    run("openssl cms -verify -engine gost -binary -inform DER -in detached.cms -content other.bin "
        "-CAfile signer.pem -out /dev/null",
        4);
    const SignedData unexchanged(
        {SignerInfo(certificate.serial(), exchangedHalves(signature), attributes,
                    certificate.signAlgorithm(), Algorithm(kGost3411_94), certificate)},
        cmsformat::kSignerIssuer);
    write("unexchanged.cms", unexchanged.encode(true));
    run("openssl cms -verify -engine gost -binary -inform DER -in unexchanged.cms -content "
        "data.bin -CAfile signer.pem -out /dev/null",
        4);
}

class CmsEnvelopedDataIntegration : public OpenSslPeer {};

TEST_F(CmsEnvelopedDataIntegration, OpenSslEnvelopeParsesAndWritesTheSameBytes) {
    const X509 certificate(makeCertificate("recipient", "gost2001 -pkeyopt paramset:A"));
    write("data.bin", data_);
    run("openssl cms -encrypt -engine gost -binary -gost89 -in data.bin -outform DER -out "
        "envelope.cms recipient.pem");
    const Bytes envelope = read("envelope.cms");

    const EnvelopedData read(envelope);
    EXPECT_EQ(read.contentEncryptionAlgorithm(), Algorithm(kGost28147_89));
    EXPECT_EQ(read.iv().size(), 8u);
    EXPECT_FALSE(read.paramSetOid().empty());
    EXPECT_EQ(read.encryptedContent().size(), data_.size());
    ASSERT_EQ(read.recipientInfos().size(), 1u);
    const RecipientInfo recipient = read.recipientInfos().front();
    EXPECT_EQ(recipient.serial(), certificate.serial());
    EXPECT_EQ(recipient.issuer(), certificate.issuer());
    const GostKeyTransport transport = recipient.encryptedKey();
    EXPECT_EQ(transport.encryptedKey.size(), 32u);
    EXPECT_EQ(transport.mac.size(), 4u);
    EXPECT_EQ(transport.ukm.size(), 8u);
    EXPECT_EQ(transport.paramSetOid, oid::kGost28147CryptoProAParamSet);
    const PublicKeyInfo ephemeral = recipient.ephemeralPublicKey();
    EXPECT_EQ(ephemeral.algorithm, Algorithm(kGost3410_2001));
    EXPECT_EQ(ephemeral.paramsOid, certificate.gost3410ParamsOid());
    EXPECT_EQ(ephemeral.key.gostKey().size(), 64u);
    EXPECT_EQ(read.encode(), envelope);

    // Built again from the values alone, the container is printed and
    // decrypted by OpenSSL.
    const EnvelopedData rebuilt(read.encryptedContent(), read.contentEncryptionAlgorithm(),
                                read.iv(), read.paramSetOid(), read.recipientInfos());
    write("ours.cms", rebuilt.encode());
    const std::string printed = run("openssl cms -cmsout -print -inform DER -in ours.cms");
    EXPECT_NE(printed.find("envelopedData"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ktri"), std::string::npos) << printed;
    run("openssl cms -decrypt -engine gost -binary -inform DER -in ours.cms -recip recipient.pem "
        "-inkey recipient.key -out decrypted.bin");
    EXPECT_EQ(OpenSslPeer::read("decrypted.bin"), data_);
}

// Our envelopes for two OpenSSL recipients open with either key; OpenSSL's
// envelopes (under its default parameter set) open with the recipient's key
// here.
TEST_F(CmsEnvelopedDataIntegration, GostEnvelopesOpenOnBothSides) {
    const X509 first(makeCertificate("first", "gost2001 -pkeyopt paramset:A"));
    const X509 second(makeCertificate("second", "gost2001 -pkeyopt paramset:XA"));
    Bytes data = testsupport::bytesOf("Платёжное поручение\n");
    while (data.size() < 5000) {
        data.push_back(static_cast<uint8_t>(data.size() * 7));
    }
    write("ours.cms", gostcms::encrypt(data, {first, second}, Algorithm(kGost28147_89)));
    for (const std::string name : {"first", "second"}) {
        run("openssl cms -decrypt -engine gost -binary -inform DER -in ours.cms -recip " + name +
            ".pem -inkey " + name + ".key -out " + name + ".bin");
        EXPECT_EQ(OpenSslPeer::read(name + ".bin"), data) << name;
    }

    write("data.bin", data);
    run("openssl cms -encrypt -engine gost -binary -gost89 -in data.bin -outform DER -out "
        "theirs.cms second.pem");
    const EnvelopedData theirs(read("theirs.cms"));
    const auto recipient = gostcms::findRecipient(theirs, second);
    ASSERT_TRUE(recipient.has_value());
    EXPECT_FALSE(gostcms::findRecipient(theirs, first).has_value());
    const std::string printed = run("openssl pkey -engine gost -in second.key -text -noout");
    const size_t at = printed.find("Private key: ");
    ASSERT_NE(at, std::string::npos) << printed;
    std::string hex = printed.substr(at + 13, printed.find('\n', at) - at - 13);
    hex.insert(0, 64 - hex.size(), '0');
    const Bytes privateKey = utils::fromHex(hex);
    EXPECT_EQ(gostcms::decrypt(theirs, *recipient, privateKey, second.gost3410ParamsOid()), data);

    // Another key does not open it.
    Bytes otherKey = privateKey;
    otherKey[31] ^= 1;
    EXPECT_FALSE(
        gostcms::decrypt(theirs, *recipient, otherKey, second.gost3410ParamsOid()).has_value());
}

// The private key of an OpenSSL key file, big-endian, as wide as the curve.
Bytes privateKeyOf(const std::string& printed, size_t size) {
    const size_t at = printed.find("Private key: ");
    if (at == std::string::npos) {
        return {};
    }
    std::string hex = printed.substr(at + 13, printed.find('\n', at) - at - 13);
    hex.insert(0, 2 * size - hex.size(), '0');
    return utils::fromHex(hex);
}

// Every recipient kind with every content cipher and content size, both
// ways: our envelopes open in OpenSSL, OpenSSL's open here. The engine
// fails, all but now and then, on its own Magma envelopes of more than 1,016
// bytes and on its own Kuznyechik ones of more than 4,080, so past those
// sizes it is not asked; our reader, which opens every size of theirs, opens
// every size of ours.
TEST_F(CmsEnvelopedDataIntegration, EveryKeyAndCipherOpensBothWays) {
    const struct {
        const char* name;
        const char* key;
        size_t size;
    } recipients[] = {{"r2001", "gost2001 -pkeyopt paramset:A", 32},
                      {"r256", "gost2012_256 -pkeyopt paramset:TCA", 32},
                      {"r256b", "gost2012_256 -pkeyopt paramset:A", 32},
                      {"r512", "gost2012_512 -pkeyopt paramset:A", 64},
                      {"r512c", "gost2012_512 -pkeyopt paramset:C", 64}};
    const struct {
        Algorithm algorithm;
        const char* option;
    } ciphers[] = {{Algorithm(kGost28147_89), "-gost89"},
                   {Algorithm(kGost3412_2015M), "-magma-ctr-acpkm-omac"},
                   {Algorithm(kGost3412_2015K), "-kuznyechik-ctr-acpkm-omac"}};
    for (const auto& recipient : recipients) {
        const X509 certificate(makeCertificate(recipient.name, recipient.key));
        const Bytes privateKey =
            privateKeyOf(run(std::string("openssl pkey -engine gost -text -noout -in ") +
                             recipient.name + ".key"),
                         recipient.size);
        // The content OpenSSL reads from an envelope, or nothing when it fails.
        const auto openedByOpenSsl = [&](const std::string& envelope) -> std::optional<Bytes> {
            const auto result =
                runCommand("cd " + shellQuoted(folder_.path()) +
                           " && openssl cms -decrypt -engine gost -binary -inform DER -in " +
                           envelope + " -recip " + recipient.name + ".pem -inkey " +
                           recipient.name + ".key -out opened.bin 2>&1");
            if (result.exitCode != 0) {
                return std::nullopt;
            }
            return read("opened.bin");
        };
        for (const auto& cipher : ciphers) {
            const bool is2001 = std::string(recipient.name) == "r2001";
            if (is2001 && !(cipher.algorithm == Algorithm(kGost28147_89))) {
                continue;
            }
            for (const size_t size : {0, 1, 8, 1025, 70000}) {
                SCOPED_TRACE(std::string(recipient.name) + " " + cipher.option + " " +
                             std::to_string(size));
                Bytes data(size);
                for (size_t i = 0; i < size; ++i) {
                    data[i] = static_cast<uint8_t>(i * 31 + size);
                }
                write("data.bin", data);
                run(std::string("openssl cms -encrypt -engine gost -binary ") + cipher.option +
                    " -in data.bin -outform DER -out theirs.cms " + recipient.name + ".pem");
                const EnvelopedData theirs(read("theirs.cms"));
                const auto info = gostcms::findRecipient(theirs, certificate);
                ASSERT_TRUE(info.has_value());
                EXPECT_EQ(
                    gostcms::decrypt(theirs, *info, privateKey, certificate.gost3410ParamsOid()),
                    data);

                const Bytes ours = gostcms::encrypt(data, {certificate}, cipher.algorithm);
                write("ours.cms", ours);
                const EnvelopedData oursRead(ours);
                const auto ourInfo = gostcms::findRecipient(oursRead, certificate);
                ASSERT_TRUE(ourInfo.has_value());
                EXPECT_EQ(gostcms::decrypt(oursRead, *ourInfo, privateKey,
                                           certificate.gost3410ParamsOid()),
                          data);

                const size_t engineOpensUpTo = cipher.algorithm == Algorithm(kGost3412_2015M) ? 1016
                                               : cipher.algorithm == Algorithm(kGost3412_2015K)
                                                   ? 4080
                                                   : SIZE_MAX;
                if (size <= engineOpensUpTo) {
                    EXPECT_EQ(openedByOpenSsl("theirs.cms"), data);
                    EXPECT_EQ(openedByOpenSsl("ours.cms"), data);
                }
            }
        }
    }
}

// Envelopes for two recipients of different kinds open with either key.
TEST_F(CmsEnvelopedDataIntegration, TwoRecipientsOpenEachWithTheirKey) {
    const X509 r2001(makeCertificate("r2001", "gost2001 -pkeyopt paramset:A"));
    const X509 r256(makeCertificate("r256", "gost2012_256 -pkeyopt paramset:TCB"));
    const X509 r512(makeCertificate("r512", "gost2012_512 -pkeyopt paramset:B"));
    const struct {
        Algorithm algorithm;
        std::vector<std::string> names;
        std::vector<X509> certificates;
    } cases[] = {{Algorithm(kGost28147_89), {"r2001", "r512"}, {r2001, r512}},
                 {Algorithm(kGost3412_2015M), {"r256", "r512"}, {r256, r512}},
                 {Algorithm(kGost3412_2015K), {"r512", "r256"}, {r512, r256}}};
    // Within one section of the engine's reader (see above).
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    for (const auto& c : cases) {
        write("ours.cms", gostcms::encrypt(data, c.certificates, c.algorithm));
        ASSERT_EQ(EnvelopedData(read("ours.cms")).recipientInfos().size(), 2u);
        for (const std::string& name : c.names) {
            SCOPED_TRACE(c.algorithm.name() + " " + name);
            run("openssl cms -decrypt -engine gost -binary -inform DER -in ours.cms -recip " +
                name + ".pem -inkey " + name + ".key -out " + name + ".bin");
            EXPECT_EQ(read(name + ".bin"), data);
        }
    }
}

// A writer sized for a message encrypts it once: a second write would reuse
// the content key and IV, so it is refused.
TEST_F(CmsEnvelopedDataIntegration, EnvelopeWriterWritesOnce) {
    const X509 recipient(makeCertificate("first", "gost2001 -pkeyopt paramset:A"));
    gostcms::EnvelopeWriter writer({recipient}, Algorithm(kGost28147_89), data_.size());
    Bytes envelope(writer.size());
    writer.write(data_.data(), envelope.data());
    EXPECT_EQ(EnvelopedData(envelope).encryptedContent().size(), data_.size());
    EXPECT_THROW(writer.write(data_.data(), envelope.data()), std::logic_error);
}

// GOST R 34.10-2001 keys have no KExp15, so the GOST R 34.12-2015 ciphers
// cannot reach them; keys other than GOST reach no cipher here.
TEST_F(CmsEnvelopedDataIntegration, RecipientsOtherThanGost2001AreRefused) {
    const X509 gost2001(makeCertificate("old", "gost2001 -pkeyopt paramset:A"));
    EXPECT_THROW(gostcms::encrypt(data_, {gost2001}, Algorithm(kGost3412_2015M)),
                 UnsupportedAlgorithm);
    EXPECT_THROW(gostcms::encrypt(data_, {gost2001}, Algorithm(kGost3412_2015K)),
                 UnsupportedAlgorithm);
    const X509 rsa(makeCertificate("rsa", "rsa:2048"));
    EXPECT_THROW(gostcms::encrypt(data_, {rsa}, Algorithm(kGost28147_89)), UnsupportedAlgorithm);
}

class CertificateAssemblyIntegration : public OpenSslPeer {
protected:
    // The certificate is read by OpenSSL, and its signature checks over the
    // TBS bytes with the certificate's own key.
    void expectOpenSslAccepts(const X509& certificate, const Bytes& tbs, const Bytes& signature,
                              const std::string& engine, const std::string& digestOption) {
        write("certificate.der", certificate.der());
        write("tbs.der", tbs);
        write("signature.bin", signature);
        const std::string text =
            run("openssl x509 " + engine +
                " -inform DER -in certificate.der -text -noout -nameopt oneline,-esc_msb");
        EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
        EXPECT_NE(text.find("Issuer: C = RU, O = Иванов Иван, CN = Иванов Иван"), std::string::npos)
            << text;
        EXPECT_NE(
            text.find("Subject: ST = Москва, C = RU, GN = Иван, SN = Иванов, CN = Иванов Иван"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos) << text;
        run("openssl x509 " + engine +
            " -inform DER -in certificate.der -pubkey -noout -out key.pem");
        EXPECT_NE(run("openssl dgst " + engine + " " + digestOption +
                      " -verify key.pem -signature signature.bin tbs.der")
                      .find("Verified OK"),
                  std::string::npos);
    }
};

Bytes gostRequest(const Bytes& privateKey) {
    icrypto::Gost3410ECParams params(kCryptoProACurve);
    const icrypto::Gost3410PublicKeyXY point = icrypto::gost3410PublicKey(params, privateKey);
    Bytes key = point.x;
    key.insert(key.end(), point.y.begin(), point.y.end());
    Pkcs10RequestInfo info;
    info.subject.country = "RU";
    info.subject.stateOrProvince = "Москва";
    info.subject.organization = "ООО Ромашка";
    info.subject.givenName = "Иван";
    info.subject.surname = "Иванов";
    info.subject.commonName = "Иванов Иван";
    info.publicKeyInfo = PublicKeyInfo(
        Algorithm(kGost3410_2001), std::string(oid::kGost3410_2001CryptoProAParamSet),
        std::string(oid::kGost3411_94CryptoProParamSet), PublicKey(key).reverseGostKey());
    info.extensions.keyUsage = 3;
    info.extensions.extendedKeyUsage = {"1.3.6.1.5.5.7.3.4"};
    const Bytes requestInfo = info.encode();
    return Pkcs10(Algorithm(kGost3410_2001WithGost3411_94), requestInfo,
                  exchangedHalves(signWithOurLibrary(privateKey, requestInfo)))
        .encode();
}

const std::pair<Asn1Time, Asn1Time> kValidity{Asn1Time("250101000000Z"), Asn1Time("350101000000Z")};

TEST_F(CertificateAssemblyIntegration, GostCertificateSignedWithOurLibrary) {
    const Bytes privateKey =
        utils::fromHex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    const TbsCertificate tbs(gostRequest(privateKey), Bytes{0x01, 0x7F}, kValidity);
    const Bytes tbsDer = tbs.encode();
    // The file holds s then r.
    const Bytes signature = exchangedHalves(signWithOurLibrary(privateKey, tbsDer));
    const X509 certificate(tbs, der::encodeBitString(signature, 0));
    expectOpenSslAccepts(certificate, tbsDer, signature, "-engine gost", "-md_gost94");
}

// Serials are unsigned numbers whatever their top bit, the country is a
// PrintableString, empty name fields are left out and times up to 2049 are
// UTCTime: what GnuTLS, stricter than OpenSSL, demands of a certificate.
TEST_F(CertificateAssemblyIntegration, SerialsAndNamesPassStrictReaders) {
    const Bytes privateKey =
        utils::fromHex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    const Bytes request = gostRequest(privateKey);
    const std::pair<Asn1Time, Asn1Time> validity{Asn1Time("20250101000000Z"),
                                                 Asn1Time("20491231235959Z")};
    for (const uint64_t serial : {uint64_t{127}, uint64_t{128}, uint64_t{255}, uint64_t{256},
                                  uint64_t{65535}, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(serial);
        const TbsCertificate tbs(request, der::uint64ToBytes(serial), validity);
        const Bytes tbsDer = tbs.encode();
        const X509 certificate(
            tbs, der::encodeBitString(exchangedHalves(signWithOurLibrary(privateKey, tbsDer)), 0));
        write("certificate.der", certificate.der());
        EXPECT_EQ(run("openssl x509 -inform DER -in certificate.der -noout -serial"),
                  "serial=" + utils::toHex(der::uint64ToBytes(serial)) + "\n");
        const std::string text =
            run("openssl x509 -engine gost -inform DER -in certificate.der -noout -text -nameopt "
                "oneline,-esc_msb,show_type");
        EXPECT_NE(text.find("Issuer: C = PRINTABLESTRING:RU, O = UTF8STRING:Иванов Иван, CN = "
                            "UTF8STRING:Иванов Иван"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Not After : Dec 31 23:59:59 2049 GMT"), std::string::npos) << text;
        EXPECT_EQ(certificate.validityPeriod().second.tag(), Asn1Time::kUtcTime);
        const std::string gnutls = run("certtool -i --inder --infile certificate.der");
        EXPECT_NE(gnutls.find("C=RU"), std::string::npos) << gnutls;
    }
}

TEST_F(CertificateAssemblyIntegration, RsaCertificateFromAnOpenSslRequest) {
    run("openssl req -new -newkey rsa:2048 -nodes -keyout rsa.key -sha256 -outform DER -out "
        "request.der -utf8 -subj '/C=RU/ST=Москва/O=ООО Ромашка/GN=Иван/SN=Иванов/CN=Иванов "
        "Иван' -addext keyUsage=digitalSignature");
    const TbsCertificate tbs(read("request.der"), Bytes{0x05}, kValidity);
    EXPECT_EQ(tbs.signatureAlgorithm(), Algorithm(kSha256WithRsa));
    write("tbs.der", tbs.encode());
    run("openssl dgst -sha256 -sign rsa.key -out signature.bin tbs.der");
    const Bytes signature = read("signature.bin");
    const X509 certificate(tbs, der::encodeBitString(signature, 0));
    expectOpenSslAccepts(certificate, tbs.encode(), signature, "", "-sha256");
}

}  // namespace

}  // namespace cms_openssl_test
