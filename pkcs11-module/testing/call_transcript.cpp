// Every C_* entry point of the module, wrapped at link time (--wrap, see
// CMakeLists.txt): each wrapper writes one transcript line with the call's
// name, the arguments that decide its answer (handles, flags, data,
// templates, mechanisms, the capacity of an output buffer) and, after the
// call, its CKR value and what it wrote back. Addresses are never written,
// only whether a pointer was null, so that two runs compare line by line.

#include <cstdio>
#include <string>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/transcript.h"

namespace {

namespace transcript = kamvo::testing::transcript;

// Input arguments, formatted before the call.
struct In {
    // The length is kept beside the pointer because a null pointer with a nonzero length is an
    // input of its own, printed as "null/16" for length 16.
    const void* data;
    CK_ULONG length;
};
// The room the caller claims for an output. The call overwrites the same variable with the result,
// so it has to be read before the call.
struct Capacity {
    const CK_ULONG* length;
};
// Attributes whose values the caller supplies. For attributes that the module fills in,
// TemplateOut is the counterpart.
struct Template {
    const CK_ATTRIBUTE* attributes;
    CK_ULONG size;
};
struct Mechanism {
    const CK_MECHANISM* mechanism;
};
// For pointers whose target is not shown, either because it is an output or because its address
// means nothing to a reader of the transcript.
struct Pointer {
    const void* pointer;
};
// Untyped, as C_Initialize takes a void pointer. The cast to CK_C_INITIALIZE_ARGS happens in
// format, after the null check.
struct InitArguments {
    const void* arguments;
};
// C_InitToken passes a label without a length. PKCS#11 fixes it at 32 bytes, padded with blanks.
struct Label {
    const CK_UTF8CHAR* label;
};

// Output arguments, formatted after the call with its answer.
struct Out {
    // The length stays a pointer because an Out is built among the arguments of answer, possibly
    // before the real call has run. It is followed only in format, when the call is over.
    const void* data;
    const CK_ULONG* length;
};
// An output whose length the caller sets and the call does not report back, as in
// C_GenerateRandom. Hence the length is held by value.
struct Filled {
    const void* data;
    CK_ULONG length;
};
// Any single number written back, not just an object handle: the slot of C_WaitForSlotEvent and
// the size of C_GetObjectSize use it too and so print as "h=".
struct Handle {
    const CK_ULONG* handle;
};
// Serves slot ids, mechanism types and object handles alike, since they are all CK_ULONG. The
// count is a pointer for the same reason as in Out.
struct List {
    const CK_ULONG* items;
    const CK_ULONG* size;
};
// The number of attributes is held by value, since the call changes the entries and not their
// count.
struct TemplateOut {
    const CK_ATTRIBUTE* attributes;
    CK_ULONG size;
};
// The type parameter selects the describe overload that prints the structure.
template <typename Info>
struct InfoOut {
    const Info* info;
};

std::string number(CK_ULONG value) {
    return std::to_string(value);
}

// Used for values read as constants or bit masks. The longest 64-bit result takes 2 + 16
// characters and a terminating null, 19 of the 24 bytes.
std::string hexNumber(CK_ULONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Handles, slot ids and other bare numbers come here and print in decimal. A wrapper that wants
// hexadecimal passes the result of hexNumber instead.
std::string format(CK_ULONG value) {
    return number(value);
}

// Lets a wrapper pass text it has put together itself, as C_OpenSession does for its flags and
// C_GetAttributeValue for its capacities.
std::string format(const std::string& formatted) {
    return formatted;
}

std::string format(const In& in) {
    if (in.data == nullptr) {
        return "null/" + number(in.length);
    }
    return transcript::hex(in.data, in.length);
}

// A null length pointer is printed apart from a capacity of 0: "cap=null" against "cap=0".
std::string format(const Capacity& capacity) {
    return capacity.length == nullptr ? "cap=null" : "cap=" + number(*capacity.length);
}

std::string format(const Pointer& pointer) {
    return pointer.pointer == nullptr ? "null" : "set";
}

// Reads 32 bytes without looking for a terminator, so a label passed to C_InitToken must really be
// that long.
std::string format(const Label& label) {
    return label.label == nullptr ? "null" : transcript::hex(label.label, 32);
}

std::string format(const InitArguments& init) {
    if (init.arguments == nullptr) {
        return "null";
    }
    const auto* arguments = static_cast<const CK_C_INITIALIZE_ARGS*>(init.arguments);
    // Each comparison adds 0 or 1. PKCS#11 wants the four mutex callbacks all set or all null, so
    // a count from 1 to 3 marks arguments that break this rule. A call with flags 2 and no
    // callbacks prints "flags=0x2,callbacks=0".
    const int callbacks = (arguments->CreateMutex != nullptr) +
                          (arguments->DestroyMutex != nullptr) + (arguments->LockMutex != nullptr) +
                          (arguments->UnlockMutex != nullptr);
    return "flags=" + hexNumber(arguments->flags) + ",callbacks=" + std::to_string(callbacks) +
           (arguments->pReserved != nullptr ? ",reserved" : "");
}

// Two attributes without values print as "{0x3:null/0 0x102:null/4}", while a null template of
// size 2 prints as "null/2". The values go through the format for In, so their bytes are read
// before the call.
std::string format(const Template& in) {
    if (in.attributes == nullptr) {
        return "null/" + number(in.size);
    }
    std::string text = "{";
    for (CK_ULONG i = 0; i < in.size; ++i) {
        const CK_ATTRIBUTE& attribute = in.attributes[i];
        text += (i == 0 ? "" : " ") + hexNumber(attribute.type) + ":" +
                format(In{attribute.pValue, attribute.ulValueLen});
    }
    return text + "}";
}

// The parameter structures the module reads, field by field: their
// pointers name data the call depends on, their addresses do not matter.
template <typename Params>
const Params* parametersAs(const CK_MECHANISM& mechanism) {
    // The length must fit the structure exactly before the cast. Otherwise the null result sends
    // the caller on to the general forms, and no field is read beyond the parameter's end.
    return mechanism.ulParameterLen == sizeof(Params)
               ? static_cast<const Params*>(mechanism.pParameter)
               : nullptr;
}

std::string formatParameters(const CK_MECHANISM& mechanism) {
    if (mechanism.pParameter == nullptr) {
        // Taken first, so the code below deals with a parameter that is there. A mechanism without
        // one prints as "null/0".
        return format(In{nullptr, mechanism.ulParameterLen});
    }
    // The mechanism number picks the structure and parametersAs confirms it by length. A case
    // whose length does not fit breaks out to the checks after the switch, so the call still gets
    // its line.
    switch (mechanism.mechanism) {
        case CKM_GOSTR3410_12_DERIVE:
            if (const auto* p = parametersAs<CK_KAMVO_GOSTR3410_DERIVE_PARAMS>(mechanism)) {
                // The function number is hexadecimal like other constants, and the two buffers are
                // followed to their contents.
                return "kdf=" + hexNumber(p->kdf) +
                       ",public=" + format(In{p->pPublicData, p->ulPublicDataLen}) +
                       ",ukm=" + format(In{p->pUKM, p->ulUKMLen});
            }
            break;
        // Both directions use one structure and print alike. The mechanism number, which is
        // written in front of the bracket, tells them apart.
        case CKM_KAMVO_KEY_TRANSPORT_SEND:
        case CKM_KAMVO_KEY_TRANSPORT_RECEIVE:
            if (const auto* p = parametersAs<CK_KAMVO_KEY_TRANSPORT_PARAMS>(mechanism)) {
                return "kdf=" + hexNumber(p->kdf) +
                       ",public=" + format(In{p->pPublicData, p->ulPublicDataLen}) +
                       ",ukm=" + format(In{p->pUKM, p->ulUKMLen}) + ",wrap=" + number(p->wrapMode) +
                       ",oid=" + format(In{p->pParamOid, p->ulParamOidLen}) +
                       ",key=" + format(In{p->pEncryptedKey, p->ulEncryptedKeyLen}) +
                       ",mac=" + format(In{p->pMac, p->ulMacLen});
            }
            break;
        case CKM_GOST_KEG:
            if (const auto* p = parametersAs<CK_KAMVO_GOST_KEG_PARAMS>(mechanism)) {
                return "public=" + format(In{p->pPublicData, p->ulPublicDataLen}) +
                       ",ukm=" + format(In{p->pUKM, p->ulUKMLen});
            }
            break;
        case CKM_PKCS5_PBKD2:
            if (const auto* p = parametersAs<CK_KAMVO_PBKD2_PARAMS>(mechanism)) {
                // The salt and the function each come as a number and a buffer, joined by a colon.
                // The password is written out too, because the derived key depends on it.
                return "salt=" + number(p->saltSource) + ":" +
                       format(In{p->pSaltSourceData, p->ulSaltSourceDataLen}) +
                       ",iterations=" + number(p->iterations) + ",prf=" + hexNumber(p->prf) + ":" +
                       format(In{p->pPrfData, p->ulPrfDataLen}) +
                       ",password=" + format(In{p->pPassword, p->ulPasswordLen});
            }
            break;
        default:
            break;
    }
    // The AEAD modes: no other parameter of the module is this long.
    if (const auto* p = parametersAs<CK_GCM_PARAMS>(mechanism)) {
        // This is decided by length alone, for whatever mechanism gets here. A new mechanism whose
        // parameter has the size of CK_GCM_PARAMS but other fields needs its own case above, or
        // its bytes would be taken for these pointers.
        return "iv=" + format(In{p->pIv, p->ulIvLen}) + ",ivbits=" + number(p->ulIvBits) +
               ",aad=" + format(In{p->pAAD, p->ulAADLen}) + ",tagbits=" + number(p->ulTagBits);
    }
    // What is left is printed as plain bytes. A structure that holds pointers should therefore get
    // a case in the switch, since its addresses would differ from run to run.
    return format(In{mechanism.pParameter, mechanism.ulParameterLen});
}

// The parameter stands in brackets after the number: CKM_SHA256 without a parameter prints as
// "0x250[null/0]".
std::string format(const Mechanism& in) {
    if (in.mechanism == nullptr) {
        return "null";
    }
    return hexNumber(in.mechanism->mechanism) + "[" + formatParameters(*in.mechanism) + "]";
}

std::string format(const Out& out, CK_RV rv) {
    if (out.length == nullptr) {
        return "len=null";
    }
    // A failed call and a size query both leave no output bytes to show, but the length still
    // matters: it is the size needed, such as "len=32" when the buffer for a SHA-256 digest is
    // null.
    if (rv != CKR_OK || out.data == nullptr) {
        return "len=" + number(*out.length);
    }
    return transcript::hex(out.data, *out.length);
}

// After a failure the buffer's contents mean nothing, so a dash stands for them. After success a
// null buffer still prints as null with its length, through the format for In.
std::string format(const Filled& out, CK_RV rv) {
    return rv == CKR_OK ? format(In{out.data, out.length}) : "-";
}

std::string format(const Handle& out, CK_RV rv) {
    if (out.handle == nullptr) {
        return "null";
    }
    // On failure the variable may still hold whatever the caller left in it, which would make two
    // runs differ, so a dash is printed.
    return rv == CKR_OK ? "h=" + number(*out.handle) : "-";
}

std::string format(const List& out, CK_RV rv) {
    if (out.size == nullptr) {
        return "n=null";
    }
    // The count is printed even after a failure, where it can tell the caller how much room to
    // bring.
    std::string text = "n=" + number(*out.size);
    // The items are read only after success and with an array given. Slots 1, 2 and 0 print as
    // "n=3:0x1,0x2,0x0", and a size query for them as "n=3".
    if (rv == CKR_OK && out.items != nullptr) {
        for (CK_ULONG i = 0; i < *out.size; ++i) {
            text += (i == 0 ? ":" : ",") + hexNumber(out.items[i]);
        }
    }
    return text;
}

// Each attribute's length after the call, and its value when there is one.
std::string format(const TemplateOut& out, CK_RV) {
    // The answer code is left unnamed and unused. C_GetAttributeValue can fail over one attribute
    // and still fill in the others, so each entry is judged by its own length.
    if (out.attributes == nullptr) {
        return "null";
    }
    std::string text = "{";
    for (CK_ULONG i = 0; i < out.size; ++i) {
        const CK_ATTRIBUTE& attribute = out.attributes[i];
        text += (i == 0 ? "" : " ") + hexNumber(attribute.type) + ":";
        // This value is the largest CK_ULONG and marks an attribute that was not returned. It has
        // to be tested before the last branch, which would otherwise read that many bytes.
        if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            text += "unavailable";
        } else if (attribute.pValue == nullptr) {
            // Without a buffer the call was a query, and the length it reported is the whole
            // result.
            text += "len=" + number(attribute.ulValueLen);
        } else {
            text += transcript::hex(attribute.pValue, attribute.ulValueLen);
        }
    }
    return text + "}";
}

// The quotes make the padding blanks at the end of a fixed-width field visible, so a change in
// padding shows up in a comparison.
std::string text(const void* data, size_t length) {
    return "'" + std::string(static_cast<const char*>(data), length) + "'";
}

// The parts are bytes, turned into numbers by to_string: 2 and 3 give "2.3".
std::string version(const CK_VERSION& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// The describe overloads print the whole structure in one piece. The widths given to text are
// those of the fields in the PKCS#11 structures.
std::string describe(const CK_INFO& info) {
    return version(info.cryptokiVersion) + " " + text(info.manufacturerID, 32) +
           " flags=" + hexNumber(info.flags) + " " + text(info.libraryDescription, 32) + " " +
           version(info.libraryVersion);
}

// Two versions close the line, hardware before firmware, with no label to tell them apart.
std::string describe(const CK_SLOT_INFO& info) {
    return text(info.slotDescription, 64) + " " + text(info.manufacturerID, 32) +
           " flags=" + hexNumber(info.flags) + " " + version(info.hardwareVersion) + " " +
           version(info.firmwareVersion);
}

std::string describe(const CK_TOKEN_INFO& info) {
    std::string counts;
    // The figures are listed in the order of the structure and joined by commas.
    // CK_UNAVAILABLE_INFORMATION gets no special form and appears as the largest CK_ULONG in
    // decimal.
    for (const CK_ULONG figure :
         {info.ulMaxSessionCount, info.ulSessionCount, info.ulMaxRwSessionCount,
          info.ulRwSessionCount, info.ulMaxPinLen, info.ulMinPinLen, info.ulTotalPublicMemory,
          info.ulFreePublicMemory, info.ulTotalPrivateMemory, info.ulFreePrivateMemory}) {
        counts += (counts.empty() ? "" : ",") + number(figure);
    }
    // The text fields differ in width: 32 for label and manufacturer, 16 for model, serial number
    // and time.
    return text(info.label, 32) + " " + text(info.manufacturerID, 32) + " " + text(info.model, 16) +
           " " + text(info.serialNumber, 16) + " flags=" + hexNumber(info.flags) + " " + counts +
           " " + version(info.hardwareVersion) + " " + version(info.firmwareVersion) + " " +
           text(info.utcTime, 16);
}

// The state is a bare PKCS#11 number: a read-only session without login, CKS_RO_PUBLIC_SESSION,
// prints as "state=0".
std::string describe(const CK_SESSION_INFO& info) {
    return "slot=" + number(info.slotID) + " state=" + number(info.state) +
           " flags=" + hexNumber(info.flags) + " error=" + number(info.ulDeviceError);
}

// The key sizes form a range such as "256..512". Their unit depends on the mechanism, so none is
// printed.
std::string describe(const CK_MECHANISM_INFO& info) {
    return number(info.ulMinKeySize) + ".." + number(info.ulMaxKeySize) +
           " flags=" + hexNumber(info.flags);
}

// Calls describe by the type of the structure. A new information structure needs its own overload
// above this template. After a failure the structure is not read, because its contents are not
// defined then.
template <typename Info>
std::string format(const InfoOut<Info>& out, CK_RV rv) {
    if (out.info == nullptr) {
        return "null";
    }
    return rv == CKR_OK ? describe(*out.info) : "-";
}

// One line per call: the inputs when it begins, the answer and the outputs
// when it ends.
class Call {
public:
    // Whether the transcript is on is asked once, here, and holds for the whole call, so a line is
    // never begun and then dropped or written without its beginning. With the transcript off, no
    // argument is formatted and no pointer followed.
    template <typename... Inputs>
    explicit Call(const char* name, const Inputs&... inputs) : on_(transcript::on()) {
        if (on_) {
            line_ = name;
            line_ += "(";
            // Starts empty and becomes a comma after the first input, so one session prints as
            // "C_CloseSession(5)". For a call without inputs the expansion below is empty and
            // would leave the variable unused.
            [[maybe_unused]] const char* separator = "";
            ((line_ += separator, line_ += format(inputs), separator = ", "), ...);
            line_ += ")";
        }
    }
    // A copy would carry the same begun line and could write it a second time.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Returns the given value unchanged, so a wrapper can end with it and its caller gets the
    // module's own result. The outputs follow in the order given, each with rv so that its format
    // can tell whether there is anything to read.
    template <typename... Outputs>
    CK_RV answer(CK_RV rv, const Outputs&... outputs) {
        if (on_) {
            line_ += " -> " + hexNumber(rv);
            ((line_ += " ", line_ += format(outputs, rv)), ...);
            // The line is handed over complete, when the call is over. Calls from several threads
            // thus appear in the order they end, and one that never returns leaves no line.
            transcript::write(line_);
        }
        return rv;
    }

private:
    bool on_;
    // Stays empty while the transcript is off.
    std::string line_;
};

}  // namespace

extern "C" {

// What the linker gives for the module's own entry points.
CK_RV __real_C_Initialize(CK_VOID_PTR);
// With C linkage the linker matches names alone, so a parameter list that differs from the
// module's definition would go unnoticed. An entry point takes a declaration here, a wrapper below
// and its own --wrap option: without the option the name with __real_ stays unresolved. The option
// redirects undefined references, so a call resolved inside one object file does not pass through
// the wrapper.
CK_RV __real_C_Finalize(CK_VOID_PTR);
CK_RV __real_C_GetInfo(CK_INFO_PTR);
CK_RV __real_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);
CK_RV __real_C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR);
CK_RV __real_C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR);
CK_RV __real_C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR);
CK_RV __real_C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR);
CK_RV __real_C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR);
CK_RV __real_C_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR);
CK_RV __real_C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR);
CK_RV __real_C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV __real_C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV __real_C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR);
CK_RV __real_C_CloseSession(CK_SESSION_HANDLE);
CK_RV __real_C_CloseAllSessions(CK_SLOT_ID);
CK_RV __real_C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR);
CK_RV __real_C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                 CK_OBJECT_HANDLE);
CK_RV __real_C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV __real_C_Logout(CK_SESSION_HANDLE);
CK_RV __real_C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
CK_RV __real_C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                          CK_OBJECT_HANDLE_PTR);
CK_RV __real_C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
CK_RV __real_C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR);
CK_RV __real_C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV __real_C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV __real_C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV __real_C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR);
CK_RV __real_C_FindObjectsFinal(CK_SESSION_HANDLE);
CK_RV __real_C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV __real_C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV __real_C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR);
CK_RV __real_C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV __real_C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
CK_RV __real_C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV __real_C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV __real_C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV __real_C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV __real_C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG);
CK_RV __real_C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV __real_C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV __real_C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV __real_C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                   CK_ULONG_PTR);
CK_RV __real_C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                   CK_ULONG_PTR);
CK_RV __real_C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                 CK_ULONG_PTR);
CK_RV __real_C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                   CK_ULONG_PTR);
CK_RV __real_C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                           CK_OBJECT_HANDLE_PTR);
CK_RV __real_C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                               CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR,
                               CK_OBJECT_HANDLE_PTR);
