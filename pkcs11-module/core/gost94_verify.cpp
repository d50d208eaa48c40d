#include "pkcs11-module/core/gost94_verify.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "pki/crypto/mod_context.h"

namespace kamvo {

using icrypto::BasicModContext;
using icrypto::UInt;

namespace {

using Residue = UInt<16>;  // modulo p, 1024 bits
using Scalar = UInt<4>;    // modulo q, 256 bits

constexpr int kWindowBits = 5;
constexpr int kOddPowers = 1 << (kWindowBits - 1);  // g, g^3, ..., g^31

struct GroupHex {
    std::string_view p, q, a;
};

// RFC 4357 section 11.2 for the published sets; set 10 is the module's own.
constexpr GroupHex kGroups[] = {
    // 9: id-GostR3410-94-TestParamSet (512-bit p)
    {"EE8172AE8996608FB69359B89EB82A69854510E2977A4D63BC97322CE5DC3386"
     "EA0A12B343E9190F23177539845839786BB0C345D165976EF2195EC9B1C379E3",
     "98915E7EC8265EDFCDA31E88F24809DDB064BDC7285DD50D7289F0AC6F49DD2D",
     "9E96031500C8774A869582D4AFDE2127AFAD2538B4B6270A6F7C8837B50D50F2"
     "06755984A49E509304D648BE2AB5AAB18EBE2CD46AC3D8495B142AA6CE23E21C"},
    // 10: a 1024-bit group of the module
    {"AB8F37938356529E871514C1F48C5CBCE77B2F4FC9A2673AC2C1653DA8984090"
     "C0AC73775159A26BEF59909D4C9846631270E16653A6234668F2A52A01A39B92"
     "1490E694C0F104B58D2E14970FCCB478F98D01E975A1028B9536D912DE5236D2"
     "DD2FC396B77153594D4178780E5F16F718471E2111C8CE64A7D7E196FA57142D",
     "BCC02CA0CE4F0753EC16105EE5D530AA00D39F3171842AB2C334A26B5F576E0F",
     "3873BFE4A1FF0C45BA12C5785C62BF73D7DB6AD61F2BE760BC0AE2067DA412C8"
     "DE2EC5B62B706B3ACBD4773BDEC6D9DB1A90DD338B26BF60B2C4C9F3E6B6652C"
     "6D71BE2CE08FAD4365A0F83A280EB582A89F6DE5CB17330FCA0AE1CFB0EF4C1C"
     "3BD51A495990AA7139D804911A22FBE173533836CC15B4EC45BA11DB033A0804"},
    // 11: id-GostR3410-94-CryptoPro-A-ParamSet
    {"B4E25EFB018E3C8B87505E2A67553C5EDC56C2914B7E4F89D23F03F03377E70A"
     "2903489DD60E78418D3D851EDB5317C4871E40B04228C3B7902963C4B7D85D52"
     "B9AA88F2AFDBEB28DA8869D6DF846A1D98924E925561BD69300B9DDD05D247B5"
     "922D967CBB02671881C57D10E5EF72D3E6DAD4223DC82AA1F7D0294651A480DF",
     "972432A437178B30BD96195B773789AB2FFF15594B176DD175B63256EE5AF2CF",
     "8FD36731237654BBE41F5F1F8453E71CA414FFC22C25D915309E5D2E62A2A26C"
     "7111F3FC79568DAFA028042FE1A52A0489805C0DE9A1A469C844C7CABBEE625C"
     "3078888C1D85EEA883F1AD5BC4E6776E8E1A0750912DF64F79956499F1E18247"
     "5B0B60E2632ADCD8CF94E9C54FD1F3B109D81F00BF2AB8CB862ADF7D40B9369A"},
    // 12: id-GostR3410-94-CryptoPro-B-ParamSet
    {"C6971FC57524B30C9018C5E621DE15499736854F56A6F8AEE65A7A404632B1BC"
     "F0349FFCAFCB0A103177971FC1612ADCDB8C8CC938C70225C8FD12AFF01B1D06"
     "4E0AD6FDE6AB9159166CB9F2FC171D92F0CC7B6A6B2CD7FA342ACBE2C9315A42"
     "D576B1ECCE77A963157F3D0BD96A8EB0B0F3502AD238101B05116334F1E5B7AB",
     "B09D634C10899CD7D4C3A7657403E05810B07C61A688BAB2C37F475E308B0607",
     "3D26B467D94A3FFC9D71BF8DB8934084137264F3C2E9EB16DCA214B8BC7C8724"
     "85336744934FD2EF5943F9ED0B745B90AA3EC8D70CDC91682478B664A2E1F8FB"
     "56CEF2972FEE7EDB084AF746419B854FAD02CC3E3646FF2E1A18DD4BEB3C44F7"
     "F2745588029649674546CC9187C207FB8F2CECE8E2293F68395C4704AF04BAB5"},
    // 13: id-GostR3410-94-CryptoPro-C-ParamSet
    {"9D88E6D7FE3313BD2E745C7CDD2AB9EE4AF3C8899E847DE74A33783EA68BC305"
     "88BA1F738C6AAF8AB350531F1854C3837CC3C860FFD7E2E106C3F63B3D8A4C03"
     "4CE73942A6C3D585B599CF695ED7A3C4A93B2B947B7157BB1A1C043AB41EC856"
     "6C6145E938A611906DE0D32E562494569D7E999A0DDA5C879BDD91FE124DF1E9",
     "FADD197ABD19A1B4653EECF7ECA4D6A22B1F7F893B641F901641FBB555354FAF",
     "7447ED7156310599070B12609947A5C8C8A8625CF1CF252B407B331F93D639DD"
     "D1BA392656DECA992DD035354329A1E95A6E32D6F47882D960B8F10ACAFF796D"
     "13CD9611F853DAB6D2623483E46788708493937A1A29442598AEC2E074202256"
     "3440FE9C18740ECE6765AC05FAF024A64B026E7E408840819E962E7E5F401AE3"},
    // 14: id-GostR3410-94-CryptoPro-D-ParamSet
    {"80F102D32B0FD167D069C27A307ADAD2C466091904DBAA55D5B8CC7026F2F7A1"
     "919B890CB652C40E054E1E9306735B43D7B279EDDF9102001CD9E1A831FE8A16"
     "3EED89AB07CF2ABE8242AC9DEDDDBF98D62CDDD1EA4F5F15D3A42A6677BDD293"
     "B24260C0F27C0F1D15948614D567B66FA902BAA11A69AE3BCEADBB83E399C9B5",
     "F0F544C418AAC234F683F033511B65C21651A6078BDA2D69BB9F732867502149",
     "6BCC0B4FADB3889C1E06ADD23CC09B8AB6ECDEDF73F04632595EE4250005D6AF"
     "5F5ADE44CB1E26E6263C672347CFA26F9E9393681E6B759733784CDE5DBD9A14"
     "A39369DFD99FA85CC0D10241C4010343F34A91393A706CF12677CBFA1F578D6B"
     "6CFBE8A1242CFCC94B3B653A476E145E3862C18CC3FED8257CFEF74CDB205BF1"},
    // 15: id-GostR3410-94-CryptoPro-XchA-ParamSet
    {"CA3B3F2EEE9FD46317D49595A9E7518E6C63D8F4EB4D22D10D28AF0B8839F079"
     "F8289E603B03530784B9BB5A1E76859E4850C670C7B71C0DF84CA3E0D6C177FE"
     "9F78A9D8433230A883CD82A2B2B5C7A3306980278570CDB79BF01074A69C9623"
     "348824B0C53791D53C6A78CAB69E1CFB28368611A397F50F541E16DB348DBE5F",
     "CAE4D85F80C147704B0CA48E85FB00A9057AA4ACC44668E17F1996D7152690D9",
     "BE27D652F2F1E339DA734211B85B06AE4DE236AA8FBEEB3F1ADCC52CD4385377"
     "7E834A6A518138678A8ADBD3A55C70A7EAB1BA7A0719548677AAF4E609FFB47F"
     "6B9D7E45B0D06D83D7ADC53310ABD85783E7317F7EC73268B6A9C08D260B85D8"
     "485696CA39C17B17F044D1E050489036ABD381C5E6BF82BA352A1AFF136601AF"},
    // 16: id-GostR3410-94-CryptoPro-XchB-ParamSet
    {"9286DBDA91ECCFC3060AA5598318E2A639F5BA90A4CA656157B2673FB191CD05"
     "89EE05F4CEF1BD13508408271458C30851CE7A4EF534742BFB11F4743C8F787B"
     "11193BA304C0E6BCA25701BF88AF1CB9B8FD4711D89F88E32B37D95316541BF1"
     "E5DBB4989B3DF13659B88C0F97A3C1087B9F2D5317D557DCD4AFC6D0A754E279",
     "C966E9B3B8B7CDD82FF0F83AF87036C38F42238EC50A876CD390E43D67B6013F",
     "7E9C3096676F51E3B2F9884CF0AC2156779496F410E049CED7E53D8B7B5B366B"
     "1A6008E5196605A55E89C3190DABF80B9F1163C979FCD18328DAE5E9048811B3"
     "70107BB7715F82091BB9DE0E33EE2FED6255474F8769FCE5EAFAEEF1CB5A32E0"
     "D5C6C2F0FC0B3447072947F5B4C387666993A333FC06568E534AD56D2338D729"},
    // 17: id-GostR3410-94-CryptoPro-XchC-ParamSet
    {"B194036ACE14139D36D64295AE6C50FC4B7D65D8B340711366CA93F383653908"
     "EE637BE428051D86612670AD7B402C09B820FA77D9DA29C8111A8496DA6C261A"
     "53ED252E4D8A69A20376E6ADDB3BDCD331749A491A184B8FDA6D84C31CF05F91"
     "19B5ED35246EA4562D85928BA1136A8D0E5A7E5C764BA8902029A1336C631A1D",
     "96120477DF0F3896628E6F4A88D83C93204C210FF262BCCB7DAE450355125259",
     "3F1817052BAA7598FE3E4F4FC5C5F616E122CFF9EBD89EF81DC7CE8BF56CC64B"
     "43586C80F1C4F56DD5718FDD76300BE336784259CA25AADE5A483F64C02A20CF"
     "4A10F9C189C433DEFE31D263E6C9764660A731ECCAECB74C8279303731E8CF69"
     "205BC73E5A70BDF93E5BB681DAB4EEB9C733CAAB2F673C475E0ECA921D29782E"},
};

using PowerTable = std::array<Residue, kOddPowers>;

// base^1, base^3, ..., base^31, base in the field's form.
PowerTable oddPowers(const BasicModContext<16>& field, const Residue& base) {
    PowerTable table;
    table[0] = base;
    Residue square = field.sqr(base);
    for (int i = 1; i < kOddPowers; ++i) {
        table[i] = field.mul(table[i - 1], square);
    }
    return table;
}

// Left-to-right sliding windows over a public exponent: each window is at
// most kWindowBits long and ends in a set bit.
class WindowScan {
public:
    explicit WindowScan(const Scalar& exponent) : exponent_(exponent) {
        next(static_cast<int>(icrypto::bitLength(exponent)) - 1);
    }

