#include "common/settings_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/message_catalog.h"
#include "tests/support/full_disk.h"
#include "tests/support/test_support.h"

namespace settings_store_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::bytesOf;
using testsupport::TemporaryFolder;

// Stands in for the GOST cipher: every byte changes, so a test that reads
// the file sees that the body went through the cipher.
class XorCipher : public SettingsFileCipher {
public:
    explicit XorCipher(uint8_t mask = 0x5A) : mask_(mask) {}
    Bytes crypt(const Bytes& data) const override {
        Bytes out(data);
        for (auto& b : out) {
            b ^= mask_;
        }
        return out;
    }
    std::optional<std::string> keyName() const override { return std::to_string(mask_); }

private:
    uint8_t mask_;
};

class FailingCipher : public SettingsFileCipher {
public:
    Bytes crypt(const Bytes&) const override { throw std::runtime_error("get user name error"); }
};

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageEnglish); }

    std::string path() const { return (folder_ / ".quoltsigner").string(); }
    SettingsStore store(std::string_view root = {}, std::string_view host = {}) const {
        return SettingsStore(path(), root, host, cipher_);
    }
    std::string body() const {
        const Bytes data = cipher_->crypt(testsupport::readFile(path()));
        return std::string(data.begin(), data.end());
    }
    void writeBody(const std::string& text) const {
        testsupport::writeFile(path(), cipher_->crypt(bytesOf(text)));
    }
    ino_t inode() const {
        struct stat status {};
        EXPECT_EQ(::stat(path().c_str(), &status), 0);
        return status.st_ino;
    }

    TemporaryFolder folder_;
    std::shared_ptr<const SettingsFileCipher> cipher_ = std::make_shared<XorCipher>();
};

TEST_F(SettingsStoreTest, WritesSortedLinesUnderScopedStorageKeys) {
    store(" Root ", "Host.Example\t").set("K", "v=1");
    store().set("K", "plain");
    store("", "h.example").set("A", "");
    EXPECT_EQ(body(), "A@h.example=\nK=plain\nK@root@host.example=v=1\n");
    EXPECT_EQ(store("root", "host.example").get("K"), "v=1");
    EXPECT_EQ(store().get("K"), "plain");
    EXPECT_NE(testsupport::readFile(path()), bytesOf(body()));  // enciphered

    struct stat status {};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, ReadsLinesAsTheFormatDefines) {
    writeBody("noequals\nK=first\nK=a=b\n\nE=\n");
    const SettingsMap entries = store().load();
    EXPECT_EQ(entries, (SettingsMap{{"E", ""}, {"K", "a=b"}}));
    EXPECT_THROW(store().get("noequals"), ClientPropertyNotSet);
}

TEST_F(SettingsStoreTest, EmptyMapSavesAnEmptyFile) {
    store().save({});
    EXPECT_TRUE(testsupport::readFile(path()).empty());
    EXPECT_TRUE(store().load().empty());
}

TEST_F(SettingsStoreTest, PropertiesAreStoredAsEscapedJson) {
    const auto s = store();
    s.setProperties(json::parse(R"([
        {"key": "A", "value": 5},
        {"key": "L", "value": [17]},
        {"key": "O", "value": {"O": 1, "B": 2}},
        {"key": "P", "value": {"B": 2}},
        {"key": "S", "value": "say \"hi\"\nthere/Привет"},
        {"key": "N", "value": null}
    ])"));
    EXPECT_EQ(s.get("A"), R"({\"A\":5})");
    EXPECT_EQ(s.get("S"), R"({\"S\":\"say \\\"hi\\\"\\nthere\/Привет\"})");
    EXPECT_EQ(s.getProperties(json::parse(R"(["X", "A", "L", "O", "P", "S", "N"])")),
              json::parse(R"([null, 5, [17], 1, {"B": 2}, "say \"hi\"\nthere/Привет", null])"));

    s.set("RAW", "0123ABCDEF");  // raw text, not JSON
    EXPECT_EQ(s.getProperties(json::parse(R"(["RAW"])")), json::parse("[null]"));
}

TEST_F(SettingsStoreTest, PropertyErrorsLeaveTheFileAsItWas) {
    const auto s = store();
    s.setProperties(json::parse(R"([{"key": "A", "value": 1}])"));
    const Bytes before = testsupport::readFile(path());

    EXPECT_THROW(s.setProperties(json::parse(R"([{"key": "B", "value": 2}, 7])")),
                 json::type_error);
    EXPECT_THROW(s.setProperties(json::parse(R"([{"key": 3, "value": 2}])")), json::type_error);
    EXPECT_THROW(s.setProperties(json::parse(R"([{"key": "B", "value": 2}, {"key": "C"}])")),
                 InvalidParam);
    EXPECT_THROW(s.getProperties(json::parse(R"(["A", 1])")), json::type_error);
    EXPECT_EQ(testsupport::readFile(path()), before);
}

