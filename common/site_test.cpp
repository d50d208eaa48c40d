#include "common/site.h"

#include <gtest/gtest.h>

#include "common/transmit_types.h"

TEST(ServerOf, OriginsOfOneServerShareItsText) {
    struct Case {
        const char* origin;
        const char* server;
    };
    const Case cases[] = {
        {"https://online.bank.ru", "https://bank.ru"},
        {"https://www.bank.ru:8443", "https://bank.ru"},
        {"http://www.bank.ru", "http://bank.ru"},
        {"https://A.B.Shop.co.uk/path", "https://shop.co.uk"},
        {"https://co.uk", "https://co.uk"},
        {"http://intranet", "http://intranet"},
        // Names under a private suffix cost nothing: the suffix is one server.
        {"https://alice.github.io", "https://github.io"},
        {"https://x.bob.github.io", "https://github.io"},
        {"https://github.io", "https://github.io"},
        {"https://my.blogspot.com", "https://blogspot.com"},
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
        EXPECT_EQ(serverOf(c.origin), c.server) << c.origin;
    }
}

TEST(ServerOf, ThePanelIsAServerOfItsOwnAndItsLookAlikesAreNot) {
    EXPECT_EQ(serverOf(kPanelHttpOrigin), siteOf(kPanelHttpOrigin));
    EXPECT_NE(serverOf(" UNIT-HTTP"), serverOf(kPanelHttpOrigin));
    EXPECT_NE(serverOf("https://bank.ru"), serverOf("https://bank.ru.evil.com"));
}
