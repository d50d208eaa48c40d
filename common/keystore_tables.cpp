#include "common/keystore_tables.h"

const std::unordered_map<std::string, MessageProParamSet> messageProParamSets{
    {"ECR3410", {algorithms::kGost3410_2001, oid::kGost3410_2001TestParamSet}},
    {"ECR3410-CP", {algorithms::kGost3410_2001, oid::kGost3410_2001CryptoProAParamSet}},
    {"CryptoPro-GostR3410-2001-B-ParamSet",
     {algorithms::kGost3410_2001, oid::kGost3410_2001CryptoProBParamSet}},
    {"CryptoPro-GostR3410-2001-C-ParamSet",
     {algorithms::kGost3410_2001, oid::kGost3410_2001CryptoProCParamSet}},
    {"CryptoPro-GostR3410-2001-XchA-ParamSet",
     {algorithms::kGost3410_2001, oid::kGost3410_2001CryptoProXchAParamSet}},
    {"CryptoPro-GostR3410-2001-XchB-ParamSet",
     {algorithms::kGost3410_2001, oid::kGost3410_2001CryptoProXchBParamSet}},
    {"GOST3410-2012-256-A-ParamSet",
     {algorithms::kGost3410_2012_256WithGost3411_2012_256, oid::kGost3410_2001CryptoProAParamSet}},
    {"GOST3410-2012-256-B-ParamSet",
     {algorithms::kGost3410_2012_256WithGost3411_2012_256, oid::kGost3410_2001CryptoProBParamSet}},
    {"GOST3410-2012-256-C-ParamSet",
     {algorithms::kGost3410_2012_256WithGost3411_2012_256, oid::kGost3410_2001CryptoProCParamSet}},
    {"GOST3410-2012-256-XchA-ParamSet",
     {algorithms::kGost3410_2012_256WithGost3411_2012_256,
      oid::kGost3410_2001CryptoProXchAParamSet}},
    {"GOST3410-2012-256-XchB-ParamSet",
     {algorithms::kGost3410_2012_256WithGost3411_2012_256,
      oid::kGost3410_2001CryptoProXchBParamSet}},
    {"GOST3410-2012-512-A-ParamSet",
     {algorithms::kGost3410_2012_512WithGost3411_2012_512, oid::kGost3410_12_512ParamSetA}},
    {"GOST3410-2012-512-B-ParamSet",
     {algorithms::kGost3410_2012_512WithGost3411_2012_512, oid::kGost3410_12_512ParamSetB}},
};

const Bytes keyMetaMagic{'u', 'm', 'v', 'f'};

const std::map<uint8_t, std::string> fileKeyParamSetOids{
    {0, std::string(oid::kGost3410_2001TestParamSet)},
    {1, std::string(oid::kGost3410_2001CryptoProAParamSet)},
    {2, std::string(oid::kGost3410_2001CryptoProBParamSet)},
    {3, std::string(oid::kGost3410_2001CryptoProCParamSet)},
};
