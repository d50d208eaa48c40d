#include "common/zip_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace zip_archive_test {

namespace {

using testsupport::bytesOf;
using testsupport::randomBytes;
using testsupport::runCommand;
using testsupport::shellQuoted;
using testsupport::TemporaryFolder;
using Entry = ZipArchive::Entry;

std::vector<Entry> sampleEntries() {
    Bytes allValues(256);
    for (size_t i = 0; i < allValues.size(); ++i) {
        allValues[i] = static_cast<uint8_t>(i);
    }
    return {
        {"a/", {}, true},
        {"a/b.txt", bytesOf("hello, archive\n"), false},
        {"a/empty.txt", {}, false},
        {"bytes.bin", allValues, false},
        {"random.bin", randomBytes(200000, 1), false},
        {"zeros.bin", Bytes(1 << 20, 0), false},
        {"папка/файл.txt", bytesOf("текст"), false},
        {"bin/run", bytesOf("#!/bin/sh\n"), false, true},
    };
}

Bytes packed(const std::vector<Entry>& entries) {
    ZipArchive archive;
    for (const auto& e : entries) {
        archive.addEntry(e);
    }
    return archive.pack();
}

// Offset of the first occurrence of a 4-byte signature.
size_t findSignature(const Bytes& data, const char (&signature)[5]) {
    const auto it = std::search(data.begin(), data.end(), signature, signature + 4);
    return static_cast<size_t>(it - data.begin());
}

void putLittleEndian32(Bytes& data, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

TEST(ZipArchiveTest, PackThenUnpackKeepsNamesDataAndFolderFlags) {
    const auto entries = sampleEntries();
    const Bytes archive = packed(entries);
    EXPECT_EQ(ZipArchive(archive).entries(), entries);
}

TEST(ZipArchiveTest, ArchiveWithoutEntriesIsValidAndUnpacksToNothing) {
    const Bytes archive = ZipArchive().pack();
    ASSERT_EQ(archive.size(), 22u);
    EXPECT_TRUE(ZipArchive(archive).entries().empty());
}

TEST(ZipArchiveTest, BackslashesBecomeSlashesInArchiveAndList) {
    ZipArchive archive;
    archive.addEntry({"a\\b.txt", bytesOf("x"), false});
    const Bytes bytes = archive.pack();
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.entries()[0].name, "a/b.txt");
    const auto unpacked = ZipArchive(bytes).entries();
    ASSERT_EQ(unpacked.size(), 1u);
    EXPECT_EQ(unpacked[0].name, "a/b.txt");
    EXPECT_EQ(unpacked[0].data, bytesOf("x"));
}

TEST(ZipArchiveTest, BytesThatAreNotAnArchiveThrowUnpackError) {
    const Bytes whole = packed(sampleEntries());
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"text", bytesOf("this is not a zip archive")},
        {"local header only", bytesOf("PK\x03\x04")},
        {"truncated archive", Bytes(whole.begin(), whole.begin() + whole.size() / 2)},
        {"archive without its last byte", Bytes(whole.begin(), whole.end() - 1)},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_THROW(ZipArchive{bytes}, ZipArchive::UnpackError) << name;
    }
}

TEST(ZipArchiveTest, DamagedContentIsRefusedNotReturned) {
    const Bytes good = packed({{"f.bin", randomBytes(5000, 2), false}});

    // A flipped byte inside the compressed data fails the CRC check (or the
    // inflater itself).
    Bytes flipped = good;
    flipped[30 + 5 + 100] ^= 0xFF;  // past the local header and the name
    EXPECT_THROW(ZipArchive{flipped}, ZipArchive::UnpackError);

    // A size that claims more than the entry holds is caught too.
    Bytes oversized = good;
    const size_t central = findSignature(oversized, "PK\x01\x02");
    ASSERT_LT(central, oversized.size());
    putLittleEndian32(oversized, central + 24, 1u << 30);
    putLittleEndian32(oversized, 22, 1u << 30);
    EXPECT_THROW(ZipArchive{oversized}, ZipArchive::UnpackError);
}

TEST(ZipArchiveTest, EntriesThatCannotBeWrittenThrowPackError) {
    const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
        {"folder with data", {{"a/", bytesOf("data"), true}}},
        {"name given twice", {{"x.txt", bytesOf("1"), false}, {"x.txt", bytesOf("2"), false}}},
        {"same after backslashes", {{"a/b", {}, false}, {"a\\b", {}, false}}},
        {"absolute name", {{"/etc/passwd", bytesOf("x"), false}}},
        {"empty name", {{"", bytesOf("x"), false}}},
    };
    for (const auto& [name, entries] : cases) {
        EXPECT_THROW(packed(entries), ZipArchive::PackError) << name;
    }
}

