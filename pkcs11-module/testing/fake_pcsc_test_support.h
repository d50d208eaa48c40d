/*
 * Static functions with PC/SC signatures reach the one live object through a process-wide pointer
 * and act on its readers, open connections and recorded counts, all guarded by a single mutex. A
 * connection remembers its reader by name and looks it up again on later calls, so a card swapped
 * or pulled after the connect is noticed by the handle already open. Tests set flags, and the call
 * concerned consumes them: a reset at begin or end, a cancel in the status wait. A command may
 * sleep on a condition variable while held, and the card answers it with the mutex released.
 */
#pragma once

// A PC/SC stand-in for the module's unit tests: readers that hold virtual
// cards in this process, behind the module's PcscApi table. It can report a
// reset by "another client" at the next transaction begin or end, hold
// commands before the card sees them, and records the lengths of what was
// transmitted and how often the readers were listed. One instance at a
// time; installed for its lifetime. With KAMVO_TRANSCRIPT set, every
// command and answer goes into the test's transcript (transcript.h).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11-module/testing/pcsc_seam.h"
#include "pkcs11-module/testing/transcript.h"
#include "tests/cards/virtual_card.h"

namespace kamvo::testing {

class FakePcsc {
public:
    struct Reader {
        std::string name;
        // Not owned, so the card must outlive its stay here. Null means an empty reader.
        cards::VirtualCard* card = nullptr;
        DWORD protocol = SCARD_PROTOCOL_T0;
        // Goes into the upper bits of the reported state, so a card pulled and put back between
        // two waits still shows as a change.
        DWORD events = 0;  // counts insertions and removals
    };

    FakePcsc() {
        // The object is published before the table, because every table function that touches
        // state dereferences this pointer. The destructor undoes the two in the opposite order.
        instance() = this;
        setPcscApi(&api());
    }
    ~FakePcsc() {
        setPcscApi(nullptr);
        instance() = nullptr;
    }
    FakePcsc(const FakePcsc&) = delete;
    FakePcsc& operator=(const FakePcsc&) = delete;

    void addReader(const std::string& name, cards::VirtualCard* card,
                   DWORD protocol = SCARD_PROTOCOL_T0) {
        std::lock_guard lock(mutex_);
        readers_.push_back({name, card, protocol, 0});
    }
    // Connections to the reader stay open until they are disconnected: a transmit on one then
    // answers SCARD_W_REMOVED_CARD, and a status wait reports the name as unknown.
    void removeReader(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::erase_if(readers_, [&](const Reader& r) { return r.name == name; });
    }
    // A null card takes the present one out. Handles opened earlier talk to the new card from then
    // on, and a name that no reader has changes nothing.
    void insert(const std::string& name, cards::VirtualCard* card) {
        std::lock_guard lock(mutex_);
        for (Reader& r : readers_) {
            if (r.name == name) {
                r.card = card;
                ++r.events;
            }
        }
    }
    // The next transaction begin (between transactions) or end (during
    // one) of every open connection reports SCARD_W_RESET_CARD once.
    void resetBeforeNextBegin() {
        std::lock_guard lock(mutex_);
        for (auto& [handle, c] : connections_) {
            c.resetAtBegin = true;
        }
    }
    void resetBeforeNextEnd() {
        std::lock_guard lock(mutex_);
        for (auto& [handle, c] : connections_) {
            c.resetAtEnd = true;
        }
    }
    std::vector<DWORD> sentLengths() const {
        std::lock_guard lock(mutex_);
        return sentLengths_;
    }
    // The initialization argument of each reconnect on a known handle, in call order, including
    // those that then found no card.
    std::vector<DWORD> reconnects() const {
        std::lock_guard lock(mutex_);
        return reconnects_;
    }
    // Counts handles not yet disconnected, even when their card or reader is gone.
    size_t openConnections() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    void failEstablish(bool fail) {
        std::lock_guard lock(mutex_);
        failEstablish_ = fail;
    }
    // Each slot refresh lists the readers once.
    size_t readerListings() const {
        std::lock_guard lock(mutex_);
        return readerListings_;
    }
    // Commands sent from now on wait before the card until the release: a
    // call that sends one stays inside the module meanwhile.
    void holdCommands() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Returns at once if a command is already held. There is no time limit, so another thread has
    // to send one after holdCommands.
    void waitForHeldCommand() {
        std::unique_lock lock(mutex_);
        holdChanged_.wait(lock, [&] { return held_ != 0; });
    }
    void releaseCommands() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        // Held commands and waitForHeldCommand sleep on the same condition, so waking just one
        // thread could pick the wrong kind.
        holdChanged_.notify_all();
    }

private:
    // Holds no card pointer, only the reader's name; the protocol stays the one agreed at connect.
    struct Connection {
        std::string reader;
        DWORD protocol;
        bool resetAtBegin = false;
        bool resetAtEnd = false;
    };