CK_RV __real_C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                       CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV __real_C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                         CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
CK_RV __real_C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                         CK_ULONG, CK_OBJECT_HANDLE_PTR);
CK_RV __real_C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV __real_C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV __real_C_GetFunctionStatus(CK_SESSION_HANDLE);
CK_RV __real_C_CancelFunction(CK_SESSION_HANDLE);

}  // extern "C"

namespace {

// The shapes most entry points share.
using DataInOut = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
using DataIn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
using DataOut = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
using MechanismInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
using SessionOnly = CK_RV (*)(CK_SESSION_HANDLE);

// Serves the calls that turn one input buffer into one output buffer. name and real are passed
// separately and nothing checks that they belong together, so a slip would file a call under
// another's name.
CK_RV dataInOut(const char* name, DataInOut real, CK_SESSION_HANDLE session, CK_BYTE_PTR data,
                CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    // Building the Call first matters: it reads the capacity from outLength, which the real call
    // then overwrites with the length of the result.
    Call call(name, session, In{data, length}, Capacity{outLength});
    // The real call is an argument of answer, so it has returned before answer starts to format
    // the output, whatever the order in which the arguments are evaluated.
    return call.answer(real(session, data, length, out, outLength), Out{out, outLength});
}

// For calls that only feed data in. There is no output to format, so the line ends with the CKR
// value.
CK_RV dataIn(const char* name, DataIn real, CK_SESSION_HANDLE session, CK_BYTE_PTR data,
             CK_ULONG length) {
    Call call(name, session, In{data, length});
    return call.answer(real(session, data, length));
}

// For calls that finish an operation. A null output buffer is not noted among the inputs; it shows
// in the answer, which then has a length instead of bytes.
CK_RV dataOut(const char* name, DataOut real, CK_SESSION_HANDLE session, CK_BYTE_PTR out,
              CK_ULONG_PTR outLength) {
    Call call(name, session, Capacity{outLength});
    return call.answer(real(session, out, outLength), Out{out, outLength});
}

// The mechanism is formatted with its parameter before the call. The key is a bare handle in
// decimal, so it can be matched with the "h=" of the call that made it.
CK_RV mechanismInit(const char* name, MechanismInit real, CK_SESSION_HANDLE session,
                    CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    Call call(name, session, Mechanism{mechanism}, key);
    return call.answer(real(session, mechanism, key));
}

// The shortest form: one handle in, one CKR value out.
CK_RV sessionOnly(const char* name, SessionOnly real, CK_SESSION_HANDLE session) {
    Call call(name, session);
    return call.answer(real(session));
}

}  // namespace

