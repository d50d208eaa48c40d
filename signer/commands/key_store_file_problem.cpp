#include "signer/commands/key_store_file_problem.h"

#include <cerrno>

#include "common/file_lock.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "signer/records/provider_errors.h"

namespace {

// The catalogue code of the words for an errno of a write, a read or a
// lock file; nullptr for one the user is told no better in words.
const char* codeOfErrorNumber(int errorNumber) {
    switch (errorNumber) {
        case ENOSPC:
        case EDQUOT:
            return "QS-008010";
        case EROFS:
        case EACCES:
        case EPERM:
            return "QS-008011";
        case ENOENT:
            return "QS-008012";
        default:
            return nullptr;
    }
}

// Smaller than the smallest store, or larger than the largest.
bool hasNoStoreSize(const filesys::FileIOError& error) {
    return error.code() == "QS-0010" || error.code() == "QS-0011";
}

const char* problemCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const filesys::FileIOError& error) {
        if (hasNoStoreSize(error)) {
            return "QS-008013";
        }
        // A file that cannot be read for want of rights is no read-only
        // folder: only a write is told so.
        const bool write = dynamic_cast<const filesys::WriteFileError*>(&error) != nullptr;
        const char* code = codeOfErrorNumber(error.errorNumber());
        return code != nullptr && (write || error.errorNumber() == ENOENT) ? code : nullptr;
    } catch (const LockFileError& error) {
        return codeOfErrorNumber(error.errorNumber());
    } catch (const NotFileKeyStoreError&) {
        // Large enough to be one, but no store inside: told as a file too
        // small or too large is.
        return "QS-008013";
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

std::string keyStoreFileProblemText(const std::exception_ptr& failure) {
    const char* code = problemCode(failure);
    return code != nullptr ? libraryMessages.textString(code) : std::string();
}

bool isChosenFileNoKeyStore(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const filesys::FileIOError& error) {
        return hasNoStoreSize(error);
    } catch (const NotFileKeyStoreError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool wordsServeEveryCaller(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NotFileKeyStoreError&) {
        return true;
    } catch (...) {
        return false;
    }
}