TEST_F(SettingsStoreTest, NamesThatWouldChangeTheLinesAreRefused) {
    for (const std::string bad : {"a=b", "a@b", "a\rb", "a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(store().set(bad, "v"), InvalidParam);
        EXPECT_THROW(store().get(bad), InvalidParam);
        EXPECT_THROW(store().getProperties(json::array({bad})), InvalidParam);
        EXPECT_THROW(store().setProperties(json::array({{{"key", bad}, {"value", 1}}})),
                     InvalidParam);
        EXPECT_THROW(store(bad, "host"), InvalidParam);
        EXPECT_THROW(store("root", bad), InvalidParam);
    }
    EXPECT_THROW(store().set("k", "two\nlines"), InvalidParam);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

// The domain the hosts of one site share is the site's, never what follows
// a host's first dot: a public suffix joins no two sites.
TEST_F(SettingsStoreTest, ParentDomainIsTheSite) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://online.bank.ru", "https://bank.ru"},
        {"https://bank.ru", "https://bank.ru"},
        {"https://mybank.co.uk", "https://mybank.co.uk"},
        {"http://www.bank.ru:8080", "http://bank.ru"},
        {"s.p.q", "s.p.q"},  // no web origin: a site of its own
    };
    for (const auto& [host, domain] : cases) {
        EXPECT_EQ(SettingsStore::parentDomain(host), domain) << host;
    }
    EXPECT_NE(SettingsStore::parentDomain("https://evil.co.uk"),
              SettingsStore::parentDomain("https://mybank.co.uk"));
}

// A value stored for one origin is found from another only when both are
// the same site: same scheme, same registrable domain by the Public Suffix
// List. Origins of other kinds match only themselves.
TEST_F(SettingsStoreTest, HostFallbacksStayWithinTheSite) {
    struct Case {
        const char* storeHost;
        const char* entryHost;
        bool found;
    };
    const Case cases[] = {
        {"https://www.bank.ru", "https://online.bank.ru", true},
        {"https://www.bank.ru", "https://bank.ru", true},
        {"https://www.bank.ru", "host", true},  // the literal entry
        {"https://www.bank.ru", "http://www.bank.ru", false},
        {"https://bank.ru", "https://evil.ru", false},
        {"https://mybank.co.uk", "https://evil.co.uk", false},
        {"https://bank.com.ru", "https://attacker.com.ru", false},
        {"https://bank.msk.ru", "https://evil.msk.ru", false},
        {"https://alice.github.io", "https://mallory.github.io", false},
        {"chrome-extension://abc", "chrome-extension://abd", false},
        {"file://", "https://www.bank.ru", false},
        {"s.p.q", "p.q", false},  // bare names are no web origins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.storeHost) + " / " + c.entryHost);
        std::filesystem::remove(path());
        store("", c.entryHost).set("K", "v");
        if (c.found) {
            EXPECT_EQ(store("", c.storeHost).get("K"), "v");
        } else {
            EXPECT_THROW(store("", c.storeHost).get("K"), ClientPropertyNotSet);
        }
    }
}

TEST_F(SettingsStoreTest, RootMustMatch) {
    writeBody("K@r=1\n");
    EXPECT_EQ(store("r").get("K"), "1");
    EXPECT_THROW(store("other").get("K"), ClientPropertyNotSet);
    EXPECT_THROW(store().get("K"), ClientPropertyNotSet);
}

TEST_F(SettingsStoreTest, FileThatCannotBeDecipheredIsNeverOverwritten) {
    // What another key makes of a well-formed file: no line structure.
    testsupport::writeFile(path(), XorCipher(0x33).crypt(bytesOf("K=v\nL=w\n")));
    const Bytes before = testsupport::readFile(path());
    try {
        store().set("M", "x");
        FAIL() << "no error";
    } catch (const BasicException& e) {
        EXPECT_EQ(e.code(), 501);
        EXPECT_STREQ(e.what(), "Write client property error");
    }
    EXPECT_THROW(store().setProperties(json::parse(R"([{"key": "M", "value": 1}])")),
                 BasicException);
    EXPECT_EQ(testsupport::readFile(path()), before);

    // No key at all: reads are empty, writes fail, the file stays.
    const SettingsStore keyless(path(), "", "", std::make_shared<FailingCipher>());
    EXPECT_TRUE(keyless.load().empty());
    EXPECT_THROW(keyless.set("M", "x"), BasicException);
    EXPECT_EQ(testsupport::readFile(path()), before);
}