extern "C" {

// General purpose.

CK_RV __wrap_C_Initialize(CK_VOID_PTR args) {
    // The transcript is consulted before the module is initialised, and C_Finalize writes its line
    // after the module has shut down, so it must not rely on the module's state.
    Call call("C_Initialize", InitArguments{args});
    return call.answer(__real_C_Initialize(args));
}

CK_RV __wrap_C_Finalize(CK_VOID_PTR reserved) {
    // PKCS#11 reserves this argument and wants it null, so it is enough to note whether it was.
    Call call("C_Finalize", Pointer{reserved});
    return call.answer(__real_C_Finalize(reserved));
}

CK_RV __wrap_C_GetInfo(CK_INFO_PTR info) {
    // Without inputs the line begins with "C_GetInfo()", and the structure follows after the
    // answer.
    Call call("C_GetInfo");
    return call.answer(__real_C_GetInfo(info), InfoOut<CK_INFO>{info});
}

CK_RV __wrap_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    // The result is the address of a table, which can change from run to run, so neither it nor
    // the table is written.
    Call call("C_GetFunctionList", Pointer{list});
    return call.answer(__real_C_GetFunctionList(list));
}

// Slots and tokens.

CK_RV __wrap_C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR ids, CK_ULONG_PTR size) {
    // The flag is a single byte, widened here to be printed as a number. Whether ids is null
    // separates a size query from a listing and is therefore among the inputs.
    Call call("C_GetSlotList", CK_ULONG{present}, Pointer{ids}, Capacity{size});
    return call.answer(__real_C_GetSlotList(present, ids, size), List{ids, size});
}

