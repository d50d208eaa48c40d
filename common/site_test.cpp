#include "common/site.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/transmit_types.h"

namespace site_test {

namespace {

// An origin and the text it must give.
struct Case {
    const char* origin;
    const char* expected;
};

}  // namespace

TEST(ServerOf, OriginsOfOneServerShareItsText) {
    const Case cases[] = {
        {"https://online.bank.ru", "https://bank.ru"},
        {"https://www.bank.ru:8443", "https://bank.ru"},
        {"http://www.bank.ru", "http://bank.ru"},
        {"https://A.B.Shop.co.uk/path", "https://shop.co.uk"},
        {"https://co.uk", "https://co.uk"},
        {"http://intranet", "http://intranet"},
        // A private suffix is a suffix like any other: a paid regional name
        // and a free host's name are each a server of their own.
        {"https://online.bank.spb.ru", "https://bank.spb.ru"},
        {"https://rt7.spb.ru", "https://rt7.spb.ru"},
        {"https://alice.github.io", "https://alice.github.io"},
        {"https://x.bob.github.io", "https://bob.github.io"},
        {"https://github.io", "https://github.io"},
        {"https://my.blogspot.com", "https://my.blogspot.com"},
        // One trailing dot is the same name written fully qualified.
        {"https://x.bank.co.uk.", "https://bank.co.uk"},
        {"https://x.bank.co.uk.:8443", "https://bank.co.uk"},
        {"https://a.github.io.", "https://a.github.io"},
        {"https://evil.com.", "https://evil.com"},
        {"http://evil.com.", "http://evil.com"},
        {"http://localhost.:3000", "loopback"},
        {"https://app.localhost.", "loopback"},
        {"http://192.0.2.7:81", "http://192.0.2.7"},
        {"https://192.0.2.7", "https://192.0.2.7"},
        {"http://[::ffff:192.0.2.7]", "http://192.0.2.7"},
        {"http://[::ffff:c000:207]", "http://192.0.2.7"},
        {"http://[2001:db8::1]", "http://2001:db8::/48"},
        {"https://[2001:db8:0:0:ffff::1234]:8443", "https://2001:db8::/48"},
        {"http://[2001:db8:0:1::1]", "http://2001:db8::/48"},
        {"http://[2001:db8:0:ff00::1]", "http://2001:db8::/48"},
        {"http://[2001:db8:1::1]", "http://2001:db8:1::/48"},
        {"http://localhost:3000", "loopback"},
        {"https://app.localhost", "loopback"},
        {"http://127.0.0.1", "loopback"},
        {"http://127.8.9.10", "loopback"},
        {"https://[::1]", "loopback"},
        {"http://[::ffff:127.0.0.1]", "loopback"},
        {"chrome-extension://abc", "chrome-extension://abc"},
        {"", "(none)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serverOf(c.origin), c.expected) << c.origin;
    }
}

TEST(ServerOf, ThePanelIsAServerOfItsOwnAndItsLookAlikesAreNot) {
    EXPECT_EQ(serverOf(kPanelHttpOrigin), siteOf(kPanelHttpOrigin));
    EXPECT_NE(serverOf(" UNIT-HTTP"), serverOf(kPanelHttpOrigin));
    EXPECT_NE(serverOf("https://bank.ru"), serverOf("https://bank.ru.evil.com"));
}

// The pairs that must never share a server, and the spellings that must.
TEST(ServerOf, NeighboursUnderOneSuffixAreApartAndOneNameIsOneServer) {
    const struct {
        const char* a;
        const char* b;
        bool oneServer;
    } pairs[] = {
        {"https://online.bank.spb.ru", "https://rt7.spb.ru", false},
        {"https://a.github.io", "https://b.github.io", false},
        {"https://x.bank.co.uk.", "https://y.other.co.uk.", false},
        {"http://bank.ru", "https://bank.ru", false},
        {"http://[2001:db8::1]", "http://[2001:db8:1::1]", false},
        {"https://x.bank.co.uk.", "https://x.bank.co.uk", true},
        {"https://evil.com.", "https://evil.com", true},
        {"https://[2001:db8::1]", "https://[2001:db8:0:ffff::2]", true},
        {"http://localhost.", "https://[::1]:8443", true},
    };
    for (const auto& pair : pairs) {
        EXPECT_EQ(serverOf(pair.a) == serverOf(pair.b), pair.oneServer) << pair.a << " " << pair.b;
    }
}

// A site is the registrable domain by the whole list with its scheme; one
// trailing dot changes nothing, so a dotted name shares no site with every
// other name under its suffix.
TEST(SiteOf, OriginsOfOneSiteShareItsText) {
    const Case cases[] = {
        {"https://online.bank.ru", "https://bank.ru"},
        {"https://online.bank.spb.ru", "https://bank.spb.ru"},
        {"https://rt7.spb.ru", "https://rt7.spb.ru"},
        {"https://a.github.io", "https://a.github.io"},
        {"https://x.bank.co.uk.", "https://bank.co.uk"},
        {"https://y.other.co.uk.", "https://other.co.uk"},
        {"https://co.uk.", "https://co.uk"},
        {"https://evil.com.", "https://evil.com"},
        {"http://evil.com", "http://evil.com"},
        {"https://192.0.2.7:8443", "https://192.0.2.7"},
        {"https://[2001:db8::1]", "https://2001:db8::1"},
        {"http://localhost.", "http://localhost"},
        {"chrome-extension://abc", "chrome-extension://abc"},
        {"", "(none)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siteOf(c.origin), c.expected) << c.origin;
    }
    EXPECT_TRUE(isSameSite("https://x.bank.co.uk.", "https://www.bank.co.uk"));
    EXPECT_FALSE(isSameSite("https://x.bank.co.uk.", "https://y.other.co.uk."));
    EXPECT_FALSE(isSameSite("https://a.github.io.", "https://b.github.io."));
    EXPECT_FALSE(isSameSite("http://bank.ru", "https://bank.ru"));
}

// Answers are remembered for several origins at once: origins in turn, more
// of them than are kept, and one too long to keep, each still get their own
// answer, from several threads at once.
TEST(SiteOf, OriginsInTurnEachGetTheirOwnAnswer) {
    constexpr int kOrigins = 100;
    const std::string longLabel(300, 'a');
    const auto check = [&](int pass) {
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kOrigins; ++i) {
                const std::string name = "s" + std::to_string((i + pass) % kOrigins) + ".example";
                ASSERT_EQ(siteOf("https://www." + name), "https://" + name);
                ASSERT_EQ(serverOf("https://www." + name), "https://" + name);
            }
            ASSERT_EQ(siteOf("https://" + longLabel + ".bank.ru"), "https://bank.ru");
            ASSERT_EQ(siteOf("https://x." + longLabel + ".ru"), "https://" + longLabel + ".ru");
        }
    };
    std::vector<std::thread> threads;
    for (int pass = 0; pass < 4; ++pass) {
        threads.emplace_back(check, pass * 7);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace site_test