TEST_F(SettingsStoreTest, UnreadablePathIsNeverReplaced) {
    std::filesystem::create_directory(path());
    EXPECT_TRUE(store().load().empty());
    EXPECT_THROW(store().set("K", "v"), BasicException);
    EXPECT_TRUE(std::filesystem::is_directory(path()));
}

// A full disk is said as a full disk, with the status of every failed
// save; any other failure keeps the general text.
TEST_F(SettingsStoreTest, AFullDiskIsSaidAsSuch) {
    const fs::path full = folder_ / "full";
    const auto outcome = testsupport::runOnFullDisk(full, [&] {
        const SettingsStore onFullDisk((full / ".quoltsigner").string(), {}, {}, cipher_);
        try {
            onFullDisk.set("K", "v");
        } catch (const SettingsSaveError& error) {
            const bool said = error.code() == 501 && error.errorNumber() == ENOSPC &&
                              std::string(error.what()) ==
                                  "QUOLT Signer cannot save its settings: there is no space left "
                                  "on the disk. Free some disk space and try again";
            return said ? 0 : 1;
        } catch (...) {
            return 2;
        }
        return 3;
    });
    if (!outcome) {
        GTEST_SKIP() << "skip condition no-mount-namespace: no mount namespace for a full disk";
    }
    EXPECT_EQ(*outcome, 0) << "1: other words, 2: another error, 3: no error";

    const struct {
        int errorNumber;
        const char* says;
    } cases[] = {
        {ENOSPC,
         "QUOLT Signer cannot save its settings: there is no space left on the disk. Free "
         "some disk space and try again"},
        {EDQUOT,
         "QUOLT Signer cannot save its settings: there is no space left on the disk. Free "
         "some disk space and try again"},
        {EROFS, "Write client property error"},
        {0, "Write client property error"},
    };
    for (const auto& c : cases) {
        const SettingsSaveError error(c.errorNumber);
        EXPECT_EQ(error.code(), 501) << c.errorNumber;
        EXPECT_STREQ(error.what(), c.says) << c.errorNumber;
    }
}

TEST_F(SettingsStoreTest, SizeLimitOfTheFile) {
    // A body of exactly the limit loads; one byte more is not read and not
    // replaced. The limit is the store's own, a few kilobytes here.
    static_assert(SettingsStore::kMaxFileSize == 100 * 1024 * 1024);
    constexpr uint64_t kLimit = 16 * 1024;
    const SettingsStore limited(path(), {}, {}, cipher_, kLimit);
    std::string text = "K=";
    text.append(kLimit - text.size() - 1, 'v');
    text += '\n';
    writeBody(text);
    EXPECT_EQ(limited.load().at("K").size(), kLimit - 3);
    const ino_t full = inode();
    try {
        limited.set("A", "1");  // the body would grow past the limit
        FAIL() << "no error";
    } catch (const BasicException& e) {
        EXPECT_EQ(e.code(), 501);
        EXPECT_STREQ(e.what(), "Data size more than allowed");
    }
    EXPECT_EQ(inode(), full);

    text.insert(0, "A=1\n");
    text.resize(kLimit + 1);
    text.back() = '\n';
    writeBody(text);
    EXPECT_TRUE(limited.load().empty());
    const ino_t before = inode();
    EXPECT_THROW(limited.set("K", "x"), BasicException);
    EXPECT_EQ(inode(), before);
}

TEST_F(SettingsStoreTest, TakeArrayPropertyClearsOnlyANonEmptyArray) {
    const auto s = store();
    s.setProperties(json::parse(R"([{"key": "Q", "value": [17, 17]}])"));
    EXPECT_EQ(s.takeArrayProperty("Q"), json::parse("[17, 17]"));
    EXPECT_EQ(s.getProperties(json::parse(R"(["Q"])")), json::parse("[[]]"));

    const ino_t before = inode();
    EXPECT_EQ(s.takeArrayProperty("Q"), json::array());
    EXPECT_EQ(s.takeArrayProperty("missing"), nullptr);
    EXPECT_EQ(inode(), before);  // nothing was written
}

TEST_F(SettingsStoreTest, ThreadsWritingDifferentKeysKeepEveryValue) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                store().set("t" + std::to_string(t) + "k" + std::to_string(i), "v");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(store().load().size(), 80u);
}