CK_RV __wrap_C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    Call call("C_GetSlotInfo", slot);
    return call.answer(__real_C_GetSlotInfo(slot, info), InfoOut<CK_SLOT_INFO>{info});
}

CK_RV __wrap_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    Call call("C_GetTokenInfo", slot);
    return call.answer(__real_C_GetTokenInfo(slot, info), InfoOut<CK_TOKEN_INFO>{info});
}

CK_RV __wrap_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    // The flags go through the plain number format and print in decimal, so CKF_DONT_BLOCK appears
    // as 1. A blocking wait gets its line when the event comes, after the calls that ended
    // meanwhile.
    Call call("C_WaitForSlotEvent", flags, Pointer{slot}, Pointer{reserved});
    // An event in slot 2 prints as "h=2". When there was no event the call does not return CKR_OK,
    // and a dash takes its place.
    return call.answer(__real_C_WaitForSlotEvent(flags, slot, reserved), Handle{slot});
}

CK_RV __wrap_C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR size) {
    // Same shape as the slot list, with the types in hexadecimal.
    Call call("C_GetMechanismList", slot, Pointer{types}, Capacity{size});
    return call.answer(__real_C_GetMechanismList(slot, types, size), List{types, size});
}

CK_RV __wrap_C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO_PTR info) {
    // Here the type is a bare number and prints in decimal: CKM_SHA256 is 592 on this line but
    // 0x250 in the list of mechanisms.
    Call call("C_GetMechanismInfo", slot, type);
    return call.answer(__real_C_GetMechanismInfo(slot, type, info),
                       InfoOut<CK_MECHANISM_INFO>{info});
}