    // The bit position where the current window ends (-1 when none left).
    int end() const { return end_; }
    // The current window's value (odd).
    unsigned value() const { return value_; }
    void advance() { next(end_ - 1); }

private:
    void next(int top) {
        while (top >= 0 && !icrypto::testBit(exponent_, static_cast<unsigned>(top))) {
            --top;
        }
        if (top < 0) {
            end_ = -1;
            return;
        }
        int low = std::max(top - kWindowBits + 1, 0);
        while (!icrypto::testBit(exponent_, static_cast<unsigned>(low))) {
            ++low;
        }
        value_ = 0;
        for (int bit = top; bit >= low; --bit) {
            value_ =
                value_ << 1 | (icrypto::testBit(exponent_, static_cast<unsigned>(bit)) ? 1 : 0);
        }
        end_ = low;
    }

    Scalar exponent_;
    int end_ = -1;
    unsigned value_ = 0;
};

}  // namespace

class Gost94Group {
public:
    explicit Gost94Group(const GroupHex& hex)
        : p_(icrypto::uintFromHex<16>(hex.p)),
          q_(icrypto::uintFromHex<4>(hex.q)),
          field_(p_),
          order_(q_),
          wideOrder_(icrypto::resize<16>(q_)),
          a_(icrypto::uintFromHex<16>(hex.a)),
          generatorPowers_(oddPowers(field_, field_.toForm(a_))) {}

