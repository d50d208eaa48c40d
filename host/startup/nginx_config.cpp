/*
 * Compares a configuration file with a reference digest, leaving out the two values an
 * installation may change. The file is read, its text normalised and hashed with SHA-1, and the
 * digests compared. Errors on the way are thrown and turned into the returned text at the end, so
 * nullopt means a match.
 */
#include "host/startup/nginx_config.h"

#include <stdexcept>

#include "common/filesys.h"
#include "common/listen_port.h"
#include "pki/crypto/sha.h"

namespace {

constexpr std::string_view kErrorLogAnchor = "error_log logs/error.log ";
constexpr const char* kInvalidStringPosition = "invalid string position";
constexpr const char* kHashCheckFailed = "Check nginx config hash check failed";
constexpr const char* kCommonError = "Check nginx config common error";

}  // namespace

std::string normalisedConfigText(std::string_view text) {
    const size_t errorLog = text.find(kErrorLogAnchor);
    const size_t semicolon =
        errorLog == std::string_view::npos ? std::string_view::npos : text.find(';', errorLog);
    if (semicolon == std::string_view::npos) {
        throw std::out_of_range(kInvalidStringPosition);
    }
    std::string normalised(text.substr(0, errorLog + kErrorLogAnchor.size()));
    // The search starts at the semicolon, so a listen line ahead of the error log stays in the
    // hashed text whole.
    const size_t listen = text.find(kListenAnchor, semicolon);
    if (listen == std::string_view::npos) {
        // Nothing to cut: the text hashes whole and so fails the check.
        normalised += text.substr(semicolon);
        return normalised;
    }
    normalised += text.substr(semicolon, listen + kListenAnchor.size() - semicolon);
    const size_t rest = listen + kListenAnchor.size() + kListenPortLength;
    // A text that ends inside the port puts rest beyond its end, where substr would throw.
    if (rest < text.size()) {
        normalised += text.substr(rest);
    }
    return normalised;
}

ConfigDigest configDigest(std::string_view text) {
    const std::string normalised = normalisedConfigText(text);
    const Bytes digest = icrypto::sha1Digest(Bytes(normalised.begin(), normalised.end()));
    ConfigDigest result{};
    // The copy runs for the digest's length, and SHA-1's 20 bytes fill the array exactly.
    std::copy(digest.begin(), digest.end(), result.begin());
    return result;
}

std::optional<std::string> checkNginxConfig(const std::string& path,
                                            const ConfigDigest& reference) {
    try {
        const Bytes file = filesys::readFile(path);
        // The view points into file, which must stay alive until the digest is taken.
        const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
        if (configDigest(text) != reference) {
            return std::string(kHashCheckFailed);
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string(kCommonError);
    }
}