CK_RV __wrap_C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength,
                         CK_UTF8CHAR_PTR label) {
    // The PIN is written with its length taken from the caller, while the label is read at its
    // fixed width.
    Call call("C_InitToken", slot, In{pin, pinLength}, Label{label});
    return call.answer(__real_C_InitToken(slot, pin, pinLength, label));
}

CK_RV __wrap_C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    Call call("C_InitPIN", session, In{pin, pinLength});
    return call.answer(__real_C_InitPIN(session, pin, pinLength));
}

CK_RV __wrap_C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                      CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    // Old PIN first, then new, both as bytes, since either can decide the answer.
    Call call("C_SetPIN", session, In{oldPin, oldLength}, In{newPin, newLength});
    return call.answer(__real_C_SetPIN(session, oldPin, oldLength, newPin, newLength));
}

// Sessions.

CK_RV __wrap_C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                           CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    // The flags are formatted here so that they come out in hexadecimal: CKF_SERIAL_SESSION alone
    // gives 0x4. The notify callback is a function pointer, which does not convert to a data
    // pointer by itself. The cast is harmless to the line, as just null or set is printed.
    Call call("C_OpenSession", slot, hexNumber(flags), Pointer{application},
              Pointer{reinterpret_cast<const void*>(notify)});
    return call.answer(__real_C_OpenSession(slot, flags, application, notify, session),
                       Handle{session});
}

