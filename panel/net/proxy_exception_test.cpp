#include "panel/net/proxy_exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/widgets/panel_constants.h"
#include "platform/registry/registry_file.h"
#include "tests/panel/support/installed_host_fixture.h"

namespace proxy_exception_test {

namespace {

namespace registry = platform::registry;
using Bytes = std::vector<uint8_t>;

const std::string kHost(panel::kLocalServerHost);
const std::string kEntry = kHost + ";";

// Version, counter, flags, the proxy text with its length, the exception
// list with its length, and a tail of further fields.
Bytes connectionSettings(const std::string& proxy, const std::string& list, uint8_t listLength,
                         const Bytes& tail = {0x04, 0, 0, 0, 0xAA, 0xBB}) {
    Bytes value{0x46, 0, 0, 0, 0x07, 0, 0, 0, 0x03, 0, 0, 0};
    value.push_back(static_cast<uint8_t>(proxy.size()));
    value.insert(value.end(), {0, 0, 0});
    value.insert(value.end(), proxy.begin(), proxy.end());
    value.insert(value.end(), {listLength, 0, 0, 0});
    value.insert(value.end(), list.begin(), list.end());
    value.insert(value.end(), tail.begin(), tail.end());
    return value;
}

TEST(ProxyException, TheEntryGoesInFrontOfTheListAndTheLengthFollows) {
    const std::string proxy = "proxy:3128";  // 10 bytes
    const Bytes before = connectionSettings(proxy, "<local>", 7);
    const Bytes after = withLocalServerException(before);

    ASSERT_EQ(after.size(), before.size() + kEntry.size());
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 26), Bytes(before.begin(), before.begin() + 26))
        << "everything up to the list's length stays";
    EXPECT_EQ(after[26], 7 + kEntry.size());
    EXPECT_EQ(
        std::string(after.begin() + 30, after.begin() + 30 + static_cast<long>(kEntry.size())),
        kEntry);
    EXPECT_EQ(Bytes(after.begin() + 30 + static_cast<long>(kEntry.size()), after.end()),
              Bytes(before.begin() + 30, before.end()))
        << "the old list and every field behind it stay";
}

TEST(ProxyException, ALengthByteNearItsLimitCarriesIntoTheNextByte) {
    const std::string list(250, 'x');
    const Bytes after = withLocalServerException(connectionSettings("", list, 250));
    const uint32_t length = after[16] | after[17] << 8 | after[18] << 16 | after[19] << 24;
    EXPECT_EQ(length, 250 + kEntry.size());
    EXPECT_EQ(after[16], (250 + kEntry.size()) - 256);
    EXPECT_EQ(after[17], 1);
}

TEST(ProxyException, ValuesTooShortForTheirLengthsAreRefused) {
    struct Case {
        const char* what;
        Bytes value;
    };
    Bytes proxyTooLong = connectionSettings("proxy", "", 0, {});
    proxyTooLong[12] = 200;
    Bytes listTooLong = connectionSettings("proxy", "ab", 2, {});
    listTooLong[16 + 5] = 3;
    Bytes farLength = connectionSettings("proxy", "", 0, {});
    farLength[15] = 0x80;  // a proxy length beyond 2 GiB
    const Case cases[] = {
        {"10 bytes", Bytes(10, 1)},
        {"no list length", Bytes(16, 0)},
        {"proxy text longer than the value", proxyTooLong},
        {"list longer than the value", listTooLong},
        {"proxy length in the upper bytes", farLength},
    };
    for (const Case& c : cases) {
        try {
            withLocalServerException(c.value);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "invalid vector subscript") << c.what;
        }
    }
}

class ProxyBypass : public ::testing::Test {
protected:
    static std::string override() {
        return registry::readString(kInternetSettingsKey, "ProxyOverride").value_or("<absent>");
    }
    static Bytes settings() {
        return registry::readBinary(kConnectionsKey, "DefaultConnectionSettings").value_or(Bytes{});
    }
    static void enableProxy(uint8_t on) {
        const Bytes value{on, 0, 0, 0};
        registry::writeBinary(kInternetSettingsKey, "ProxyEnable", value);
    }

    panelhost::HostFolder host_;
};

TEST_F(ProxyBypass, BothValuesGetTheLocalServerOnceWhileAProxyIsOn) {
    struct Case {
        const char* what;
        std::optional<std::string> oldOverride;
        std::string newOverride;
    };
    const Case cases[] = {
        {"the usual list", std::string("<local>"), kEntry + "<local>"},
        {"no list", std::nullopt, kEntry},
    };
    for (const Case& c : cases) {
        registry::deleteValue(kInternetSettingsKey, "ProxyOverride");
        if (c.oldOverride) {
            registry::writeString(kInternetSettingsKey, "ProxyOverride", *c.oldOverride);
        }
        const Bytes before = connectionSettings("proxy:3128", "<local>", 7);
        registry::writeBinary(kConnectionsKey, "DefaultConnectionSettings", before);
        enableProxy(1);

        addLocalServerProxyBypass();
        EXPECT_EQ(override(), c.newOverride) << c.what;
        EXPECT_EQ(settings(), withLocalServerException(before)) << c.what;

        // A second start finds the entries and changes nothing.
        const Bytes once = settings();
        addLocalServerProxyBypass();
        EXPECT_EQ(override(), c.newOverride) << c.what;
        EXPECT_EQ(settings(), once) << c.what;
    }
    EXPECT_NE(host_.errorLog().find("Proxy is enable"), std::string::npos);
}

TEST_F(ProxyBypass, NothingIsWrittenWithoutAProxyAndAShortValueStaysAsItWas) {
    registry::writeString(kInternetSettingsKey, "ProxyOverride", "<local>");
    enableProxy(0);
    addLocalServerProxyBypass();
    EXPECT_EQ(override(), "<local>");
    EXPECT_NE(host_.errorLog().find("Proxy not enable"), std::string::npos);

    const Bytes shortValue(10, 0x11);
    registry::writeBinary(kConnectionsKey, "DefaultConnectionSettings", shortValue);
    enableProxy(1);
    addLocalServerProxyBypass();
    EXPECT_EQ(override(), kEntry + "<local>") << "the readable list is updated first";
    EXPECT_EQ(settings(), shortValue);
    EXPECT_NE(host_.errorLog().find("invalid vector subscript"), std::string::npos);
}

}  // namespace

}  // namespace proxy_exception_test
