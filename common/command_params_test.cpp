/*
 * Pins down how byte strings, byte lists and integers are read from JSON command parameters and
 * written back as text. The first tests call the converters directly, the later ones go through
 * the parameter getters, which add the choice of format and the treatment of missing, empty or
 * wrongly typed values. The exception type is part of what is checked, because it tells a missing
 * parameter, an empty one, an unknown format and malformed text apart. The tests share no fixture;
 * the one that compares message text sets the message language itself.
 */
#include "common/command_params.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/basic_exception.h"
#include "common/hex.h"
#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace command_params_test {

namespace {

using nlohmann::json;

TEST(CommandParams, EncodesAndDecodesEveryFormat) {
    // These bytes make the two base64 alphabets differ: FB FF 00 splits into the 6-bit values 62,
    // 63, 60 and 0, so the text starts with "+/" in one and "-_" in the other. The fourth byte
    // leaves an incomplete group, which shows that both variants keep the "==" padding.
    const Bytes bytes = {0xFB, 0xFF, 0x00, 0x3E};
    struct Case {
        const char* format;
        const char* text;
    };
    for (const auto& [format, text] :
         {Case{"hex", "FBFF003E"}, Case{"base64", "+/8APg=="}, Case{"base64UrlSafe", "-_8APg=="}}) {
        EXPECT_EQ(encodeBytes(bytes, format), text) << format;
        EXPECT_EQ(decodeBytes(std::string_view(text), format), bytes) << format;
    }
    // Encoding gives upper-case hex, but decoding has to take lower case as well.
    EXPECT_EQ(decodeBytes(std::string_view("fbff003e"), "hex"), bytes);
    // An empty element becomes an empty string and keeps its place, so list positions still match.
    EXPECT_EQ(encodeBytesList({bytes, {}}, "hex"), json::array({"FBFF003E", ""}));
}

TEST(CommandParams, UnknownFormatFailsOnlyWhenThereIsSomethingToConvert) {
    // The message compared below is language-dependent, so the language is fixed first.
    libraryMessages.setLanguage(kLanguageEnglish);
    EXPECT_EQ(encodeBytes({}, "HEX"), "");
    EXPECT_TRUE(decodeBytes(std::string_view(), "nope").empty());
    // Format names are matched exactly: a different case, a near miss of "base64UrlSafe" and the
    // empty name are all rejected once there is a byte to convert.
    for (const char* format : {"HEX", "Base64", "base64url", ""}) {
        try {
            encodeBytes({0x01}, format);
            ADD_FAILURE() << format;
        } catch (const InvalidFormat& error) {
            EXPECT_EQ(error.code(), status::kInvalidFormat);
            EXPECT_EQ(error.message(), std::string("Incorrect format: ") + format);
        }
        EXPECT_THROW(decodeBytes(std::string_view("00"), format), InvalidFormat) << format;
    }
}

TEST(CommandParams, MalformedTextFailsInTheDecoders) {
    // Three digits leave half a byte over.
    EXPECT_THROW(decodeBytes(std::string_view("ABC"), "hex"), std::invalid_argument);
    // "AB" carries 12 bits, one byte and the remainder 0001. The decoder must refuse a non-zero
    // remainder rather than drop it, or several texts would decode to the same bytes.
    EXPECT_THROW(decodeBytes(std::string_view("AB=="), "base64UrlSafe"), std::invalid_argument);
    // This is well-formed URL-safe text, so the alphabet alone makes it fail as plain base64.
    EXPECT_THROW(decodeBytes(std::string_view("-_8="), "base64"), std::invalid_argument);
}

TEST(CommandParams, LargeHexTakesTheParallelPathWithTheSameResult) {
    // Hex text grows by two characters per byte, so the next valid length above the threshold is
    // two further on.
    for (const size_t textLength : {kParallelHexThreshold, kParallelHexThreshold + 2}) {
        const Bytes bytes = testsupport::randomBytes(textLength / 2, 7);
        const std::string text = utils::toHex(bytes);
        // An odd threshold would lose a character in the division by two and miss the intended
        // length; this stops the test in that case.
        ASSERT_EQ(text.size(), textLength);
        EXPECT_EQ(decodeBytes(text, "hex"), utils::fromHex(text));
    }
    // For encoding, the size is counted in bytes of input, here one more than the threshold.
    const Bytes large = testsupport::randomBytes(kParallelHexThreshold + 1, 8);
    EXPECT_EQ(encodeBytes(large, "hex"), utils::toHex(large));
}

TEST(CommandParams, BytesParamFollowsTheRequestsFormat) {
    // "AQI=" is base64 for the bytes 1 and 2. The request's own "format" must win over the "hex"
    // passed as the default.
    const json params = {{"data", "AQI="}, {"format", "base64"}};
    EXPECT_EQ(getBytesParam(params, "data", "hex", false), (Bytes{1, 2}));
    EXPECT_EQ(getBytesParam(json{{"data", "0102"}}, "data", "hex", false), (Bytes{1, 2}));
    // With the last argument true, a missing value and an empty one both give empty bytes. With
    // false they fail differently: InvalidParam for missing, EmptyData for present but empty.
    EXPECT_TRUE(getBytesParam(json::object(), "data", "hex", true).empty());
    EXPECT_TRUE(getBytesParam(json{{"data", ""}}, "data", "hex", true).empty());
    EXPECT_THROW(getBytesParam(json{{"data", ""}}, "data", "hex", false), EmptyData);
    // Bytes its caller decoded are taken as they are, whatever the format.
    EXPECT_EQ(getBytesParam(json{{"data", json::binary({1, 2})}, {"format", "base64"}}, "data",
                            "hex", false),
              (Bytes{1, 2}));
    EXPECT_TRUE(getBytesParam(json{{"data", json::binary({})}}, "data", "hex", true).empty());
    EXPECT_THROW(getBytesParam(json{{"data", json::binary({})}}, "data", "hex", false), EmptyData);
    EXPECT_THROW(getBytesParam(json::object(), "data", "hex", false), InvalidParam);
    // Parameters that are not an object count as lacking the key, and the key itself is
    // case-sensitive.
    EXPECT_THROW(getBytesParam(json::array({"0102"}), "data", "hex", false), InvalidParam);
    EXPECT_THROW(getBytesParam(nullptr, "data", "hex", false), InvalidParam);
    EXPECT_THROW(getBytesParam(json{{"Data", "01"}}, "data", "hex", false), InvalidParam);
    EXPECT_THROW(getBytesParam(json{{"data", 1}}, "data", "hex", false), json::type_error);
    EXPECT_THROW(getBytesParam(json{{"data", "01"}, {"format", 1}}, "data", "hex", false),
                 json::type_error);
    // Permission to be empty does not relax the format check once there is text to decode.
    EXPECT_THROW(getBytesParam(json{{"data", "01"}, {"format", "raw"}}, "data", "hex", true),
                 InvalidFormat);
}

TEST(CommandParams, BytesListParam) {
    // Anything but an array reads as an empty list, not as an error.
    EXPECT_TRUE(getBytesListParam(nullptr, "hex").empty());
    EXPECT_TRUE(getBytesListParam(json{{"a", "00"}}, "hex").empty());
    EXPECT_EQ(getBytesListParam(json::array({"", "00"}), "hex"), (std::vector<Bytes>{{}, {0}}));
    // The format is checked only when an element has something to decode.
    EXPECT_EQ(getBytesListParam(json::array({""}), "nope").size(), 1U);
    EXPECT_THROW(getBytesListParam(json::array({"00"}), "nope"), InvalidFormat);
    // The wording comes from the JSON library, so this also checks that its error reaches the
    // caller unchanged.
    try {
        getBytesListParam(json::array({"00", 5}), "hex");
        ADD_FAILURE();
    } catch (const json::type_error& error) {
        EXPECT_NE(std::string(error.what()).find("type must be string, but is number"),
                  std::string::npos);
    }
}

TEST(CommandParams, IntParam) {
    struct Case {
        json value;
        int32_t expected;
    };
    // Strings follow std::stoi: leading white space and a sign are accepted, and reading stops at
    // the first character that is no digit, so " -7a" gives -7. Fractions are cut towards zero.
    // JSON integers keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1.
    for (const auto& [value, expected] :
         {Case{"42", 42}, Case{42, 42}, Case{" -7a", -7}, Case{"+15", 15}, Case{"\t\n8 9", 8},
          Case{2.7, 2}, Case{-2.7, -2}, Case{"-2147483648", INT32_MIN}, Case{4294967297LL, 1},
          Case{4294967295U, -1}}) {
        EXPECT_EQ(getIntParam(json{{"n", value}}, "n"), expected) << value.dump();
    }
    try {
        getIntParam(json{{"n", "a"}}, "n");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid stoi argument");
    }
    // Unlike JSON integers, strings and floating-point values outside the int32_t range are
    // refused instead of wrapped; "2147483648" is one past the maximum.
    for (const json& big : {json("2147483648"), json("-99999999999999999999"), json(1e20),
                            json(std::numeric_limits<double>::quiet_NaN())}) {
        EXPECT_THROW(getIntParam(json{{"n", big}}, "n"), std::out_of_range) << big.dump();
    }
    EXPECT_THROW(getIntParam(json{{"n", true}}, "n"), json::type_error);
    EXPECT_THROW(getIntParam(json{{"n", json::array()}}, "n"), json::type_error);
    // A missing key and parameters that are no object raise different JSON errors.
    EXPECT_THROW(getIntParam(json::object(), "n"), json::out_of_range);
    EXPECT_THROW(getIntParam(nullptr, "n"), json::type_error);
}

TEST(CommandParams, HexCode) {
    EXPECT_EQ(hexCode(0), "0x0");
    EXPECT_EQ(hexCode(255), "0xFF");
    // 298 is 256 + 42, hence 12A: upper-case digits without padding zeros. Codes with the top bit
    // set must print as unsigned values.
    EXPECT_EQ(hexCode(298), "0x12A");
    EXPECT_EQ(hexCode(0x80100069), "0x80100069");
    EXPECT_EQ(hexCode(static_cast<uint32_t>(-1)), "0xFFFFFFFF");
}

}  // namespace

}  // namespace command_params_test