CK_RV __wrap_C_CloseSession(CK_SESSION_HANDLE session) {
    return sessionOnly("C_CloseSession", __real_C_CloseSession, session);
}

CK_RV __wrap_C_CloseAllSessions(CK_SLOT_ID slot) {
    // The number is a slot id, although it looks just like a session handle on the line. The name
    // of the call tells which it is.
    Call call("C_CloseAllSessions", slot);
    return call.answer(__real_C_CloseAllSessions(slot));
}

CK_RV __wrap_C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    Call call("C_GetSessionInfo", session);
    return call.answer(__real_C_GetSessionInfo(session, info), InfoOut<CK_SESSION_INFO>{info});
}

CK_RV __wrap_C_GetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state,
                                 CK_ULONG_PTR length) {
    // The saved state is an output here and an input in the next wrapper, so a pair of lines shows
    // whether the same bytes came back.
    Call call("C_GetOperationState", session, Capacity{length});
    return call.answer(__real_C_GetOperationState(session, state, length), Out{state, length});
}

CK_RV __wrap_C_SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state, CK_ULONG length,
                                 CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE signingKey) {
    // The two key handles stand in the order encryption, signing, and 0 means that no key is
    // given.
    Call call("C_SetOperationState", session, In{state, length}, encryptionKey, signingKey);
    return call.answer(
        __real_C_SetOperationState(session, state, length, encryptionKey, signingKey));
}

CK_RV __wrap_C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                     CK_ULONG pinLength) {
    // The user type is a bare number: 0 for the SO and 1 for the normal user.
    Call call("C_Login", session, user, In{pin, pinLength});
    return call.answer(__real_C_Login(session, user, pin, pinLength));
}

CK_RV __wrap_C_Logout(CK_SESSION_HANDLE session) {
    return sessionOnly("C_Logout", __real_C_Logout, session);
}

// Objects.

CK_RV __wrap_C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG size,
                            CK_OBJECT_HANDLE_PTR object) {
    // The template is an input, so its values are written in full, and the new object's handle
    // follows the answer.
    Call call("C_CreateObject", session, Template{attributes, size});
    return call.answer(__real_C_CreateObject(session, attributes, size, object), Handle{object});
}

CK_RV __wrap_C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG size,
                          CK_OBJECT_HANDLE_PTR newObject) {
    // The source object comes before the template and the copy's handle after the answer, so both
    // ends of the copy are on one line.
    Call call("C_CopyObject", session, object, Template{attributes, size});
    return call.answer(__real_C_CopyObject(session, object, attributes, size, newObject),
                       Handle{newObject});
}

CK_RV __wrap_C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    Call call("C_DestroyObject", session, object);
    return call.answer(__real_C_DestroyObject(session, object));
}

CK_RV __wrap_C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                             CK_ULONG_PTR size) {
    // size is written by the call and never read as a capacity, so it is not among the inputs. It
    // prints in the form of a handle, with "h=" before the number.
    Call call("C_GetObjectSize", session, object);
    return call.answer(__real_C_GetObjectSize(session, object, size), Handle{size});
}

CK_RV __wrap_C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE_PTR attributes, CK_ULONG size) {
    // The template is described by hand because its buffers are outputs. The format for Template
    // would print what the caller's memory happened to hold before the call.
    std::string capacities;
    // The null check is part of the loop condition, so a null template gives "{}" whatever its
    // size. A buffer of 64 bytes for type 0x3 is noted as "0x3:64", a length query as
    // "0x3:null/0".
    for (CK_ULONG i = 0; attributes != nullptr && i < size; ++i) {
        capacities += (i == 0 ? "" : ",") + hexNumber(attributes[i].type) + ":" +
                      (attributes[i].pValue == nullptr ? "null/" : "") +
                      number(attributes[i].ulValueLen);
    }
    // The lengths were taken before this point because the call replaces ulValueLen in place.
    // TemplateOut shows the new ones.
    Call call("C_GetAttributeValue", session, object, "{" + capacities + "}");
    return call.answer(__real_C_GetAttributeValue(session, object, attributes, size),
                       TemplateOut{attributes, size});
}

CK_RV __wrap_C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE_PTR attributes, CK_ULONG size) {
    // Unlike in the wrapper above, the values come from the caller, so the template is printed
    // with its bytes.
    Call call("C_SetAttributeValue", session, object, Template{attributes, size});
    return call.answer(__real_C_SetAttributeValue(session, object, attributes, size));
}