    static FakePcsc*& instance() {
        static FakePcsc* current = nullptr;
        return current;
    }
    static FakePcsc& self() { return *instance(); }

    // The caller holds mutex_ and uses the pointer only under that lock, since adding or removing
    // a reader can move the vector's elements. Null if the name is unknown.
    Reader* reader(const std::string& name) {
        for (Reader& r : readers_) {
            if (r.name == name) {
                return &r;
            }
        }
        return nullptr;
    }

    static const PcscApi& api() {
        // The entries are positional and must follow the field order of PcscApi. The table is
        // static because the module is handed its address.
        static const PcscApi table = {
            establishContext, releaseContext,  cancel,     listReaders, freeMemory,
            connect,          reconnect,       disconnect, begin,       end,
            transmit,         getStatusChange, getAttrib,
        };
        return table;
    }

    static LONG establishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
        std::lock_guard lock(self().mutex_);
        if (self().failEstablish_) {
            return SCARD_E_NO_SERVICE;
        }
        *context = ++self().nextHandle_;
        return SCARD_S_SUCCESS;
    }
    // A cancel that no wait took ends with its context.
    static LONG releaseContext(SCARDCONTEXT) {
        std::lock_guard lock(self().mutex_);
        self().cancelled_ = false;
        return SCARD_S_SUCCESS;
    }
    // The context is ignored: one flag serves them all, and it stays set until a wait takes it or
    // a context is released. A cancel that comes just before the wait is therefore not lost.
    static LONG cancel(SCARDCONTEXT) {
        std::lock_guard lock(self().mutex_);
        self().cancelled_ = true;
        return SCARD_S_SUCCESS;
    }
    static LONG listReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
        std::lock_guard lock(self().mutex_);
        // Counted before the empty check, so a listing that finds no readers counts too.
        ++self().readerListings_;
        if (self().readers_.empty()) {
            return SCARD_E_NO_READERS_AVAILABLE;
        }
        // Names each end in a null and one more null closes the list: readers A and B give A, 0,
        // B, 0, 0, a length of 5.
        std::string multi;
        for (const Reader& r : self().readers_) {
            multi += r.name;
            multi.push_back('\0');
        }
        multi.push_back('\0');
        // The caller is taken to ask for automatic allocation, so readers is really the address of
        // a pointer. The block comes from malloc because freeMemory hands it to free.
        char* copy = static_cast<char*>(std::malloc(multi.size()));
        std::memcpy(copy, multi.data(), multi.size());
        *reinterpret_cast<char**>(readers) = copy;
        *length = static_cast<DWORD>(multi.size());
        return SCARD_S_SUCCESS;
    }
    static LONG freeMemory(SCARDCONTEXT, LPCVOID memory) {
        std::free(const_cast<void*>(memory));
        return SCARD_S_SUCCESS;
    }
    static LONG connect(SCARDCONTEXT, LPCSTR name, DWORD, DWORD protocols, LPSCARDHANDLE card,
                        LPDWORD active) {
        std::lock_guard lock(self().mutex_);
        Reader* r = self().reader(name);
        if (r == nullptr) {
            return SCARD_E_UNKNOWN_READER;
        }
        if (r->card == nullptr) {
            return SCARD_E_NO_SMARTCARD;
        }
        // The caller offers a mask of protocols and the reader has one. T0 or T1 offered (3)
        // against a T0 reader (1) leaves 1, and the connect succeeds.
        if ((protocols & r->protocol) == 0) {
            return SCARD_E_PROTO_MISMATCH;
        }
        *card = ++self().nextHandle_;
        *active = r->protocol;
        self().connections_[*card] = {name, r->protocol};
        return SCARD_S_SUCCESS;
    }
    static LONG reconnect(SCARDHANDLE card, DWORD, DWORD, DWORD initialization, LPDWORD active) {
        std::lock_guard lock(self().mutex_);
        auto it = self().connections_.find(card);
        if (it == self().connections_.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        self().reconnects_.push_back(initialization);
        Reader* r = self().reader(it->second.reader);
        if (r == nullptr || r->card == nullptr) {
            return SCARD_E_NO_SMARTCARD;
        }
        // Other initializations, such as leaving the card as it is, are recorded above but do not
        // reset it.
        if (initialization == SCARD_RESET_CARD) {
            r->card->reset();
        }
        *active = it->second.protocol;
        return SCARD_S_SUCCESS;
    }
    static LONG disconnect(SCARDHANDLE card, DWORD) {
        std::lock_guard lock(self().mutex_);
        return self().connections_.erase(card) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
    }
    static LONG begin(SCARDHANDLE card) {
        std::lock_guard lock(self().mutex_);
        auto it = self().connections_.find(card);
        if (it == self().connections_.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        // The flag is cleared first, so the caller's retry succeeds. The card is really reset, and
        // whatever state its reset drops is gone by that retry.
        if (it->second.resetAtBegin) {
            it->second.resetAtBegin = false;
            if (Reader* r = self().reader(it->second.reader); r != nullptr && r->card != nullptr) {
                r->card->reset();
            }
            return SCARD_W_RESET_CARD;
        }
        return SCARD_S_SUCCESS;
    }
    static LONG end(SCARDHANDLE card, DWORD) {
        std::lock_guard lock(self().mutex_);
        auto it = self().connections_.find(card);
        if (it == self().connections_.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        // Unlike begin, this only reports the reset and does not call the card's own.
        if (it->second.resetAtEnd) {
            it->second.resetAtEnd = false;
            return SCARD_W_RESET_CARD;
        }
        return SCARD_S_SUCCESS;
    }
    static LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD length,
                         SCARD_IO_REQUEST*, LPBYTE receive, LPDWORD receiveLength) {
        cards::VirtualCard* target = nullptr;
        {
            std::unique_lock lock(self().mutex_);
            if (self().holding_) {
                ++self().held_;
                // held_ is raised before the notification, so waitForHeldCommand finds its
                // condition true. The wait gives up the mutex, which lets the test change readers
                // or release the command meanwhile.
                self().holdChanged_.notify_all();
                self().holdChanged_.wait(lock, [] { return !self().holding_; });
                --self().held_;
            }
            // Looked up after the hold, so a disconnect or a removed card during it decides the
            // answer. Only lengths of commands that go on to a card are recorded.
            auto it = self().connections_.find(card);
            if (it == self().connections_.end()) {
                return SCARD_E_INVALID_HANDLE;
            }
            Reader* r = self().reader(it->second.reader);
            if (r == nullptr || r->card == nullptr) {
                return SCARD_W_REMOVED_CARD;
            }
            target = r->card;
            self().sentLengths_.push_back(length);
        }
        // Runs without the mutex, so other PC/SC calls and the test's own queries go on while the
        // card works.
        const auto answer = target->transmit(Bytes(send, send + length));
        if (transcript::on()) {
            transcript::write("APDU " + transcript::hex(send, length) + " -> " +
                              (answer ? transcript::hex(answer->data(), answer->size())
                                      : std::string("removed")));
        }
        if (!answer) {
            return SCARD_W_REMOVED_CARD;
        }
        // The card has already carried out the command and the transcript has it; only the answer
        // is withheld, and the caller's length stays unchanged.
        if (answer->size() > *receiveLength) {
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        if (!answer->empty()) {
            std::memcpy(receive, answer->data(), answer->size());
        }
        *receiveLength = static_cast<DWORD>(answer->size());
        return SCARD_S_SUCCESS;
    }
    // The caller holds mutex_. Sets the state without SCARD_STATE_CHANGED, which getStatusChange
    // adds after comparing.
    static void fillState(Reader* r, SCARD_READERSTATE* state) {
        state->dwEventState = r == nullptr         ? SCARD_STATE_UNKNOWN
                              : r->card != nullptr ? SCARD_STATE_PRESENT
                                                   : SCARD_STATE_EMPTY;
        state->dwEventState |= r != nullptr ? (r->events << 16) : 0;
        state->cbAtr = 0;
        if (r != nullptr && r->card != nullptr) {
            const Bytes atr = r->card->atr();
            std::memcpy(state->rgbAtr, atr.data(), std::min(atr.size(), sizeof state->rgbAtr));
            state->cbAtr = static_cast<DWORD>(atr.size());
        }
    }
    static LONG getStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states,
                                DWORD count) {
        // An infinite wait ends after 60 seconds with SCARD_E_TIMEOUT, so a stuck test does not
        // hang for good. A timeout of 0 still makes one full pass.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(timeout == INFINITE ? 60000 : timeout);
        for (;;) {
            bool changed = false;
            {
                // The lock covers one pass and is dropped before the sleep; otherwise no other
                // thread could insert a card or cancel the wait.
                std::lock_guard lock(self().mutex_);
                if (self().cancelled_) {
                    self().cancelled_ = false;
                    return SCARD_E_CANCELLED;
                }
                for (DWORD i = 0; i < count; ++i) {
                    // This pseudo reader is passed over and never reports a change, so a new
                    // reader is found by listing, not by this wait.
                    if (std::strcmp(states[i].szReader, "\\\\?PnP?\\Notification") == 0) {
                        continue;
                    }
                    fillState(self().reader(states[i].szReader), &states[i]);
                    // Compares the caller's last known state with the present one, event count
                    // included. A card present after one event is 0x10020; pulled and put back it
                    // is 0x30020, a change although a card is there both times. An unaware caller
                    // is answered at once.
                    const DWORD current =
                        states[i].dwCurrentState & ~(SCARD_STATE_IGNORE | SCARD_STATE_CHANGED);
                    if (current != SCARD_STATE_UNAWARE &&
                        (states[i].dwEventState & ~SCARD_STATE_CHANGED) == current) {
                        continue;
                    }
                    states[i].dwEventState |= SCARD_STATE_CHANGED;
                    changed = true;
                }
            }
            if (changed) {
                return SCARD_S_SUCCESS;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return SCARD_E_TIMEOUT;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    static LONG getAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length) {
        std::lock_guard lock(self().mutex_);
        auto it = self().connections_.find(card);
        if (it == self().connections_.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        std::string text;
        if (attribute == 0x7FFF0003) {
            text = it->second.reader;
        } else if (attribute == 0x10100) {
            text = "Fake Readers";
        } else if (attribute == 0x10102) {
            text = "2.3";
        } else {
            return SCARD_E_UNSUPPORTED_FEATURE;
        }
        // The terminating null counts in the length: "2.3" needs 4 bytes.
        text.push_back('\0');
        if (text.size() > *length) {
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(value, text.data(), text.size());
        *length = static_cast<DWORD>(text.size());
        return SCARD_S_SUCCESS;
    }

    mutable std::mutex mutex_;
    std::vector<Reader> readers_;
    std::map<SCARDHANDLE, Connection> connections_;
    std::vector<DWORD> sentLengths_;
    std::vector<DWORD> reconnects_;
    // Contexts and card handles draw on the same counter, so the first one given out is 101 and
    // none repeats within an instance.
    SCARDHANDLE nextHandle_ = 100;
    bool cancelled_ = false;
    bool failEstablish_ = false;
    size_t readerListings_ = 0;
    bool holding_ = false;
    size_t held_ = 0;
    std::condition_variable holdChanged_;
};

}  // namespace kamvo::testing