    void values(uint8_t* p, uint8_t* q, uint8_t* a) const {
        p_.toBigEndian(std::span<uint8_t, 128>(p, 128));
        q_.toBigEndian(std::span<uint8_t, 32>(q, 32));
        a_.toBigEndian(std::span<uint8_t, 128>(a, 128));
    }

    Status verify(const uint8_t* yBytes, const uint8_t* hash, const uint8_t* signature) const {
        Residue y = Residue::fromBigEndian(std::span<const uint8_t, 128>(yBytes, 128));
        if (icrypto::compareVartime(y, Residue::fromU64(1)) <= 0 ||
            icrypto::compareVartime(y, p_) >= 0) {
            return kCoreGost94KeyOutOfRange;
        }
        Scalar r = Scalar::fromBigEndian(std::span<const uint8_t, 32>(signature, 32));
        Scalar s = Scalar::fromBigEndian(std::span<const uint8_t, 32>(signature + 32, 32));
        if (icrypto::isZeroVartime(r) || icrypto::compareVartime(r, q_) >= 0 ||
            icrypto::isZeroVartime(s) || icrypto::compareVartime(s, q_) >= 0) {
            return kCoreSignatureInvalid;
        }
        Scalar e = order_.reduce(Scalar::fromBigEndian(std::span<const uint8_t, 32>(hash, 32)));
        if (icrypto::isZeroVartime(e)) {
            e = Scalar::fromU64(1);
        }
        // v = e^-1; z1 = s·v, z2 = (q - r)·v (a product with a value in the
        // context's form is the plain product).
        Scalar vInForm = order_.inverseVartime(order_.toForm(e));
        Scalar z1 = order_.mul(s, vInForm);
        Scalar z2 = order_.mul(order_.negate(r), vInForm);
        PowerTable keyPowers = oddPowers(field_, field_.toForm(y));
        Residue u = field_.fromForm(dualPower(z1, keyPowers, z2));
        // u mod q: the Montgomery product of u with one of q's context.
        Residue reduced = wideOrder_.reduce(u);
        return icrypto::resize<4>(reduced) == r ? kStatusOk : kCoreSignatureInvalid;
    }

private:
    // a^first · y^second in the field's form, the squarings shared.
    Residue dualPower(const Scalar& first, const PowerTable& keyPowers,
                      const Scalar& second) const {
        WindowScan scans[2] = {WindowScan(first), WindowScan(second)};
        const PowerTable* tables[2] = {&generatorPowers_, &keyPowers};
        int top = std::max(static_cast<int>(icrypto::bitLength(first)),
                           static_cast<int>(icrypto::bitLength(second))) -
                  1;
        Residue result = field_.one();
        for (int bit = top; bit >= 0; --bit) {
            result = field_.sqr(result);
            for (int i = 0; i < 2; ++i) {
                if (scans[i].end() == bit) {
                    result = field_.mul(result, (*tables[i])[scans[i].value() / 2]);
                    scans[i].advance();
                }
            }
        }
        return result;
    }