CK_RV __wrap_C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes,
                               CK_ULONG size) {
    // The template is the search filter. The handles it leads to appear on the lines of
    // C_FindObjects.
    Call call("C_FindObjectsInit", session, Template{attributes, size});
    return call.answer(__real_C_FindObjectsInit(session, attributes, size));
}

CK_RV __wrap_C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                           CK_ULONG_PTR found) {
    // most is the room in the array and is passed by value, so it stands as a plain number where
    // other lists have "cap=".
    Call call("C_FindObjects", session, Pointer{objects}, most);
    // A search that has run out succeeds with none found and prints as "n=0".
    return call.answer(__real_C_FindObjects(session, objects, most, found), List{objects, found});
}

CK_RV __wrap_C_FindObjectsFinal(CK_SESSION_HANDLE session) {
    return sessionOnly("C_FindObjectsFinal", __real_C_FindObjectsFinal, session);
}

// Encryption and decryption.

CK_RV __wrap_C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                           CK_OBJECT_HANDLE key) {
    // Only this line of an encryption names the mechanism and the key. The data calls that follow
    // carry the session, by which they are matched.
    return mechanismInit("C_EncryptInit", __real_C_EncryptInit, session, mechanism, key);
}

CK_RV __wrap_C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                       CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    // A caller that first asks for the size produces two lines with the same input, the first
    // ending in "len=" and the second in the bytes.
    return dataInOut("C_Encrypt", __real_C_Encrypt, session, data, length, out, outLength);
}

CK_RV __wrap_C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                             CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataInOut("C_EncryptUpdate", __real_C_EncryptUpdate, session, data, length, out,
                     outLength);
}

CK_RV __wrap_C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    // No input data is left at this point, so just the capacity stands beside the session.
    return dataOut("C_EncryptFinal", __real_C_EncryptFinal, session, out, outLength);
}

CK_RV __wrap_C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                           CK_OBJECT_HANDLE key) {
    return mechanismInit("C_DecryptInit", __real_C_DecryptInit, session, mechanism, key);
}

CK_RV __wrap_C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                       CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataInOut("C_Decrypt", __real_C_Decrypt, session, data, length, out, outLength);
}

CK_RV __wrap_C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                             CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataInOut("C_DecryptUpdate", __real_C_DecryptUpdate, session, data, length, out,
                     outLength);
}

CK_RV __wrap_C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataOut("C_DecryptFinal", __real_C_DecryptFinal, session, out, outLength);
}

// Digests.

CK_RV __wrap_C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    // A digest takes no key, so this does not fit mechanismInit and formats its own line.
    Call call("C_DigestInit", session, Mechanism{mechanism});
    return call.answer(__real_C_DigestInit(session, mechanism));
}

CK_RV __wrap_C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLength) {
    return dataInOut("C_Digest", __real_C_Digest, session, data, length, out, outLength);
}

CK_RV __wrap_C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    return dataIn("C_DigestUpdate", __real_C_DigestUpdate, session, data, length);
}

CK_RV __wrap_C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    // Just the handle of the key is known here, so the line does not show the key's value.
    Call call("C_DigestKey", session, key);
    return call.answer(__real_C_DigestKey(session, key));
}

CK_RV __wrap_C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataOut("C_DigestFinal", __real_C_DigestFinal, session, out, outLength);
}

// Signatures and MACs.

CK_RV __wrap_C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key) {
    return mechanismInit("C_SignInit", __real_C_SignInit, session, mechanism, key);
}

CK_RV __wrap_C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength) {
    return dataInOut("C_Sign", __real_C_Sign, session, data, length, out, outLength);
}

CK_RV __wrap_C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    return dataIn("C_SignUpdate", __real_C_SignUpdate, session, data, length);
}

CK_RV __wrap_C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataOut("C_SignFinal", __real_C_SignFinal, session, out, outLength);
}

CK_RV __wrap_C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                               CK_OBJECT_HANDLE key) {
    return mechanismInit("C_SignRecoverInit", __real_C_SignRecoverInit, session, mechanism, key);
}

CK_RV __wrap_C_SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                           CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataInOut("C_SignRecover", __real_C_SignRecover, session, data, length, out, outLength);
}

CK_RV __wrap_C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                          CK_OBJECT_HANDLE key) {
    return mechanismInit("C_VerifyInit", __real_C_VerifyInit, session, mechanism, key);
}

CK_RV __wrap_C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                      CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    // The signature is an input with a length of its own and is printed in full after the data.
    // The verdict is the CKR value, so nothing follows it.
    Call call("C_Verify", session, In{data, length}, In{signature, signatureLength});
    return call.answer(__real_C_Verify(session, data, length, signature, signatureLength));
}

CK_RV __wrap_C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    return dataIn("C_VerifyUpdate", __real_C_VerifyUpdate, session, data, length);
}

CK_RV __wrap_C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
                           CK_ULONG signatureLength) {
    // The data went in through the update calls, which leaves the signature as the one buffer of
    // this line.
    Call call("C_VerifyFinal", session, In{signature, signatureLength});
    return call.answer(__real_C_VerifyFinal(session, signature, signatureLength));
}

CK_RV __wrap_C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                 CK_OBJECT_HANDLE key) {
    return mechanismInit("C_VerifyRecoverInit", __real_C_VerifyRecoverInit, session, mechanism,
                         key);
}

