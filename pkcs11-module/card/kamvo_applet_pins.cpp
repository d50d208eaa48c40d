/*
 * Turns PINs into the reference data the card compares and runs the command sequences that verify,
 * change and reset them. The public calls validate and transform their input first, then do the
 * card work in one transaction, where each step depends on the success of the one before. PINs are
 * verified and changed with the key DF selected, while the PIN-changed flag is reached through the
 * object DF, so the sequences select again when they cross over. Setting the user PIN as security
 * officer also deactivates the keys and deletes the objects. Logging out resets the card cache
 * along with the card's security state.
 */
#include <cstdint>
#include <span>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_cache.h"
#include "pkcs11-module/card/kamvo_applet.h"

// The applet's PINs: login and logout, PIN changes and the PIN-changed flag
// they keep, the retry counters, and what wiping the token clears.
namespace kamvo {
namespace {

// A card that keeps saying "deleted" without deleting must not hold the
// module forever.
constexpr uint32_t kMaxDeleteSteps = 1024;

// The reference data of a PIN change: the old PIN's only when it is given
// and not empty.
struct PinReferences {
    uint8_t oldReference[kReferenceDataLength];
    uint8_t newReference[kReferenceDataLength];
    bool withOld = false;

    // Must succeed before the references are used, since they are not initialised. The selection
    // is checked first because its mode does the transformation. An empty old PIN is not an error:
    // withOld stays false and oldOrNull then returns null, which tells the writers to skip
    // verifying it.
    Status transform(const KamvoApplet::Selection& selection, const PinChange& change) {
        if (!selection.selected() || change.newPin.data() == nullptr) {
            return kAppletBadArgument;
        }
        withOld = !change.oldPin.empty();
        if (withOld) {
            const Status status = selection.mode()->referenceData(change.oldPin, oldReference);
            if (status != kStatusOk) {
                return status;
            }
        }
        return selection.mode()->referenceData(change.newPin, newReference);
    }
    const uint8_t* oldOrNull() const { return withOld ? oldReference : nullptr; }
};

}  // namespace

// The PIN itself is not sent: the selected mode turns it into reference data, and that is
// verified. It therefore needs a selected applet, and a null PIN is refused with the PKCS#11
// argument error.
Status KamvoApplet::login(bool asSecurityOfficer, std::span<const uint8_t> pin) {
    if (!selection_.selected()) {
        return kAppletBadArgument;
    }
    if (pin.data() == nullptr) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    uint8_t reference[kReferenceDataLength];
    const Status status = selection_.mode()->referenceData(pin, reference);
    if (status != kStatusOk) {
        return status;
    }
    return verifyInKeyDf(asSecurityOfficer ? kSoPinReference : kUserPinReference, reference);
}

// Selecting and verifying share a transaction so that the PIN reference is looked up in the key
// DF.
Status KamvoApplet::verifyInKeyDf(uint8_t reference, std::span<const uint8_t> data) {
    return inTransaction(&channel_, [&] {
        Status status = selectKeyDf();
        if (status == kStatusOk) {
            status = apduVerifyPin(&channel_, reference, data);
        }
        return status;
    });
}

Status KamvoApplet::logout() {
    return inTransaction(&channel_, [&] {
        Status status = apduResetSecurityState(&channel_);
        if (status == kStatusOk) {
            // Cached copies of private objects would otherwise still be returned after the logout.
            // The cache is reset once the card has dropped its security state.
            status = resetCardCache(&channel_);
        }
        return status;
    });
}

// With asSecurityOfficer set, the old PIN in change is the security officer's, while the new PIN
// is the user's in both cases.
Status KamvoApplet::setUserPin(bool asSecurityOfficer, const PinChange& change) {
    PinReferences references;
    const Status status = references.transform(selection_, change);
    if (status != kStatusOk) {
        return status;
    }
    return writeUserPin(asSecurityOfficer, references.oldOrNull(), references.newReference);
}

Status KamvoApplet::setSoPin(const PinChange& change) {
    PinReferences references;
    const Status status = references.transform(selection_, change);
    if (status != kStatusOk) {
        return status;
    }
    return writeSoPin(references.oldOrNull(), references.newReference);
}

// Both ways of setting the user PIN share this sequence. A user change verifies the old PIN,
// writes the new one and sets the flag to 1 if it was clear. In soMode the keys are deactivated
// and the retry counter reset before the change, and afterwards the objects are deleted and the
// flag is set to 0. A null oldRef skips the verification, the setting of the flag to 1 and the
// final state reset.
Status KamvoApplet::writeUserPin(bool soMode, const uint8_t* oldRef, const uint8_t* newRef) {
    return inTransaction(&channel_, [&] {
        Status status = selectKeyDf();
        if (status == kStatusOk && oldRef != nullptr) {
            status = apduVerifyPin(&channel_, soMode ? kSoPinReference : kUserPinReference,
                                   std::span(oldRef, kReferenceDataLength));
        }
        if (status == kStatusOk && soMode) {
            // The keys are deactivated before the counter is reset, so if walking them fails the
            // new PIN is not set.
            status = deactivateKeyFiles();
            if (status == kStatusOk) {
                status = apduResetRetryCounter(&channel_, kUserPinReference);
            }
        }
        if (status == kStatusOk) {
            status = apduChangeReferenceData(&channel_, kUserPinReference,
                                             std::span(newRef, kReferenceDataLength));
        }
        bool flagSet = false;
        if (status == kStatusOk) {
            status = readPinChangedFlag(&flagSet);
        }
        if (status == kStatusOk && oldRef != nullptr && !flagSet) {
            status = writePinChangedFlag(1);
        }
        if (status == kStatusOk && soMode) {
            // Reading or writing the flag has selected the object DF. The new user PIN has to be
            // verified in the key DF, before the object files are deleted.
            status = selectKeyDf();
            if (status == kStatusOk) {
                status = apduVerifyPin(&channel_, kUserPinReference,
                                       std::span(newRef, kReferenceDataLength));
            }
            if (status == kStatusOk) {
                // Reports no status, so a file that the card refuses to delete does not fail the
                // PIN change.
                deleteObjectDfFiles();
                status = writePinChangedFlag(0);
            }
            if (status == kStatusOk) {
                status = apduResetPinState(&channel_, kUserPinReference);
            }
        }
        if (status == kStatusOk && oldRef != nullptr) {
            // Resets the state of the PIN that was verified at the start: the security officer's
            // in soMode, else the user's.
            status = apduResetPinState(&channel_, soMode ? kSoPinReference : kUserPinReference);
        }
        return status;
    });
}

// Compared with writeUserPin, this leaves keys, objects, the flag and the retry counter alone.
// Without an old reference nothing is verified here, so there is no PIN state to reset at the end.
Status KamvoApplet::writeSoPin(const uint8_t* oldRef, const uint8_t* newRef) {
    return inTransaction(&channel_, [&] {
        Status status = selectKeyDf();
        if (status == kStatusOk && oldRef != nullptr) {
            status =
                apduVerifyPin(&channel_, kSoPinReference, std::span(oldRef, kReferenceDataLength));
        }
        if (status == kStatusOk) {
            status = apduChangeReferenceData(&channel_, kSoPinReference,
                                             std::span(newRef, kReferenceDataLength));
        }
        if (status == kStatusOk && oldRef != nullptr) {
            status = apduResetPinState(&channel_, kSoPinReference);
        }
        return status;
    });
}

// Resets the user PIN's state alone, not the whole security state as logout does, but clears the
// cache in the same way.
Status KamvoApplet::resetUserPinState() {
    return inTransaction(&channel_, [&] {
        Status status = apduResetPinState(&channel_, kUserPinReference);
        if (status == kStatusOk) {
            status = resetCardCache(&channel_);
        }
        return status;
    });
}

Status KamvoApplet::readPinCounters(uint32_t* userTries, uint32_t* soTries) {
    if (userTries == nullptr || soTries == nullptr) {
        return kAppletBadArgument;
    }
    // VERIFY without data answers 90 00 for all ten tries left, else 63 Cx.
    const auto triesOf = [&](uint8_t reference, uint32_t* tries) {
        const Status status = apduVerifyStatus(&channel_, reference);
        if (status == kStatusOk) {
            *tries = 10;
            return kStatusOk;
        }
        // The high byte identifies the answer and the low four bits hold the count: 63 C3 means
        // three tries left, 63 C0 none. Other statuses are returned as errors.
        if ((statusCode(status) & 0xFF00) == 0x6300) {
            *tries = statusCode(status) & 0x0F;
            return kStatusOk;
        }
        return status;
    };
    return inTransaction(&channel_, [&] {
        Status status = selectKeyDf();
        if (status == kStatusOk) {
            status = triesOf(kUserPinReference, userTries);
        }
        if (status == kStatusOk) {
            status = triesOf(kSoPinReference, soTries);
        }
        return status;
    });
}

// Supplies the transaction that deactivateKeyFiles expects its caller to hold; writeUserPin calls
// that helper inside its own.
Status KamvoApplet::deactivateAllKeys() {
    return inTransaction(&channel_, [&] { return deactivateKeyFiles(); });
}

Status KamvoApplet::deleteAllObjects() {
    return inTransaction(&channel_, [&] {
        // Without a known object DF there is nothing to walk, and that is reported as an error.
        // After this check the result is kStatusOk even if some files could not be deleted.
        if (!objectDfKnown()) {
            return kAppletBadArgument;
        }
        deleteObjectDfFiles();
        return kStatusOk;
    });
}

Status KamvoApplet::deactivateKeyFiles() {
    const Status status = selectKeyDf();
    if (status != kStatusOk) {
        return status;
    }
    uint32_t deactivated = 0;
    return walkFiles([&] { return deactivated < kMaxKeyFiles; },
                     [&](uint16_t fid, const CardReply&) {
                         if (isKeyFile(fid)) {
                             // The status is ignored so that one refusing file does not keep the
                             // others active. It still counts towards kMaxKeyFiles, which bounds
                             // the walk.
                             apduDeactivateFile(&channel_);
                             ++deactivated;
                         }
                         return kStatusOk;
                     });
}

// Selecting the DF again restarts the enumeration at its first file.
Status KamvoApplet::selectFirstObjectDfFile() {
    const Status status = selectObjectDf();
    return status != kStatusOk ? status : apduSelectFirstFile(&channel_, nullptr);
}

// Deletes what it can and steps over files the card refuses to delete. Take A, which cannot be
// deleted, then B and C: A fails, B goes, the walk restarts at A, C goes, A fails once more, and
// the next select finds nothing. That is five steps, as A is tried again after each deletion.
void KamvoApplet::deleteObjectDfFiles() {
    Status selected = selectFirstObjectDfFile();
    for (uint32_t step = 0; selected == kStatusOk && step < kMaxDeleteSteps; ++step) {
        if (apduDeleteFile(&channel_) == kStatusOk) {
            // Deleting leaves the DF selected: its first file is the next.
            selected = selectFirstObjectDfFile();
        } else {
            selected = apduSelectNextFile(&channel_, nullptr);
        }
    }
}

// Leaves the object DF as the last DF it selected itself, so callers must select the key DF before
// using a PIN again.
Status KamvoApplet::readFlagContent(Bytes* content) {
    if (selection_.mode() == nullptr) {
        return kAppletBadArgument;
    }
    const Status status = selectObjectDf();
    return status != kStatusOk ? status : selection_.mode()->readFlag(&channel_, content);
}

// The low four bits of the first byte decide: 0x01 counts as set, 0x10 does not. Empty content
// means not set and is no error.
Status KamvoApplet::readPinChangedFlag(bool* set) {
    Bytes content;
    const Status status = readFlagContent(&content);
    if (status != kStatusOk) {
        return status;
    }
    *set = !content.empty() && (content[0] & 0x0F) != 0;
    return kStatusOk;
}

Status KamvoApplet::writePinChangedFlag(uint8_t value) {
    Bytes content;
    Status status = readFlagContent(&content);
    if (status != kStatusOk) {
        return status;
    }
    // With no content there is nothing to update, and an equal value needs no write; both count as
    // success.
    if (content.empty() || content[0] == value) {
        return kStatusOk;
    }
    // Changes the first byte alone and writes the rest back as it was read.
    content[0] = value;
    // Selected again so that writeFlag starts from the same DF as readFlag did.
    status = selectObjectDf();
    return status != kStatusOk ? status : selection_.mode()->writeFlag(&channel_, content);
}

}  // namespace kamvo
