// One CMS signature end to end through the session's provider (key-store
// file, signed attributes, signing, encoding) beside OpenSSL's CMS_sign with
// its GOST engine, on the same data and the same GOST R 34.10-2001 key in one
// run. BM_ProviderCmsSign is ours, BM_OpenSSL_CmsSign OpenSSL's; compare the
// times per size. Neither writes the certificate into the CMS.
// BM_MessageProCmsSign signs through a MESSAGE-PRO PSE (our stand-in library)
// on the same curve, with a certificate the same key issued; compare it with
// BM_ProviderCmsSign at 1 KiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/openssl_cms_signer.h"
#include "common/hex.h"
#include "common/keystore_tables.h"
#include "common/text_utils.h"
#include "signer/csp/message_pro_container.h"
#include "signer/provider/crypto_provider.h"
#include "signer/provider/device_families.h"
#include "signer/testing/key_store_test_support.h"
#include "tests/support/test_support.h"

namespace {

constexpr char16_t kPassword[] = u"bench-password";
constexpr const char* kAlias = "bench-key";

// A GOST key made by OpenSSL, held both as OpenSSL objects and in a
// key-store file, and a provider with that file and key selected.
class BenchSetup {
public:
    BenchSetup() : configHome_("XDG_CONFIG_HOME", config_.path()) {
        const std::string folder = folder_.path();
        const auto made = testsupport::runCommand(
            "cd " + testsupport::shellQuoted(folder) +
            " && printf '[req]\\ndistinguished_name = dn\\n[dn]\\n' > openssl.cnf"
            " && OPENSSL_CONF=/dev/null openssl req -x509 -engine gost -newkey gost2001"
            " -pkeyopt paramset:B -md_gost94 -nodes -keyout key.pem -out cert.pem"
            " -subj /CN=QUOLT-bench -days 30 -config openssl.cnf 2>&1"
            " && OPENSSL_CONF=/dev/null openssl pkey -engine gost -in key.pem -text -noout 2>&1");
        const std::string marker = "Private key: ";
        const auto at = made.output.find(marker);
        if (made.exitCode != 0 || at == std::string::npos) {
            return;
        }
        const std::string hex =
            made.output.substr(at + marker.size(), made.output.find('\n', at) - at - marker.size());
        const std::string storePath = folder + "/bench.dat";
        keystoretest::writeStdKeyStore(
            storePath, {{kAlias, utils::fromHex(utils::padLeft(hex, 64)), kPassword}});
        // A key-store file in use was written a while ago; the store trusts
        // what it remembers of a file only once the file has settled.
        const timespec longAgo[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
        ::utimensat(AT_FDCWD, storePath.c_str(), longAgo, 0);

        openssl_ = std::make_unique<OpenSslCmsSigner>(folder + "/key.pem", folder + "/cert.pem");

        registerDeviceFamilies();
        provider_ = createCryptoProvider();
        provider_->selectKeyStore(1, storePath, false);
        provider_->setKey(kAlias);
        provider_->setKeyPassword(kPassword);

        makeMessageProPse(folder);
    }

    bool ready() const { return provider_ && openssl_ && openssl_->ready(); }
    bool messageProReady() const { return messagePro_ != nullptr; }
    ICryptoProvider& provider() { return *provider_; }
    ICryptoProvider& messagePro() { return *messagePro_; }
    const OpenSslCmsSigner& openssl() const { return *openssl_; }

private:
    // A PSE with a key on curve B whose certificate (serial 0x1234) the
    // OpenSSL key above issued, selected in a provider of its own.
    void makeMessageProPse(const std::string& folder) {
        const std::string pse = folder + "/pse";
        std::filesystem::create_directories(pse);
        try {
            MessageProContainer container(pse, true);
            const auto& row = messageProParamSets.at("CryptoPro-GostR3410-2001-B-ParamSet");
            const auto key =
                container.createNewKey("", 0, Algorithm(row.signAlgorithm),
                                       std::string(row.paramsOid), "messagepro", kPassword);
            SubjectDN subject;
            subject.commonName = "QUOLT-bench";
            RequestExtensions extensions;
            testsupport::writeFile(
                folder + "/request.pem",
                container.createPkcs10(key, subject, extensions, false, Algorithm()));
            const auto issued = testsupport::runCommand(
                "cd " + testsupport::shellQuoted(folder) +
                " && OPENSSL_CONF=/dev/null openssl x509 -engine gost -req -in request.pem"
                " -CA cert.pem -CAkey key.pem -set_serial 0x1234 -days 30 -outform DER"
                " -out user.der 2>&1");
            if (issued.exitCode != 0) {
                return;
            }
            container.importUserCertificate(key, testsupport::readFile(folder + "/user.der"));
        } catch (const std::exception&) {
            return;
        }
        messagePro_ = createCryptoProvider();
        messagePro_->selectKeyStore(6, pse, false);
        messagePro_->setKey("1234");
        messagePro_->setKeyPassword(kPassword);
    }

    testsupport::TemporaryFolder folder_;
    testsupport::TemporaryFolder config_;
    testsupport::ScopedEnvironment configHome_;
    std::unique_ptr<OpenSslCmsSigner> openssl_;
    std::shared_ptr<ICryptoProvider> provider_;
    std::shared_ptr<ICryptoProvider> messagePro_;
};

BenchSetup& setup() {
    static BenchSetup instance;
    return instance;
}

Bytes dataOf(size_t size) {
    return testsupport::randomBytes(size, 11);
}

// One CMS signature of the benchmark's size through a provider.
void cmsSignThrough(benchmark::State& state, ICryptoProvider& provider) {
    DataForSign item;
    item.data = dataOf(static_cast<size_t>(state.range(0)));
    item.signedAttributes.addSigningTime = true;
    const std::vector<DataForSign> items{item};
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider.cmsSign(items, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ProviderCmsSign(benchmark::State& state) {
    if (!setup().ready()) {
        state.SkipWithError("OpenSSL with the GOST engine cannot make the key");
        return;
    }
    cmsSignThrough(state, setup().provider());
}

void BM_MessageProCmsSign(benchmark::State& state) {
    if (!setup().messageProReady()) {
        state.SkipWithError("the MESSAGE-PRO PSE could not be made");
        return;
    }
    cmsSignThrough(state, setup().messagePro());
}

void BM_OpenSSL_CmsSign(benchmark::State& state) {
    if (!setup().ready()) {
        state.SkipWithError("OpenSSL with the GOST engine cannot make the key");
        return;
    }
    const Bytes data = dataOf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (setup().openssl().sign(data) == 0) {
            state.SkipWithError("CMS_sign failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ProviderCmsSign)->Arg(1024)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageProCmsSign)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_CmsSign)->Arg(1024)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