// Copies of older settings that killed writers left (seal keys among them)
// go with the next write; a link to the file is locked beside the file
// itself, as writers through its real path lock it.
TEST_F(SettingsStoreTest, WritesClearLeftoversAndLockBesideTheRealFile) {
    store().set("K", "1");
    const fs::path leftover = folder_ / "..quoltsigner.4242.0.tmp";
    fs::copy_file(path(), leftover);
    store().set("K", "2");
    EXPECT_FALSE(fs::exists(leftover));

    fs::create_symlink(path(), folder_ / "linked");
    const SettingsStore linked((folder_ / "linked").string(), "", "", cipher_);
    EXPECT_EQ(linked.lockFilePath(), store().lockFilePath());
}

TEST_F(SettingsStoreTest, ProcessesWritingDifferentKeysKeepEveryValue) {
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int i = 0; i < 40; ++i) {
                try {
                    store().set("p" + std::to_string(p) + "k" + std::to_string(i), "v");
                } catch (...) {
                    ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(store().load().size(), 80u);
}

// A page's properties are bounded per value, per host and over every host,
// and nothing nested deeper than the JSON reader takes is stored.
TEST_F(SettingsStoreTest, QuotaAndDepthRefuseWithoutTouchingTheFile) {
    const PropertyQuota quota{100, 300, 400};
    const auto put = [&](std::string_view host, const std::string& key, json value) {
        store("", host).setProperties(json::array({{{"key", key}, {"value", std::move(value)}}}),
                                      quota);
    };
    put("https://a.test", "k1", std::string(50, 'x'));
    EXPECT_THROW(put("https://a.test", "k2", std::string(100, 'x')), InvalidParam);  // one value
    put("https://a.test", "k2", std::string(50, 'x'));
    put("https://a.test", "k3", std::string(50, 'x'));
    EXPECT_THROW(put("https://a.test", "k4", std::string(50, 'x')), InvalidParam);  // the host
    put("https://a.test", "k3", 1);  // replacing a value makes room
    put("https://a.test", "k4", std::string(50, 'x'));
    put("https://b.test", "k1", std::string(50, 'x'));
    EXPECT_THROW(put("https://c.test", "k1", std::string(60, 'x')), InvalidParam);  // all hosts

    json deep = 1;
    for (int i = 0; i < 65; ++i) {
        deep = json::array({std::move(deep)});
    }
    const std::string before = body();
    EXPECT_THROW(put("https://b.test", "deep", deep), InvalidParam);
    EXPECT_THROW(store().setProperties(json::array({{{"key", "deep"}, {"value", deep}}})),
                 InvalidParam);
    EXPECT_EQ(body(), before);
    // Without a quota (the panel's own store) only the depth counts.
    store().setProperties(json::array({{{"key", "big"}, {"value", std::string(1000, 'x')}}}));
}

// A value too deep for the reader, left by an older version, reads as null
// instead of taking the process down on every read.
TEST_F(SettingsStoreTest, StoredValueTooDeepReadsAsNull) {
    writeBody("A=" + std::string(60000, '[') + std::string(60000, ']') + "\nB=[1]\n");
    EXPECT_EQ(store().getProperties(json::array({"A", "B"})), json({nullptr, {1}}));
}

// What the process keeps of the file is reused only while the file is the
// same: the tests age the file's change time so that its stamp is trusted.
class SettingsStoreCacheTest : public SettingsStoreTest {
protected:
    static constexpr time_t kAge = 60;

    // Sets the change time to kAge seconds ago, to the nanosecond.
    timespec age() const {
        timespec now{};
        EXPECT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
        const timespec times[2] = {{now.tv_sec - kAge, 123456789}, {now.tv_sec - kAge, 123456789}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
        return times[1];
    }
    void setChangeTime(const timespec& when) const {
        const timespec times[2] = {when, when};
        EXPECT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    }
    // Another writer's way: a new file renamed over the old one.
    void replaceBody(const std::string& text, const XorCipher& cipher) const {
        const std::string temporary = path() + ".new";
        testsupport::writeFile(temporary, cipher.crypt(bytesOf(text)));
        std::filesystem::rename(temporary, path());
    }
    // Rewrites the bytes of the same inode.
    void overwriteInPlace(const std::string& text) const { writeBody(text); }
};

TEST_F(SettingsStoreCacheTest, OtherWritersAreSeenOnTheNextRead) {
    store().set("K", "1");
    const timespec changed = age();
    EXPECT_EQ(store().get("K"), "1");

    // Same size, same change time to the nanosecond, but a new inode.
    const ino_t before = inode();
    replaceBody("K=2\n", XorCipher());
    setChangeTime(changed);
    ASSERT_NE(inode(), before);
    EXPECT_EQ(store().get("K"), "2");

    // Same inode, another size.
    age();
    EXPECT_EQ(store().get("K"), "2");
    overwriteInPlace("K=33\n");
    setChangeTime(changed);
    EXPECT_EQ(store().get("K"), "33");

    // Same inode and size, but a new change time.
    age();
    EXPECT_EQ(store().get("K"), "33");
    overwriteInPlace("K=44\n");
    EXPECT_EQ(store().get("K"), "44");

    // A file removed reads as empty.
    std::filesystem::remove(path());
    EXPECT_TRUE(store().load().empty());
}

TEST_F(SettingsStoreCacheTest, OwnWritesAreSeenByEveryStore) {
    const auto first = store();
    const auto second = store();
    first.set("K", "1");
    age();
    EXPECT_EQ(second.load(), (SettingsMap{{"K", "1"}}));
    second.set("K", "2");
    EXPECT_EQ(first.get("K"), "2");
    age();
    first.setProperties(json::parse(R"([{"key": "Q", "value": [1]}])"));
    age();
    EXPECT_EQ(second.takeArrayProperty("Q"), json::parse("[1]"));
    EXPECT_EQ(first.getProperties(json::parse(R"(["Q"])")), json::parse("[[]]"));
}

TEST_F(SettingsStoreCacheTest, UnchangedStampSkipsTheRead) {
    store().set("K", "1");
    const timespec changed = age();
    EXPECT_EQ(store().get("K"), "1");
    // Rewritten in place with the size and change time kept: no writer of the
    // file does this, and the stamp alone says the file is unchanged.
    overwriteInPlace("K=2\n");
    setChangeTime(changed);
    EXPECT_EQ(store().get("K"), "1");
}

TEST_F(SettingsStoreCacheTest, FileReadWhileFreshIsTrustedOnceItsStampSettles) {
    store().set("K", "1");
    EXPECT_EQ(store().get("K"), "1");  // kept, but fresh: read again next time
    const timespec changed = age();
    EXPECT_EQ(store().get("K"), "1");  // the same bytes, now under a settled stamp
    overwriteInPlace("K=2\n");
    setChangeTime(changed);
    EXPECT_EQ(store().get("K"), "1");  // the stamp alone answers, as for any settled file
}

TEST_F(SettingsStoreCacheTest, FreshStampsAreNotTrusted) {
    // Two writes within one step of the file system's clock may leave equal
    // stamps: a file changed just now is read every time.
    store().set("K", "1");
    struct stat status {};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    EXPECT_EQ(store().get("K"), "1");
    overwriteInPlace("K=2\n");
    setChangeTime(status.st_mtim);
    EXPECT_EQ(store().get("K"), "2");
}

TEST_F(SettingsStoreCacheTest, FreshFileIsDecipheredAgainOnlyWhenItsBytesChange) {
    // Counts what it deciphers.
    class CountingCipher : public XorCipher {
    public:
        Bytes crypt(const Bytes& data) const override {
            ++calls;
            return XorCipher::crypt(data);
        }
        mutable int calls = 0;
    };
    const auto counting = std::make_shared<CountingCipher>();
    const SettingsStore fresh(path(), "", "", counting);
    fresh.set("K", "1");
    const int afterWrite = counting->calls;
    EXPECT_EQ(fresh.get("K"), "1");
    EXPECT_EQ(fresh.get("K"), "1");
    EXPECT_EQ(counting->calls, afterWrite + 1);

    // Rewritten in place, same size and stamp: other bytes are seen at once.
    struct stat status {};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    overwriteInPlace("K=2\n");
    setChangeTime(status.st_mtim);
    EXPECT_EQ(fresh.get("K"), "2");
    EXPECT_EQ(counting->calls, afterWrite + 2);
}

TEST_F(SettingsStoreCacheTest, AnotherKeyDeciphersAfresh) {
    store().set("K", "1");
    age();
    EXPECT_EQ(store().get("K"), "1");
    const SettingsStore otherKey(path(), "", "", std::make_shared<XorCipher>(0x33));
    EXPECT_TRUE(otherKey.load().empty());  // garbage under that key, not the cached entries
    EXPECT_THROW(otherKey.set("M", "x"), BasicException);
    const SettingsStore keyless(path(), "", "", std::make_shared<FailingCipher>());
    EXPECT_TRUE(keyless.load().empty());
    EXPECT_EQ(store().get("K"), "1");
}

}  // namespace

}  // namespace settings_store_test
