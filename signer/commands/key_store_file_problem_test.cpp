/*
 * Builds one exception for each way a key-store file can fail and checks the words it is told in,
 * and whether it counts as a file that is no key store. The expected texts are English, so the
 * test switches the shared message catalogue to English and puts the earlier language back at the
 * end.
 */
#include "signer/commands/key_store_file_problem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "common/file_lock.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "signer/records/provider_errors.h"

namespace key_store_file_problem_test {

namespace {

const std::string kPath = "/home/user/keys/store.dat";

// For errors whose constructor is given no number: they pick up errno as they are built, so it is
// set right before. LockFileError takes its number as an argument and needs no such help.
template <typename Error, typename... Arguments>
std::exception_ptr withErrno(int errorNumber, Arguments... arguments) {
    errno = errorNumber;
    return std::make_exception_ptr(Error(arguments...));
}

TEST(KeyStoreFileProblem, EachFailureOfTheFileIsToldInWordsWithoutItsPath) {
    const int language = libraryMessages.language();
    libraryMessages.setLanguage(kLanguageEnglish);
    const std::string noSpace =
        "There is no space left on the disk for the key store file. Free some disk space and try "
        "again";
    const std::string readOnly =
        "The key store file's folder is read-only. Allow writing to it or choose another folder";
    const std::string gone =
        "The key store file is gone: it was deleted, renamed or moved. Choose the key store file "
        "again";
    const std::string notAStore = "The chosen file is not a key store. Choose a key store file";
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string says;
        // Stays false unless a case sets it: a full disk or a missing file says nothing about what
        // the file holds.
        bool noKeyStore = false;
    };
    // The same EACCES is told differently by operation: a failed write means a read-only folder,
    // while a failed read gets no words and yields an empty text.
    const Case cases[] = {
        {"full disk", withErrno<filesys::WriteFileError>(ENOSPC, kPath), noSpace},
        {"quota used up", withErrno<filesys::WriteFileError>(EDQUOT, kPath), noSpace},
        {"read-only folder: the lock file",
         std::make_exception_ptr(LockFileError("cannot open lock file", kPath + ".lock", EROFS)),
         readOnly},
        {"folder without write rights", withErrno<filesys::WriteFileError>(EACCES, kPath),
         readOnly},
        {"file gone", withErrno<filesys::ReadFileError>(ENOENT, kPath), gone},
        {"smaller than a store", withErrno<filesys::FileIOError>(0, kPath, "QS-0010", false),
         notAStore, true},
        {"larger than a store", withErrno<filesys::FileIOError>(0, kPath, "QS-0011", false),
         notAStore, true},
        {"a store's size but no store inside", std::make_exception_ptr(NotFileKeyStoreError()),
         notAStore, true},
        // Failures the user is told no better in words keep their message.
        {"a file without read rights", withErrno<filesys::ReadFileError>(EACCES, kPath), ""},
        {"a lock held too long", std::make_exception_ptr(std::runtime_error("stayed locked")), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = keyStoreFileProblemText(c.failure);
        EXPECT_EQ(text, c.says);
        // The path given to the errors ends in store.dat, so finding that name would mean the path
        // got into the words.
        EXPECT_EQ(text.find("store.dat"), std::string::npos);
        EXPECT_EQ(isChosenFileNoKeyStore(c.failure), c.noKeyStore);
    }
    // Reached even when a check above fails, because EXPECT macros let the test go on.
    libraryMessages.setLanguage(language);
}

}  // namespace

}  // namespace key_store_file_problem_test
