/*
 * Converts a key's record between its fields and the bytes or XML element that a token keeps. Both
 * binary constructors go through readNewFormat, the XML one walks the child elements, and all fill
 * the fields through the setters; serialize writes the binary layout back in the same order. The
 * alias takes two steps each way: UTF-8 to cp1251 and then dictionary words to single bytes when
 * writing, the reverse when reading. Both directions draw on one dictionary, converted to cp1251
 * on first use and shared from then on.
 */
#include "signer/keystore/token_key_record.h"

#include <tinyxml2.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"

namespace {

constexpr size_t kSystemIdOffset = 0;
constexpr size_t kExternalIdOffset = 2;
constexpr size_t kParamIndexOffset = 10;
constexpr size_t kAliasOffset = 11;
// At least one byte of alias.
constexpr size_t kMinRecordSize = kAliasOffset + 1;

constexpr const char* kRecordTooShort = "Размер данных ключа слишком мал";

// The signature algorithms of the Zembra variant, by their index.
constexpr std::array<AlgorithmEntry, 3> kZembraAlgorithms{
    algorithms::kGost3410_2001,
    algorithms::kGost3410_2012_256WithGost3411_2012_256,
    algorithms::kGost3410_2012_512WithGost3411_2012_512,
};

// The alias dictionary, in the order of replacement: long words first, so
// that "лавный" becomes one byte before a two-letter entry can take its
// letters. Texts are UTF-8 here and cp1251 in the record.
struct AliasWord {
    uint8_t code;
    std::string_view text;
};

// A code must keep its meaning, since stored aliases are expanded by it; the order of the rows
// matters only for encoding. The array size must equal the number of rows: a leftover slot would
// hold an empty text, which encodeTokenAlias would find at every position without end.
constexpr std::array<AliasWord, 72> kAliasWords{{
    // group 1
    {0xB6, "иректор"},
    {0xB7, "ухгалтер"},
    {0xBC, "енеральный"},
    {0x7F, "лавный"},
    // group 2
    {0x01, "лько"},
    {0x02, "врем"},
    {0x03, "тобы"},
    {0x04, "огда"},
    {0x05, "азал"},
    {0x06, "олып"},
    {0x07, "еред"},
    {0x08, "отор"},
    {0xB5, "ключ"},
    // group 3
    {0x09, "ств"},
    {0x0B, "был"},
    {0x0C, "при"},
    {0x0E, "про"},
    {0x0F, "ере"},
    {0x10, "ого"},
    {0x11, "ост"},
    {0x12, "ись"},
    {0x13, "енн"},
    {0x14, "вет"},
    // group 4
    {0x15, "то"},
    {0x16, "ст"},
    {0x17, "ов"},
    {0x18, "ен"},
    {0x19, "по"},
    {0x1A, "аз"},
    {0x1B, "ак"},
    {0x1C, "ер"},
    {0x1D, "ол"},
    {0x1E, "ор"},
    {0x1F, "он"},
    {0x80, "ел"},
    {0x85, "ет"},
    {0x86, "ам"},
    {0x87, "от"},
    {0x89, "ом"},
    {0x8A, "ас"},
    {0x8C, "ан"},
    {0x8D, "ин"},
    {0x8E, "ск"},
    {0x8F, "на"},
    {0x90, "за"},
    {0x99, "ар"},
    {0x9A, "ик"},
    {0x9C, "пр"},
    {0x9D, "ев"},
    {0x9E, "ив"},
    {0x9F, "ит"},
    {0xA0, "ил"},
    {0xA1, "ед"},
    {0xA2, "ем"},
    {0xA3, "ть"},
    {0xA4, "ал"},
    {0xA5, "ат"},
    {0xA6, "ав"},
    {0xA7, "ся"},
    {0xA9, "ее"},
    {0xAC, "об"},
    {0xAD, "од"},
    {0xAE, "ос"},
    {0xAF, "ис"},
    {0xB0, "ог"},
    {0xB1, "им"},
    {0xB2, "ег"},
    {0xB3, "ич"},
    {0xB4, "сь"},
    {0xBD, "оо"},
    {0xBE, " \""},
    {0xBF, "\" "},
}};

// The dictionary in cp1251, made once.
struct Cp1251Word {
    char code;
    std::string text;
};

// Built on the first call, which the language serialises between threads. The rows stay in the
// order of kAliasWords, on which the encoder depends.
const std::vector<Cp1251Word>& cp1251Words() {
    static const std::vector<Cp1251Word> words = [] {
        std::vector<Cp1251Word> converted;
        converted.reserve(kAliasWords.size());
        for (const AliasWord& word : kAliasWords) {
            converted.push_back({static_cast<char>(word.code), utils::utf8ToCp1251(word.text)});
        }
        return converted;
    }();
    return words;
}

// The text of every code byte; empty for a byte that is no code.
const std::array<std::string, 256>& expansions() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> byCode;
        for (const Cp1251Word& word : cp1251Words()) {
            // The cast keeps the index in 0..255: where char is signed, code 0xB6 would otherwise
            // index as -74.
            byCode[static_cast<uint8_t>(word.code)] = word.text;
        }
        return byCode;
    }();
    return table;
}

