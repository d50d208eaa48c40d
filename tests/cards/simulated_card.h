#pragma once

// A scriptable virtual card for tests: an ATR, an ISO 7816-4 file system and
// a table of command handlers. It records every command APDU it receives, so
// tests can assert exact transcripts, and it can be told to answer chosen
// commands with a status word or to leave the reader when one arrives.
//
// Handlers run on the vpcd conversation thread; everything here is guarded by
// one lock, so tests may read the transcript while the card is inserted.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "tests/cards/card_file_system.h"
#include "tests/cards/command_apdu.h"
#include "tests/cards/virtual_card.h"

namespace cards {

// Decides whether a rule applies to a command APDU.
using CommandMatcher = std::function<bool(const Bytes& command)>;
// The response APDU (data and status word) to a command.
using CommandHandler = std::function<Bytes(const CommandApdu& command)>;

CommandMatcher anyCommand();
// Commands whose bytes begin with the given hexadecimal text ("00A4040C").
CommandMatcher startsWithHex(std::string_view hexPrefix);
CommandMatcher instruction(uint8_t cla, uint8_t ins);

// A T=0/T=1 ATR with the historical bytes "QUOLTSIM".
Bytes defaultAtr();

class SimulatedCard : public VirtualCard {
public:
    explicit SimulatedCard(Bytes atr = defaultAtr());

    Bytes atr() const override;
    void setAtr(Bytes atr);
    void powerOn() override;
    void powerOff() override;
    std::optional<Bytes> transmit(const Bytes& command) override;

    // Command table: the rule added last is asked first. Commands no rule
    // takes go to the file system; what that does not know is answered 6D00.
    void on(CommandMatcher matcher, CommandHandler handler);
    // Answers every command starting with hexPrefix with the hexadecimal
    // response (data and status word).
    void answer(std::string_view hexPrefix, std::string_view responseHex);

    // The next `times` commands that match are answered with sw alone, before
    // the table is asked.
    void injectStatusWord(uint16_t sw, CommandMatcher matcher = anyCommand(), int times = 1);
    // The card leaves the reader when a matching command arrives (the command
    // is recorded but not answered).
    void removeOn(CommandMatcher matcher);

    // Runs fn with the file system under the card's lock.
    void withFiles(const std::function<void(CardFileSystem&)>& fn);

    std::vector<Bytes> transcript() const;
    // The transcript as upper-case hexadecimal texts, one per command.
    std::vector<std::string> transcriptHex() const;
    void clearTranscript();

private:
    struct Rule {
        CommandMatcher matcher;
        CommandHandler handler;
    };
    struct Injection {
        CommandMatcher matcher;
        uint16_t sw;
        int remaining;
    };

    mutable std::recursive_mutex mutex_;
    Bytes atr_;
    std::vector<Rule> rules_;
    std::vector<Injection> injections_;
    std::vector<CommandMatcher> removals_;
    CardFileSystem files_;
    std::vector<Bytes> transcript_;
};

}  // namespace cards
