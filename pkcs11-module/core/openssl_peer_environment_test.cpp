// The GOST engine is loaded before any test fetches an OpenSSL algorithm:
// fetched first, the default provider's methods shadow what the engine
// registers later, and its MAC key methods then answer for the wrong
// algorithm.

#include <gtest/gtest.h>

#include "pki/crypto/gost_engine_peer.h"

namespace openssl_peer_environment_test {

namespace {

class GostEngineFirst : public ::testing::Environment {
public:
    void SetUp() override { gostpeer::engine(); }
};

const auto* const kEngineFirst = ::testing::AddGlobalTestEnvironment(new GostEngineFirst);

}  // namespace

}  // namespace openssl_peer_environment_test