// Moves the value up by one byte for each byte read, so 00 2A gives 42. The size may be at most 8,
// the width of the result; at() throws std::out_of_range past the end of the bytes.
uint64_t readBigEndian(const Bytes& bytes, size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value = (value << 8) | bytes.at(offset + i);
    }
    return value;
}

// Writes the low size bytes of the value, highest first: 5 in two bytes is shifted by 8 and then
// by 0, which gives 00 05. Higher bytes of the value are dropped.
void appendBigEndian(Bytes& out, uint64_t value, size_t size) {
    for (size_t i = size; i > 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
    }
}

// A missing attribute reads as empty text. The number conversions refuse that, while an alias or a
// parameter name just stays empty.
std::string attribute(const tinyxml2::XMLElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "";
}

struct OldParamSet {
    std::string_view name;
    std::string_view oid;
    uint8_t index;
};

// The codes belong to this table and not to a device's map: here set B is 1 and set A is 2,
// whereas a ParamSetMap may number them otherwise.
constexpr std::array<OldParamSet, 4> kOldParamSets{{
    {"id-GostR3410-2001-CryptoPro-B-ParamSet", oid::kGost3410_2001CryptoProBParamSet, 1},
    {"id-GostR3410-2001-CryptoPro-A-ParamSet", oid::kGost3410_2001CryptoProAParamSet, 2},
    {"id-GostR3410-2001-CryptoPro-C-ParamSet", oid::kGost3410_2001CryptoProCParamSet, 3},
    {"id-GostR3410-2001-TestParamSet", oid::kGost3410_2001TestParamSet, 4},
}};

}  // namespace

// Replaces one word throughout the text before trying the next, so the dictionary's order settles
// overlaps. In "Главный", "лавный" turns into 0x7F first, which leaves C3 7F, and the later entry
// "ав" no longer finds its letters.
std::string encodeTokenAlias(const std::string& cp1251) {
    std::string text = cp1251;
    for (const Cp1251Word& word : cp1251Words()) {
        // Code bytes are never letters of a word, so one pass replaces every
        // occurrence and cannot make a new one.
        size_t position = 0;
        while ((position = text.find(word.text, position)) != std::string::npos) {
            text.replace(position, word.text.size(), 1, word.code);
            ++position;
        }
    }
    return text;
}

// Looks up each byte once and does not look at the expanded text again, so the order of the
// dictionary plays no part here. Bytes without a code pass through unchanged.
std::string decodeTokenAlias(const std::string& cp1251) {
    const auto& table = expansions();
    std::string text;
    text.reserve(cp1251.size() * 2);
    for (const char c : cp1251) {
        const std::string& expansion = table[static_cast<uint8_t>(c)];
        if (expansion.empty()) {
            text.push_back(c);
        } else {
            text += expansion;
        }
    }
    return text;
}

TokenKeyRecord::TokenKeyRecord(uint8_t keyNumber, const Bytes& record, const ParamSetMap& paramSets,
                               const std::string& cryptoType, bool zembra) {
    TraceScope trace("TokenKeyRecord::TokenKeyRecord new format");
    readNewFormat(keyNumber, record, paramSets, cryptoType, zembra);
}

// Takes the last byte off as the algorithm index and leaves the rest to readNewFormat, so the
// shortest record is 13 bytes. The length is judged before the index: a record that fails both
// tests is reported as too short.
TokenKeyRecord::TokenKeyRecord(const Bytes& record, const ParamSetMap& paramSets,
                               const std::string& cryptoType) {
    TraceScope trace("TokenKeyRecord::TokenKeyRecord Zembra");
    // Without this test there would be no last byte to read, and the range built below would end
    // before it began.
    if (record.empty()) {
        writeTrace(kRecordTooShort);
        throw std::invalid_argument(kRecordTooShort);
    }
    const uint8_t algorithmIndex = record.back();
    readNewFormat(kNoKeyNumber, Bytes(record.begin(), record.end() - 1), paramSets, cryptoType,
                  true);
    if (algorithmIndex >= kZembraAlgorithms.size()) {
        throw UnknownAlgorithm();
    }
    // Replaces the GOST R 34.10-2001 algorithm that readNewFormat sets for every Zembra record.
    setSignAlgorithm(Algorithm(kZembraAlgorithms[algorithmIndex]));
}

