#include "common/site.h"

#include <gtest/gtest.h>

#include "common/transmit_types.h"

TEST(ServerOf, OriginsOfOneServerShareItsText) {
    struct Case {
        const char* origin;
        const char* server;
    };
    const Case cases[] = {
        {"https://online.bank.ru", "bank.ru"},
        {"http://www.bank.ru:8443", "bank.ru"},
        {"https://A.B.Shop.co.uk/path", "shop.co.uk"},
        {"https://co.uk", "co.uk"},
        {"http://intranet", "intranet"},
        {"http://192.0.2.7:81", "192.0.2.7"},
        {"http://[::ffff:192.0.2.7]", "192.0.2.7"},
        {"http://[2001:db8::1]", "2001:db8::/64"},
        {"https://[2001:db8:0:0:ffff::1234]:8443", "2001:db8::/64"},
        {"http://[2001:db8:0:1::1]", "2001:db8:0:1::/64"},
        {"http://localhost:3000", "loopback"},
        {"http://app.localhost", "loopback"},
        {"http://127.0.0.1", "loopback"},
        {"http://127.8.9.10", "loopback"},
        {"http://[::1]", "loopback"},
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
