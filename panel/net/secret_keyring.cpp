/*
 * Reads, stores and deletes proxy passwords through libsecret's blocking calls. The three
 * functions share one schema, so they work on the same items, and storing clears the old ones
 * first. A libsecret error is freed here and never reaches the caller.
 */
#include "panel/net/secret_keyring.h"

#include <libsecret/secret.h>

namespace keyring {
namespace {

// SECRET_SCHEMA_NONE makes the schema name part of each search, so another program's item with a
// "user" attribute does not match. A changed name would leave stored passwords unfound.
const SecretSchema* proxySchema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.quolt.Signer.ProxyPassword";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

}  // namespace

std::optional<std::string> lookupProxyPassword(const std::string& user) {
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(proxySchema(), nullptr, &error, "user", user.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    std::string password(found);
    secret_password_free(found);  // wipes the keyring's copy
    return password;
}

bool storeProxyPassword(const std::string& user, const std::string& password) {
    // One remembered password: an item of another user name would be found
    // by nobody.
    clearProxyPasswords();
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        proxySchema(), SECRET_COLLECTION_DEFAULT, "QUOLT Signer proxy password", password.c_str(),
        nullptr, &error, "user", user.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
    }
    return stored != FALSE;
}

void clearProxyPasswords() {
    GError* error = nullptr;
    // No attribute stands before the closing null, so items of this schema match whatever their
    // user name.
    secret_password_clear_sync(proxySchema(), nullptr, &error, nullptr);
    if (error != nullptr) {
        g_error_free(error);
    }
}

}  // namespace keyring