TokenKeyRecord::TokenKeyRecord(const tinyxml2::XMLElement& element) {
    TraceScope trace("TokenKeyRecord::TokenKeyRecord old format");
    setAlias(attribute(element, "ALIAS"));
    setCryptoType(cryptotype::kUMarv2Key);
    for (const auto* child = element.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        const std::string_view name = child->Name();
        if (name == "System") {
            // The number is read as an int and cut to its low 16 bits, so 70000 is kept as 4464.
            // EXT_ID below is cut to 8 bits in the same way: 258 becomes 2.
            setSystemId(static_cast<uint16_t>(rt::stoi(attribute(*child, "ID"))));
        } else if (name == "Key") {
            setExternalKeyId(rt::stoull(attribute(*child, "ID")));
            setKeyNumber(static_cast<uint8_t>(rt::stoi(attribute(*child, "EXT_ID"))));
            // Only an "algorithm" element in the first place counts; text,
            // comments or no child at all leave the algorithm unset.
            const tinyxml2::XMLNode* first = child->FirstChild();
            const tinyxml2::XMLElement* algorithm = first != nullptr ? first->ToElement() : nullptr;
            if (algorithm == nullptr || std::string_view(algorithm->Name()) != "algorithm") {
                continue;
            }
            // Set before the name is looked up, so an unknown PARAMS_NAME still gives the key its
            // algorithm but no parameter set.
            setSignAlgorithm(Algorithm(algorithms::kGost3410_2001));
            const std::string paramsName = attribute(*algorithm, "PARAMS_NAME");
            for (const OldParamSet& set : kOldParamSets) {
                if (paramsName == set.name) {
                    setParamsOid(set.oid);
                    paramIndex_ = set.index;
                    break;
                }
            }
        }
    }
}

TokenKeyRecord::TokenKeyRecord(const std::string& alias, uint16_t systemId, uint64_t externalKeyId,
                               uint8_t keyNumber, const Algorithm& signAlgorithm,
                               const std::string& paramsOid, const ParamSetMap& paramSets,
                               const std::string& cryptoType) {
    TraceScope trace("TokenKeyRecord::TokenKeyRecord keyInfo");
    // Looked up first, so that a parameter set without a code fails before any field is set.
    paramIndex_ = findGost3410ParamsCode(paramsOid, paramSets);
    setAlias(alias);
    setSystemId(systemId);
    setExternalKeyId(externalKeyId);
    setKeyNumber(keyNumber);
    setSignAlgorithm(signAlgorithm);
    setParamsOid(paramsOid);
    setCryptoType(cryptoType);
}

// The code byte selects the OID and the OID selects the algorithm, so the parameter set has to be
// stored before the algorithm is looked up.
void TokenKeyRecord::readNewFormat(uint8_t keyNumber, const Bytes& record,
                                   const ParamSetMap& paramSets, const std::string& cryptoType,
                                   bool zembra) {
    if (record.size() < kMinRecordSize) {
        writeTrace(kRecordTooShort);
        throw std::invalid_argument(kRecordTooShort);
    }
    const std::string alias(record.begin() + kAliasOffset, record.end());
    // Expansion has to come first: the codes are single bytes, and cp1251ToUtf8 would take them
    // for characters of their own.
    setAlias(utils::cp1251ToUtf8(decodeTokenAlias(alias)));
    setSystemId(static_cast<uint16_t>(readBigEndian(record, kSystemIdOffset, 2)));
    setExternalKeyId(readBigEndian(record, kExternalIdOffset, 8));
    setKeyNumber(keyNumber);
    paramIndex_ = record[kParamIndexOffset];
    // An unknown code stays in paramIndex_ even though no OID is set, so a Zembra record still
    // writes the same byte back.
    if (const auto found = paramSets.find(paramIndex_); found != paramSets.end()) {
        setParamsOid(found->second);
    }
    // With zembra set the OID is not consulted, which is why an unknown parameter code does not
    // stop such a record from being read.
    setSignAlgorithm(zembra ? Algorithm(algorithms::kGost3410_2001)
                            : findSignAlgorithmIdByParamsId(paramsOid()));
    setCryptoType(cryptoType);
}

// Mirrors the offsets that readNewFormat uses. The key number is not among the bytes, so whoever
// reads them back has to supply it.
Bytes TokenKeyRecord::serialize(const TokenKeyRecord& record, Form form) {
    Bytes out;
    appendBigEndian(out, record.systemId(), 2);
    appendBigEndian(out, record.externalKeyId(), 8);
    out.push_back(record.paramIndex());
    const std::string alias = encodeTokenAlias(utils::utf8ToCp1251(record.alias()));
    out.insert(out.end(), alias.begin(), alias.end());
    if (form == Form::kZembra) {
        // The byte written is the algorithm's position in kZembraAlgorithms, and the reading
        // constructor indexes the same array with it. Reordering that array would change the
        // meaning of stored records.
        const Algorithm algorithm = record.signAlgorithm();
        size_t index = 0;
        while (index < kZembraAlgorithms.size() &&
               !(Algorithm(kZembraAlgorithms[index]) == algorithm)) {
            ++index;
        }
        if (index == kZembraAlgorithms.size()) {
            throw UnsupportedAlgorithm(algorithm.name());
        }
        out.push_back(static_cast<uint8_t>(index));
    }
    return out;
}
