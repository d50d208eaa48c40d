#include "common/trace.h"

#include <gtest/gtest.h>

namespace {

// Tracing sits in every public method: it must build without warnings in the
// ways callers use it, and do nothing.
TEST(TraceTest, ScopesAndDetailLinesAreAccepted) {
    TraceScope unnamed;
    TraceScope named("FileKeyStore::createNewKey");
    writeTrace("m_currentKeyAlias=", 18);
    writeTrace(std::string_view("00 A4 04 00"));
    SUCCEED();
}

}  // namespace