CK_RV __wrap_C_VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
                             CK_ULONG signatureLength, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    // The roles are turned round against signing: the signature goes in and the recovered data
    // comes out. The line has the form that dataInOut gives.
    Call call("C_VerifyRecover", session, In{signature, signatureLength}, Capacity{outLength});
    return call.answer(__real_C_VerifyRecover(session, signature, signatureLength, out, outLength),
                       Out{out, outLength});
}

// Dual-function operations.

CK_RV __wrap_C_DigestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    // The combined calls have the shape of the single ones and are recorded as one step. The
    // digest that runs alongside shows up on the line that finishes it.
    return dataInOut("C_DigestEncryptUpdate", __real_C_DigestEncryptUpdate, session, data, length,
                     out, outLength);
}

CK_RV __wrap_C_DecryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataInOut("C_DecryptDigestUpdate", __real_C_DecryptDigestUpdate, session, data, length,
                     out, outLength);
}

CK_RV __wrap_C_SignEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                 CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataInOut("C_SignEncryptUpdate", __real_C_SignEncryptUpdate, session, data, length, out,
                     outLength);
}

CK_RV __wrap_C_DecryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return dataInOut("C_DecryptVerifyUpdate", __real_C_DecryptVerifyUpdate, session, data, length,
                     out, outLength);
}

// Keys.

CK_RV __wrap_C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                           CK_ATTRIBUTE_PTR attributes, CK_ULONG size, CK_OBJECT_HANDLE_PTR key) {
    // The template describes the key to be made, so its values are inputs. The key itself is shown
    // by its handle alone.
    Call call("C_GenerateKey", session, Mechanism{mechanism}, Template{attributes, size});
    return call.answer(__real_C_GenerateKey(session, mechanism, attributes, size, key),
                       Handle{key});
}

CK_RV __wrap_C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                               CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicSize,
                               CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateSize,
                               CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    // The templates keep their order, public before private, with no label on either.
    Call call("C_GenerateKeyPair", session, Mechanism{mechanism},
              Template{publicTemplate, publicSize}, Template{privateTemplate, privateSize});
    // The handles come in the same order, so success ends in two numbers such as "h=5 h=6" and
    // failure in two dashes.
    return call.answer(
        __real_C_GenerateKeyPair(session, mechanism, publicTemplate, publicSize, privateTemplate,
                                 privateSize, publicKey, privateKey),
        Handle{publicKey}, Handle{privateKey});
}

CK_RV __wrap_C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                       CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength) {
    // Two bare handles follow the mechanism: first the key that wraps, then the key being wrapped.
    // The latter's value appears in its wrapped form, after the answer.
    Call call("C_WrapKey", session, Mechanism{mechanism}, wrappingKey, key, Capacity{outLength});
    return call.answer(__real_C_WrapKey(session, mechanism, wrappingKey, key, out, outLength),
                       Out{out, outLength});
}

CK_RV __wrap_C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                         CK_OBJECT_HANDLE unwrappingKey, CK_BYTE_PTR wrapped,
                         CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR attributes, CK_ULONG size,
                         CK_OBJECT_HANDLE_PTR key) {
    // The wrapped bytes and the template both decide what key comes out, so both are printed
    // before the handle of the new key.
    Call call("C_UnwrapKey", session, Mechanism{mechanism}, unwrappingKey,
              In{wrapped, wrappedLength}, Template{attributes, size});
    return call.answer(__real_C_UnwrapKey(session, mechanism, unwrappingKey, wrapped, wrappedLength,
                                          attributes, size, key),
                       Handle{key});
}

CK_RV __wrap_C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                         CK_OBJECT_HANDLE baseKey, CK_ATTRIBUTE_PTR attributes, CK_ULONG size,
                         CK_OBJECT_HANDLE_PTR key) {
    // What the derivation depends on beyond the base key, such as the other party's public data,
    // is in the mechanism's parameter and is printed field by field for the structures known to
    // formatParameters.
    Call call("C_DeriveKey", session, Mechanism{mechanism}, baseKey, Template{attributes, size});
    return call.answer(__real_C_DeriveKey(session, mechanism, baseKey, attributes, size, key),
                       Handle{key});
}

// Random numbers and the legacy functions.

CK_RV __wrap_C_SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length) {
    // The seed is caller data and is written in full, unlike the buffer of the next call, which is
    // still to be filled.
    Call call("C_SeedRandom", session, In{seed, length});
    return call.answer(__real_C_SeedRandom(session, seed, length));
}

CK_RV __wrap_C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) {
    // The buffer holds nothing of interest before the call, so null or set is noted, and the
    // length is a plain number because it is passed by value.
    Call call("C_GenerateRandom", session, Pointer{out}, length);
    // The random bytes themselves are written, so two transcripts agree on this line when the
    // source of randomness repeats itself.
    return call.answer(__real_C_GenerateRandom(session, out, length), Filled{out, length});
}

CK_RV __wrap_C_GetFunctionStatus(CK_SESSION_HANDLE session) {
    return sessionOnly("C_GetFunctionStatus", __real_C_GetFunctionStatus, session);
}

CK_RV __wrap_C_CancelFunction(CK_SESSION_HANDLE session) {
    return sessionOnly("C_CancelFunction", __real_C_CancelFunction, session);
}

}  // extern "C"