TEST(ZipArchiveTest, ErrorTextsFollowTheCurrentLanguage) {
    const ZipArchive::UnpackError unpack;
    const ZipArchive::PackError pack;
    setCatalogLanguage(kLanguageEnglish);
    EXPECT_STREQ(unpack.what(), "Archive unpacking error");
    EXPECT_STREQ(pack.what(), "Archive packing error");
    setCatalogLanguage(kLanguageRussian);
    EXPECT_STREQ(unpack.what(), "Ошибка распаковки ZIP");
    EXPECT_STREQ(pack.what(), "Ошибка упаковки ZIP");
}

// ---- Against Info-ZIP's zip and unzip --------------------------------------

TEST(ZipArchiveIntegration, UnzipReadsWhatWePack) {
    TemporaryFolder temp;
    const auto entries = sampleEntries();
    const auto archivePath = temp / "ours.zip";
    testsupport::writeFile(archivePath, packed(entries));

    const auto test = runCommand("unzip -tq " + shellQuoted(archivePath));
    EXPECT_EQ(test.exitCode, 0) << test.output;

    const auto names = runCommand("zipinfo -1 " + shellQuoted(archivePath));
    ASSERT_EQ(names.exitCode, 0);
    std::string expected;
    for (const auto& e : entries) {
        expected += e.name + "\n";
    }
    EXPECT_EQ(names.output, expected);

    for (const auto& e : entries) {
        if (e.isFolder) {
            continue;
        }
        const auto content = runCommand("unzip -p " + shellQuoted(archivePath) + " " +
                                        shellQuoted(std::filesystem::path(e.name)));
        EXPECT_EQ(content.exitCode, 0) << e.name;
        EXPECT_EQ(bytesOf(content.output), e.data) << e.name;
    }

    // Files with content are deflated at the highest level ("Defl:X").
    const auto listing = runCommand("unzip -v " + shellQuoted(archivePath));
    EXPECT_NE(listing.output.find("Defl:X"), std::string::npos) << listing.output;
}

TEST(ZipArchiveIntegration, UnzipAcceptsOurEmptyArchive) {
    TemporaryFolder temp;
    const auto archivePath = temp / "empty.zip";
    testsupport::writeFile(archivePath, ZipArchive().pack());
    const auto list = runCommand("zipinfo " + shellQuoted(archivePath) + " 2>&1");
    // zipinfo reports an empty archive with status 1 ("zipfile is empty").
    EXPECT_NE(list.output.find("Empty zipfile"), std::string::npos) << list.output;
}

TEST(ZipArchiveIntegration, WeUnpackWhatZipWrites) {
    TemporaryFolder temp;
    const Bytes random = randomBytes(70000, 3);
    testsupport::writeFile(temp / "a/b.txt", bytesOf("inside a folder\n"));
    testsupport::writeFile(temp / "a/д.bin", random);
    testsupport::writeFile(temp / "a/run", bytesOf("#!/bin/sh\n"));
    std::filesystem::permissions(temp / "a/run", std::filesystem::perms::owner_all);
    for (const char* level : {"-0", "-9"}) {
        const auto archivePath = temp / (std::string("tool") + level + ".zip");
        const auto made = runCommand("cd " + shellQuoted(temp.path()) + " && zip -q " + level +
                                     " " + shellQuoted(archivePath) + " a/ a/b.txt a/д.bin a/run");
        ASSERT_EQ(made.exitCode, 0) << level;

        const auto entries = ZipArchive(testsupport::readFile(archivePath)).entries();
        ASSERT_EQ(entries.size(), 4u) << level;
        EXPECT_EQ(entries[0], (Entry{"a/", {}, true})) << level;
        EXPECT_EQ(entries[1], (Entry{"a/b.txt", bytesOf("inside a folder\n"), false})) << level;
        EXPECT_EQ(entries[2], (Entry{"a/д.bin", random, false})) << level;
        EXPECT_EQ(entries[3], (Entry{"a/run", bytesOf("#!/bin/sh\n"), false, true})) << level;
    }
}

}  // namespace

}  // namespace zip_archive_test