    Residue p_;
    Scalar q_;
    BasicModContext<16> field_;
    BasicModContext<4> order_;
    BasicModContext<16> wideOrder_;
    Residue a_;
    PowerTable generatorPowers_;
};

const Gost94Group* gost94GroupForSet(uint32_t set) {
    constexpr uint32_t kFirstSet = 9;
    constexpr uint32_t kSetCount = sizeof(kGroups) / sizeof(kGroups[0]);
    if (set < kFirstSet || set >= kFirstSet + kSetCount) {
        return nullptr;
    }
    try {
        static const std::array<std::unique_ptr<Gost94Group>, kSetCount> groups = [] {
            std::array<std::unique_ptr<Gost94Group>, kSetCount> made;
            for (uint32_t i = 0; i < kSetCount; ++i) {
                made[i] = std::make_unique<Gost94Group>(kGroups[i]);
            }
            return made;
        }();
        return groups[set - kFirstSet].get();
    } catch (...) {
        return nullptr;
    }
}

Status gost94Verify(const Gost94Group& group, const uint8_t* y, const uint8_t* hash,
                    const uint8_t* signature) {
    return group.verify(y, hash, signature);
}

void gost94GroupValues(const Gost94Group& group, uint8_t* p, uint8_t* q, uint8_t* a) {
    group.values(p, q, a);
}

}  // namespace kamvo
