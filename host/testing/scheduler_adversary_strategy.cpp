/*
 * Draws, varies, simplifies and describes the strategies that a search plays, and works out what
 * their sizes and times mean under given limits. randomStrategy supplies fresh ones, mutate and
 * cross make new ones from old, and plainer lists the simpler neighbours that complexity and
 * roundness help to rank. Sizes are held as megabytes relative to the limits and turned into bytes
 * by bytesOf, so a strategy roughly keeps its proportions when limitsAt halves them. Randomness
 * comes from the generator passed in, and the only state kept between calls is the constant list
 * of known strategies.
 */
#include "host/testing/scheduler_adversary_strategy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace adversary {

namespace {

// mutate and cross add no crowd beyond this; randomStrategy draws at most three, which leaves room
// for one more.
constexpr int kMostCrowds = 4;
// Servers drawn for a crowd, and at most: a crowd that pushes out 4,096 of
// its own names (to stand owed turns ahead of a bank) needs 4,096 beyond
// the places.
constexpr int kMostDrawnServers = 600;
// The ceiling for mutation lies above kPushingServers, 4096 + 512 = 4608, so a crowd of that size
// can still grow a little.
constexpr int kMostServers = 5000;
constexpr int kPushingServers = 4096 + 512;
// bytesOf counts in 512ths of the bytes in flight, so one request drawn for a crowd holds at most
// 448 / 512, seven eighths of them.
constexpr int kMostMegabytes = 448;

// Uniform over the orders of magnitude between least and most: as often a
// handful as hundreds.
int logUniform(Random& random, int least, int most) {
    // Needs least >= 1, as the logarithm of zero is not finite. The 1 added to most gives the top
    // value a share of its own, and the clamp catches a rounding past either end. From 1 to 600,
    // values below 10 come up ln 10 / ln 601, about 36 % of the time, against 1.5 % in a uniform
    // draw.
    std::uniform_real_distribution<double> exponent(std::log(least), std::log(most + 1.0));
    return std::clamp(static_cast<int>(std::exp(exponent(random))), least, most);
}

int uniform(Random& random, int least, int most) {
    return std::uniform_int_distribution<int>(least, most)(random);
}

bool chance(Random& random, double probability) {
    return std::bernoulli_distribution(probability)(random);
}

// A value listed twice is twice as likely: {-1, 0, 0, 100, 1000} gives 0 two times in five. The
// list must not be empty.
template <typename T>
T oneOf(Random& random, std::initializer_list<T> choices) {
    return *(choices.begin() + uniform(random, 0, static_cast<int>(choices.size()) - 1));
}

WorkKind randomKind(Random& random) {
    return oneOf(random,
                 {WorkKind::kCrypto, WorkKind::kWindows, WorkKind::kFiles, WorkKind::kGeneral});
}

// A neighbour of value: doubled, halved, one more or less, or drawn anew.
int tweak(Random& random, int value, int least, int most) {
    // The five moves are equally likely. Doubling and halving leave 0 as it is, so a value gets
    // away from 0 only by the increment or the fresh draw, whose lower end is raised to 1 for
    // logUniform.
    switch (uniform(random, 0, 4)) {
        case 0:
            value *= 2;
            break;
        case 1:
            value /= 2;
            break;
        case 2:
            ++value;
            break;
        case 3:
            --value;
            break;
        default:
            value = logUniform(random, std::max(least, 1), most);
            break;
    }
    return std::clamp(value, least, most);
}

int randomMegabytes(Random& random) {
    // Two in six draws give the smallest size, one in six a few megabytes around the border of
    // isLarge, and half spread over nearly the whole range.
    switch (uniform(random, 0, 5)) {
        case 0:
        case 1:
            return 0;
        case 2:
            return uniform(random, 1, 4);
        default:
            return logUniform(random, 2, kMostMegabytes);
    }
}

int randomUnitMs(Random& random, WorkKind kind) {
    // For a window the unit is how long it stands, up to two minutes here; the other kinds draw
    // from 5 to 2000 ms.
    return kind == WorkKind::kWindows ? logUniform(random, 100, 120000)
                                      : logUniform(random, 5, 2000);
}

Crowd randomCrowd(Random& random) {
    Crowd crowd;
    crowd.kind = randomKind(random);
    // One crowd in 25 gets the 4608 servers that the usual range, ending at 600, cannot reach.
    crowd.servers =
        chance(random, 0.04) ? kPushingServers : logUniform(random, 1, kMostDrawnServers);
    if (chance(random, 0.25)) {
        crowd.newNameEveryMs = logUniform(random, 20, 2000);
        crowd.rotating = chance(random, 0.4);
        // Having no standing servers is allowed only together with new names; otherwise the crowd
        // would have nobody in it.
        crowd.servers = chance(random, 0.3) ? 0 : crowd.servers;
    }
    crowd.megabytes = randomMegabytes(random);
    crowd.unitMs = randomUnitMs(random, crowd.kind);
    crowd.depth = chance(random, 0.6) ? 1 : logUniform(random, 2, 64);
    crowd.renew = chance(random, 0.7);
    crowd.retryMs = oneOf(random, {-1, 0, 0, 100, 1000});
    // Prompts go with crypto work only, a rule the mutations below keep as well.
    if (crowd.kind == WorkKind::kCrypto && chance(random, 0.3)) {
        crowd.prompts = true;
        crowd.promptMs = logUniform(random, 100, 60000);
    }
    crowd.startMs = chance(random, 0.5) ? 0 : uniform(random, 0, 10000);
    // The two are set together: awayAfterMs other than 0 switches the pause on, and awayForMs
    // gives its length.
    if (chance(random, 0.15)) {
        crowd.awayAfterMs = logUniform(random, 500, 20000);
        crowd.awayForMs = logUniform(random, 500, 60000);
    }
    if (chance(random, 0.1)) {
        crowd.leaveAfterMs = logUniform(random, 100, 30000);
    }
    if (crowd.kind == WorkKind::kWindows && chance(random, 0.2)) {
        crowd.lastingMs = logUniform(random, 1000, 120000);
    }
    return crowd;
}

Bank randomBank(Random& random) {
    Bank bank;
    bank.kind = randomKind(random);
    // Half of the banks send the smallest request, 0.5 * 0.6 = 30 % one of 2 to 8 megabytes, and
    // the remaining 20 % one of up to 300. A size of 1 is not drawn here; mutateBank can reach it.
    bank.megabytes = chance(random, 0.5)   ? 0
                     : chance(random, 0.6) ? uniform(random, 2, 8)
                                           : logUniform(random, 2, 300);
    bank.unitMs = logUniform(random, 5, 500);
    if (bank.kind == WorkKind::kCrypto && chance(random, 0.25)) {
        bank.prompts = true;
        bank.promptMs = logUniform(random, 100, 10000);
    }
    // Lies within the shortest horizon randomStrategy draws, 20000 ms, so in a fresh strategy the
    // bank comes by the end at the latest.
    bank.arriveMs = uniform(random, 0, 20000);
    bank.retryMs = oneOf(random, {1000, 1000, 0, -1, 100});
    bank.repeats = chance(random, 0.5) ? 0 : uniform(random, 1, 10);
    return bank;
}

void mutateCrowd(Crowd& crowd, Random& random) {
    // One field changes at a time, or two that belong together. Where 0 means off, as for new
    // names, pauses and leaving, an idle field gets a fresh draw, and one in use is tweaked or put
    // back to 0. Those tweaks have a lower bound above 0, so that only the explicit choice
    // switches the feature off.
    switch (uniform(random, 0, 15)) {
        case 0:
            crowd.servers = tweak(random, crowd.servers, 0, kMostServers);
            break;
        case 1:
            // The outer test also covers the off state, where the inner one draws an interval; an
            // interval in use is turned off three times in ten and tweaked otherwise.
            crowd.newNameEveryMs =
                crowd.newNameEveryMs == 0 || chance(random, 0.3)
                    ? (crowd.newNameEveryMs == 0 ? logUniform(random, 20, 2000) : 0)
                    : tweak(random, crowd.newNameEveryMs, 5, 5000);
            break;
        case 2:
            crowd.kind = randomKind(random);
            // A change away from crypto takes the prompts with it, while a change to crypto does
            // not bring any.
            crowd.prompts = crowd.prompts && crowd.kind == WorkKind::kCrypto;
            break;
        case 3:
            crowd.megabytes = chance(random, 0.3)
                                  ? randomMegabytes(random)
                                  : tweak(random, crowd.megabytes, 0, kMostMegabytes);
            break;
        case 4:
            crowd.rotating = !crowd.rotating;
            break;
        case 5:
            crowd.unitMs = tweak(random, crowd.unitMs, 1, 120000);
            break;
        case 6:
            crowd.depth = tweak(random, crowd.depth, 1, 64);
            break;
        case 7:
            crowd.renew = !crowd.renew;
            break;
        case 8:
            crowd.retryMs = oneOf(random, {-1, 0, 10, 100, 1000});
            break;
        case 9:
            crowd.prompts = crowd.kind == WorkKind::kCrypto && !crowd.prompts;
            break;
        case 10:
            crowd.promptMs = tweak(random, crowd.promptMs, 1, 60000);
            break;
        case 11:
            crowd.startMs = chance(random, 0.3) ? 0 : tweak(random, crowd.startMs, 0, 60000);
            break;
        case 12:
            if (crowd.awayAfterMs == 0) {
                crowd.awayAfterMs = logUniform(random, 500, 20000);
                crowd.awayForMs = logUniform(random, 500, 60000);
            } else if (chance(random, 0.3)) {
                crowd.awayAfterMs = crowd.awayForMs = 0;
            } else {
                crowd.awayAfterMs = tweak(random, crowd.awayAfterMs, 1, 60000);
                crowd.awayForMs = tweak(random, crowd.awayForMs, 1, 120000);
            }
            break;
        case 13:
            crowd.leaveAfterMs =
                crowd.leaveAfterMs == 0
                    ? logUniform(random, 100, 30000)
                    : (chance(random, 0.3) ? 0 : tweak(random, crowd.leaveAfterMs, 1, 60000));
            break;
        case 14:
            // For kinds other than windows this clears the field; for windows it toggles between
            // none and a fresh length.
            crowd.lastingMs = crowd.kind != WorkKind::kWindows ? 0
                              : crowd.lastingMs == 0           ? logUniform(random, 1000, 120000)
                                                               : 0;
            break;
        default:
            // Case 11 moves the start too, so 2 of 16 mutations do; this one has no direct jump to
            // 0.
            crowd.startMs = tweak(random, crowd.startMs, 0, 60000);
            break;
    }
}

void mutateBank(Bank& bank, Random& random) {
    switch (uniform(random, 0, 8)) {
        case 0:
            bank.kind = randomKind(random);
            bank.prompts = bank.prompts && bank.kind == WorkKind::kCrypto;
            break;
        case 1:
            bank.megabytes = chance(random, 0.3) ? 0 : tweak(random, bank.megabytes, 0, 300);
            break;
        case 2:
            bank.unitMs = tweak(random, bank.unitMs, 1, 2000);
            break;
        case 3:
            bank.prompts = bank.kind == WorkKind::kCrypto && !bank.prompts;
            break;
        case 4:
            bank.promptMs = tweak(random, bank.promptMs, 1, 60000);
            break;
        case 5:
            // Half the time a new moment anywhere in the first 30 s, otherwise one derived from
            // the old, since what the bank meets depends on when it comes.
            bank.arriveMs = chance(random, 0.5) ? uniform(random, 0, 30000)
                                                : tweak(random, bank.arriveMs, 0, 120000);
            break;
        case 6:
            bank.retryMs = oneOf(random, {-1, 0, 100, 1000});
            break;
        case 7:
            bank.repeats = tweak(random, bank.repeats, 0, 20);
            break;
        default:
            // Goes straight to one of the two sizes that isLarge counts as small: 0 for 1 KiB, or
            // 1 for a 512th of the bytes in flight.
            bank.megabytes = chance(random, 0.5) ? 0 : 1;
            break;
    }
}

// A time rounded to two figures: what a shrunk story reads best with.
int rounded(int ms) {
    // Cuts down, not to the nearest: for 2983 the unit grows to 100, because 298 is still 100 or
    // more and 29 is not, and the result is 29 * 100 = 2900. Values below 100 come back unchanged,
    // among them the -1 of a retry that gives up.
    int unit = 1;
    while (ms / unit >= 100) {
        unit *= 10;
    }
    return ms / unit * unit;
}

std::string sizeText(int megabytes, const SchedulerLimits& limits) {
    const size_t bytes = bytesOf(megabytes, limits);
    std::ostringstream text;
    // Only whole mebibytes are written as MiB, so 1.5 MiB appears exactly, as 1536 KiB. The mark
    // for large goes by the strategy's megabytes and not by the bytes, which shrink with the
    // limits.
    if (bytes >= size_t{1024} * 1024 && bytes % (size_t{1024} * 1024) == 0) {
        text << bytes / (size_t{1024} * 1024) << " MiB";
    } else {
        text << bytes / 1024 << " KiB";
    }
    text << (isLarge(megabytes) ? " (large)" : "");
    return text.str();
}

std::string millisecondsText(int64_t nanoseconds) {
    std::ostringstream text;
    text << static_cast<double>(nanoseconds) / static_cast<double>(WorkCosts::kMillisecond)
         << " ms";
    return text.str();
}

// What one unit of the kind costs, as the play has it.
std::string unitText(WorkKind kind, int megabytes, int unitMs, const SchedulerLimits& limits) {
    // A window's body is capped here; what the window goes on holding comes from the uncapped
    // megabytes, through atWindowOf below.
    const size_t bytes = bytesOf(megabytesOf(kind, megabytes), limits);
    switch (kind) {
        case WorkKind::kCrypto: {
            // laneSlicesOf returns at least one slice, so front() has something to read.
            const std::vector<int64_t> slices = laneSlicesOf(bytes, limits.costs);
            int64_t all = 0;
            for (const int64_t slice : slices) {
                all += slice;
            }
            return " on the lane in " + std::to_string(slices.size()) + " slice" +
                   (slices.size() == 1 ? "" : "s") + " of " + millisecondsText(slices.front()) +
                   " at most (" + millisecondsText(all) + " in all)";
        }
        case WorkKind::kWindows: {
            std::ostringstream kept;
            const size_t atWindow = atWindowOf(kind, megabytes, limits);
            kept << " keeping "
                 << (atWindow >= 1024 * 1024 ? atWindow / (1024 * 1024) : atWindow / 1024)
                 << (atWindow >= 1024 * 1024 ? " MiB" : " KiB") << " at its window, standing "
                 << unitMs << " ms";
            return kept.str();
        }
        case WorkKind::kGeneral:
        case WorkKind::kFiles:
            break;
    }
    // General and file work print the time after jobTimeOf has clamped it, which can be much
    // shorter than unitMs.
    return " for " + millisecondsText(jobTimeOf(bytes, unitMs, limits.costs));
}

}  // namespace

// A megabyte here is a 512th of the bytes in flight: with 512 MiB in flight it is 1 MiB, and with
// 64 MiB it is 128 KiB. Zero or less stands for a request of 1 KiB at any scale.
size_t bytesOf(int megabytes, const SchedulerLimits& limits) {
    return megabytes <= 0 ? 1024 : static_cast<size_t>(megabytes) * (limits.bytesInFlight / 512);
}

// A save of 320 thus has a body of 1 and counts as small; the 320 appear again in atWindowOf.
int megabytesOf(WorkKind kind, int megabytes) {
    // A window's route takes no body beyond 64 KiB: a window is small.
    return kind == WorkKind::kWindows ? std::min(megabytes, 1) : megabytes;
}

// Expects the megabytes as the strategy has them: passed through megabytesOf first, a save would
// keep no more than 1 at its window.
size_t atWindowOf(WorkKind kind, int megabytes, const SchedulerLimits& limits) {
    return kind == WorkKind::kWindows ? bytesOf(megabytes, limits) : 0;
}

// So 2 is the smallest large size; bankLabel and the mark in the printed sizes both rest on this
// border.
bool isLarge(int megabytes) {
    return megabytes > 1;
}

SchedulerLimits limitsAt(int scale) {
    // Each step of scale halves by a shift that rounds down. A limit of 5 becomes 1 at scale 2; at
    // scale 3 the shift gives 0, and a least of 1 brings it back to 1. Fields not set below, the
    // costs among them, keep their full values, so the lane is as fast at any scale.
    const auto cut = [scale](size_t value, size_t least) {
        return std::max(least, value >> scale);
    };
    const SchedulerLimits full;
    SchedulerLimits limits = full;
    limits.generalAtOnce = cut(full.generalAtOnce, 1);
    limits.filesAtOnce = cut(full.filesAtOnce, 1);
    limits.waitingPerServer = cut(full.waitingPerServer, 1);
    limits.waitingInAll = cut(full.waitingInAll, 2);
    // This floor leaves bytesOf a unit of 512 KiB / 512 = 1 KiB; a much lower one would bring
    // sizes down to 0 bytes.
    limits.bytesInFlight = cut(full.bytesInFlight, 512 * 1024);
    limits.onDesktop = cut(full.onDesktop, 2);
    limits.promptsAtOnce = cut(full.promptsAtOnce, 1);
    limits.promptsWaiting = cut(full.promptsWaiting, 1);
    limits.windowBytes = cut(full.windowBytes, 512 * 1024);
    return limits;
}

// Of what a request holds, about four sevenths are its body and three sevenths the decoded
// document, the four to three of base64. Dividing first rounds down: 1024 bytes give 146 * 3 = 438
// for the document and leave 586 for the body.
size_t documentBytesOf(size_t held) {
    return held / 7 * 3;
}

// Lists the turns one request takes on the lane, in order: whole slices of reading, a turn shared
// by the rest of the read and the first hashing, then the other hashing slices. The slice sizes
// from costs must be above zero, or the loops would not end.
std::vector<int64_t> laneSlicesOf(size_t held, const WorkCosts& costs) {
    std::vector<int64_t> slices;
    // The run reads its body on the lane first (the scan of its JSON, the
    // decode of its text), a slice's time of the loop's speed a turn; its
    // first slice of hashing is what the rest of the read left of its turn
    // (a turn of its own once that is too little).
    const size_t readSlice = costs.readSliceBytes();
    size_t body = held - documentBytesOf(held);
    // Takes off the whole read slices; what stays in body is shorter than one and is a candidate
    // for sharing its turn with hashing.
    for (; body >= readSlice; body -= readSlice) {
        slices.push_back(costs.loopTimeOf(readSlice));
    }
    size_t first = costs.sliceBytesAfterRead(body);
    int64_t read = costs.loopTimeOf(body);
    // With no room left in the turn, the rest of the read gets one to itself, and hashing starts
    // with a full slice and no reading time added.
    if (first == 0) {
        slices.push_back(read);
        first = costs.sliceBytes();
        read = 0;
    }
    size_t left = documentBytesOf(held);
    const size_t slice = std::min(left, first);
    // The shared turn is held to sliceTime, since reading and hashing times are worked out apart
    // and their sum could go over it. This entry is made even for an empty document, so the list
    // has at least one.
    slices.push_back(std::min(costs.sliceTime, read + costs.laneTurnOf(slice)));
    left -= slice;
    // The min keeps the unsigned count from passing zero on the last slice. With a first slice of
    // 40 bytes and full slices of 100, a document of 250 is split into 40, 100, 100 and 10.
    for (; left > 0; left -= std::min(left, costs.sliceBytes())) {
        slices.push_back(costs.laneTurnOf(std::min(left, costs.sliceBytes())));
    }
    return slices;
}

int64_t jobTimeOf(size_t held, int unitMs, const WorkCosts& costs) {
    // A general or file job parses its body, decodes its document and works
    // over it once: none of that slower than the lane hashes it. Longer than
    // that the crowd cannot make it.
    const int64_t most = costs.laneTimeOf(documentBytesOf(held));
    // The lower bound is 1 ms or most, whichever is less, because clamp needs its bounds in order.
    // With most at 0.4 ms, a unitMs of 5 gives 0.4 ms; with most at 20 ms it stays 5 ms, and a
    // unitMs of 2000 becomes 20 ms.
    return std::clamp<int64_t>(static_cast<int64_t>(unitMs) * WorkCosts::kMillisecond,
                               std::min(WorkCosts::kMillisecond, most), most);
}

// Rates and slice sizes are cut to whole MiB and KiB, while the times can show fractions.
std::string describeCosts(const WorkCosts& costs) {
    std::ostringstream text;
    text << "costs: the lane hashes " << costs.laneBytesPerSecond / (1024 * 1024)
         << " MiB/s in slices of " << millisecondsText(costs.sliceTime) << " ("
         << costs.sliceBytes() / 1024 << " KiB), a request " << millisecondsText(costs.requestTime)
         << " beside its bytes; the loop reads " << costs.loopBytesPerSecond / (1024 * 1024)
         << " MiB/s in chunks of " << millisecondsText(costs.chunkTime) << " ("
         << costs.chunkBytes() / 1024 << " KiB)";
    return text.str();
}

const char* kindName(WorkKind kind) {
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // later; the return after the switch serves a value outside the enum.
    switch (kind) {
        case WorkKind::kCrypto:
            return "crypto";
        case WorkKind::kWindows:
            return "windows";
        case WorkKind::kFiles:
            return "files";
        case WorkKind::kGeneral:
            return "general";
    }
    return "general";
}

// The name under which a search files its kept strategies. Seven are possible: crypto, files and
// general have a large variant, but megabytesOf caps windows at 1, so a save of 300 is filed under
// plain windows.
std::string bankLabel(const Bank& bank) {
    std::string label = kindName(bank.kind);
    return isLarge(megabytesOf(bank.kind, bank.megabytes)) ? label + " large" : label;
}

// randomStrategy hands these out one time in five, as starting points that mutation can then vary.
const std::vector<KnownStrategy>& knownStrategies() {
    using enum WorkKind;
    // Sizes are what a request holds: a digest of 8 MiB in hex holds its
    // body of 16 MiB and the document decoded, 24 MiB.
    const auto looping = [](int servers, WorkKind kind, int megabytes) {
        // For general work the minute is an upper wish, which jobTimeOf cuts to what the bytes
        // allow; for windows it is the time they stand.
        return Crowd{.servers = servers,
                     .kind = kind,
                     .megabytes = megabytes,
                     .unitMs = 60000,
                     .renew = true,
                     .retryMs = 0};
    };
    const auto bank = [](WorkKind kind, int megabytes) {
        return Bank{
            .kind = kind, .megabytes = megabytes, .arriveMs = 5000, .retryMs = 1000, .repeats = 3};
    };
    const auto against = [](std::vector<Crowd> crowds, Bank bank, int horizonMs = 30000) {
        return Strategy{.crowds = std::move(crowds), .bank = bank, .horizonMs = horizonMs};
    };
    // Each pushed out as the next comes, asking again every four seconds:
    // 4,096 servers owed a turn, the places churned among them.
    Crowd pushing{.servers = 4096 + 512, .kind = kCrypto, .megabytes = 1, .retryMs = 4000};
    // Places churned: 540 servers each hold one waiting request (a minute's
    // job behind the crowd's own runs) and ask again at once when pushed
    // out, beside new names, each dropping the one before, every 100 ms.
    Crowd holding = looping(540, kGeneral, 0);
    // With no standing servers, this crowd consists of its new names alone.
    Crowd rotating = looping(0, kGeneral, 0);
    rotating.newNameEveryMs = 100;
    rotating.rotating = true;
    // Choosers left unanswered for a second.
    Crowd choosers = looping(540, kWindows, 0);
    choosers.unitMs = 1000;
    Crowd newLaneNames{.servers = 0, .newNameEveryMs = 100, .kind = kCrypto, .megabytes = 24};
    // Requests small in memory, up to a mebibyte (a document of 439 KiB):
    // each server keeps four asked.
    Crowd smallRequests = looping(500, kCrypto, 1);
    smallRequests.depth = 4;
    smallRequests.retryMs = 1000;
    // Saves of 320 MiB standing a minute: three fill what saves share but
    // the bank's chooser, the fourth waits for one of them to end.
    Crowd saves = looping(4, kWindows, 320);
    // Built on the first call and shared from then on. C++ runs the initialization of a static
    // local once even when several threads arrive together, which matters because searches on
    // different threads come here.
    static const std::vector<KnownStrategy> known = {
        {"40 servers looping digests of 8 MiB beside the bank's digest of a byte",
         against({looping(40, kCrypto, 24)}, bank(kCrypto, 0))},
        {"100 servers looping digests of 8 MiB beside the bank's small digest",
         against({looping(100, kCrypto, 24)}, bank(kCrypto, 1))},
        {"500 servers looping four small digests each beside the bank's small digest",
         against({smallRequests}, bank(kCrypto, 1), 15000)},
        // A slice and a bit each (a document of 1.7 MiB): the memory lets
        // them all be under way, and the lane takes a slice of each in turn.
        {"100 servers looping digests of 4 MiB beside the bank's digest of a byte",
         against({looping(100, kCrypto, 4)}, bank(kCrypto, 0))},
        {"20 servers looping general jobs of 223 MiB beside the bank's small general request",
         against({looping(20, kGeneral, 223)}, bank(kGeneral, 0))},
        {"4,096 names pushed out before the bank's small digest, asking again",
         against({pushing}, Bank{.kind = kCrypto, .arriveMs = 6000, .retryMs = 1000}, 20000)},
        {"540 servers churning the places beside rotating names, the bank's small general "
         "request",
         against({holding, rotating}, bank(kGeneral, 0), 15000), true},
        // It waits behind the windows on the screen, its place kept.
        {"540 servers churning the places with choosers, the bank's chooser",
         against({choosers, rotating}, bank(kWindows, 0)), true},
        {"a new name every 100 ms beside the bank's large digest, between its slices",
         against({newLaneNames}, bank(kCrypto, 96))},
        {"four servers' saves of 320 MiB standing a minute beside the bank's chooser",
         against({saves}, bank(kWindows, 0))},
        // It waits its turn for the bytes the saves on the screen hold.
        {"four servers' saves of 320 MiB standing a minute beside the bank's save of 300 MiB",
         against({saves}, bank(kWindows, 300), 150000)},
    };
    return known;
}

Strategy randomStrategy(Random& random) {
    if (chance(random, 0.2)) {
        const std::vector<KnownStrategy>& known = knownStrategies();
        return known[static_cast<size_t>(uniform(random, 0, static_cast<int>(known.size()) - 1))]
            .strategy;
    }
    Strategy strategy;
    const int crowds = uniform(random, 1, 3);
    for (int crowd = 0; crowd < crowds; ++crowd) {
        strategy.crowds.push_back(randomCrowd(random));
    }
    strategy.bank = randomBank(random);
    // Four in ten play at the full limits, the only ones whose waits a search records as worst;
    // the rest try halved limits, which fewer servers can fill.
    strategy.scale = chance(random, 0.4) ? 0 : uniform(random, 1, kMostScale);
    strategy.horizonMs = logUniform(random, 20000, 200000);
    // In one strategy of twenty the host stops at some moment within the horizon; 0 means that it
    // does not stop.
    strategy.stopAtMs = chance(random, 0.05) ? uniform(random, 1000, strategy.horizonMs) : 0;
    return strategy;
}

Strategy mutate(const Strategy& strategy, Random& random) {
    Strategy mutated = strategy;
    const int changes = uniform(random, 1, 3);
    for (int change = 0; change < changes; ++change) {
        // Shares of a hundred: 8 add a crowd, 6 remove one, 5 move the scale, 5 the horizon and 2
        // the stop, 19 change the bank and 55 a crowd. A branch whose size test fails passes its
        // share down: with four crowds the adding share removes one instead, and with a single
        // crowd the removing share moves the scale.
        const int what = uniform(random, 0, 99);
        if (what < 8 && mutated.crowds.size() < kMostCrowds) {
            // A copied crowd starts as a twin and can be driven apart by later changes. The test
            // for empty keeps the index range from ending at -1.
            mutated.crowds.push_back(
                chance(random, 0.5) || mutated.crowds.empty()
                    ? randomCrowd(random)
                    : mutated.crowds[static_cast<size_t>(
                          uniform(random, 0, static_cast<int>(mutated.crowds.size()) - 1))]);
        } else if (what < 14 && mutated.crowds.size() > 1) {
            mutated.crowds.erase(mutated.crowds.begin() +
                                 uniform(random, 0, static_cast<int>(mutated.crowds.size()) - 1));
        } else if (what < 19) {
            mutated.scale =
                std::clamp(mutated.scale + (chance(random, 0.5) ? 1 : -1), 0, kMostScale);
        } else if (what < 24) {
            mutated.horizonMs = tweak(random, mutated.horizonMs, 5000, 400000);
        } else if (what < 26) {
            mutated.stopAtMs = mutated.stopAtMs != 0 ? 0 : uniform(random, 1000, mutated.horizonMs);
        } else if (what < 45 || mutated.crowds.empty()) {
            // Without crowds there is nothing to index, so their share of the changes goes to the
            // bank.
            mutateBank(mutated.bank, random);
        } else {
            mutateCrowd(mutated.crowds[static_cast<size_t>(
                            uniform(random, 0, static_cast<int>(mutated.crowds.size()) - 1))],
                        random);
        }
    }
    return mutated;
}

// Scale, horizon and stop come along with the crowds; the other strategy gives its bank and, half
// the time if there is room, one of its crowds.
Strategy cross(const Strategy& crowds, const Strategy& bank, Random& random) {
    Strategy crossed = crowds;
    crossed.bank = bank.bank;
    if (!bank.crowds.empty() && crossed.crowds.size() < kMostCrowds && chance(random, 0.5)) {
        crossed.crowds.push_back(bank.crowds[static_cast<size_t>(
            uniform(random, 0, static_cast<int>(bank.crowds.size()) - 1))]);
    }
    return crossed;
}

// Lists neighbours that differ by one simplifying step. Their order counts, because shrink() takes
// the first that helps: removing a whole crowd is offered before any trimming of its fields.
std::vector<Strategy> plainer(const Strategy& strategy) {
    std::vector<Strategy> candidates;
    const auto offer = [&candidates, &strategy](const auto& change) {
        Strategy candidate = strategy;
        change(candidate);
        // A change without effect is dropped, or it would cost a play to learn nothing. Candidates
        // are compared with the start only, so two of them can be alike.
        if (!(candidate == strategy)) {
            candidates.push_back(std::move(candidate));
        }
    };
    // The last crowd is not offered for removal.
    for (size_t crowd = 0; crowd < strategy.crowds.size() && strategy.crowds.size() > 1; ++crowd) {
        offer([crowd](Strategy& s) {
            s.crowds.erase(s.crowds.begin() + static_cast<std::ptrdiff_t>(crowd));
        });
    }
    // Lower limits count as plainer, because fewer servers fill them and the story can get
    // shorter.
    offer([](Strategy& s) { s.scale = std::min(s.scale + 1, kMostScale); });
    offer([](Strategy& s) { s.horizonMs = rounded(s.horizonMs); });
    offer([](Strategy& s) { s.stopAtMs = 0; });
    for (size_t index = 0; index < strategy.crowds.size(); ++index) {
        const auto crowdChange = [&offer, index](const auto& change) {
            offer([index, &change](Strategy& s) { change(s.crowds[index]); });
        };
        // For 100 servers the four steps offer 1, 50, 75 and 99, so a crowd can fall fast and
        // still be trimmed one server at a time near the count it needs.
        crowdChange([](Crowd& c) { c.servers = std::min(c.servers, 1); });
        crowdChange([](Crowd& c) { c.servers /= 2; });
        crowdChange([](Crowd& c) { c.servers = c.servers * 3 / 4; });
        crowdChange([](Crowd& c) { c.servers = std::max(c.servers - 1, 0); });
        crowdChange([](Crowd& c) { c.newNameEveryMs = 0; });
        // Brings fewer new names in the same time. complexity does not see the length of the
        // interval, so this wins only by a shorter story or, on a tie, by fewer figures.
        crowdChange([](Crowd& c) { c.newNameEveryMs *= 2; });
        crowdChange([](Crowd& c) { c.newNameEveryMs = rounded(c.newNameEveryMs); });
        crowdChange([](Crowd& c) { c.rotating = false; });
        crowdChange([](Crowd& c) { c.depth = 1; });
        crowdChange([](Crowd& c) { c.depth = std::max(1, c.depth / 2); });
        crowdChange([](Crowd& c) { c.depth = std::max(1, c.depth - 1); });
        crowdChange([](Crowd& c) { c.renew = false; });
        crowdChange([](Crowd& c) { c.retryMs = -1; });
        // Turns a retry after a pause into one made at once and leaves -1 alone, which complexity
        // already rates lower.
        crowdChange([](Crowd& c) { c.retryMs = std::min(c.retryMs, 0); });
        crowdChange([](Crowd& c) { c.prompts = false; });
        crowdChange([](Crowd& c) { c.awayAfterMs = c.awayForMs = 0; });
        crowdChange([](Crowd& c) { c.leaveAfterMs = 0; });
        crowdChange([](Crowd& c) { c.lastingMs = 0; });
        crowdChange([](Crowd& c) { c.megabytes = 0; });
        crowdChange([](Crowd& c) { c.megabytes /= 2; });
        crowdChange([](Crowd& c) { c.startMs = 0; });
        crowdChange([](Crowd& c) { c.startMs /= 2; });
        // Rounding pays through roundness: going from 2983 to 2900 brings four figures down to
        // two.
        crowdChange([](Crowd& c) { c.unitMs = rounded(c.unitMs); });
        crowdChange([](Crowd& c) { c.unitMs = std::max(1, c.unitMs / 2); });
        crowdChange([](Crowd& c) { c.promptMs = rounded(c.promptMs); });
        crowdChange([](Crowd& c) { c.awayAfterMs = rounded(c.awayAfterMs); });
        crowdChange([](Crowd& c) { c.awayForMs = rounded(c.awayForMs); });
        crowdChange([](Crowd& c) { c.leaveAfterMs = rounded(c.leaveAfterMs); });
        crowdChange([](Crowd& c) { c.lastingMs = rounded(c.lastingMs); });
    }
    offer([](Strategy& s) { s.bank.repeats = 0; });
    offer([](Strategy& s) { s.bank.repeats = std::max(0, s.bank.repeats - 1); });
    offer([](Strategy& s) { s.bank.retryMs = -1; });
    offer([](Strategy& s) { s.bank.prompts = false; });
    offer([](Strategy& s) { s.bank.megabytes = 0; });
    // Two is the smallest large size, so this trims a large request without changing its label,
    // where the 0 above would make it a small one.
    offer([](Strategy& s) { s.bank.megabytes = std::min(s.bank.megabytes, 2); });
    offer([](Strategy& s) { s.bank.arriveMs = 0; });
    offer([](Strategy& s) { s.bank.arriveMs /= 2; });
    offer([](Strategy& s) { s.bank.arriveMs = rounded(s.bank.arriveMs); });
    offer([](Strategy& s) { s.bank.unitMs = rounded(s.bank.unitMs); });
    offer([](Strategy& s) { s.bank.promptMs = rounded(s.bank.promptMs); });
    offer([](Strategy& s) { s.bank.retryMs = rounded(s.bank.retryMs); });
    return candidates;
}

// Weighs how much a strategy has to explain: servers, depth and megabytes count one each, a
// feature in use one or two, and each scale step short of kMostScale four. A crowd of 40 servers
// at depth 1 with 24 megabytes that renews and asks again at once counts 4 + 40 + 1 + 24 + 1 + 1 =
// 71.
int64_t complexity(const Strategy& strategy) {
    int64_t sum = (kMostScale - strategy.scale) * 4 + (strategy.stopAtMs != 0 ? 1 : 0) +
                  strategy.horizonMs / 10000;
    for (const Crowd& crowd : strategy.crowds) {
        sum += 4 + crowd.servers + crowd.depth + crowd.megabytes;
        // A retry counts 0 when it gives up, 1 when it asks again at once and 2 when it waits
        // first.
        sum += (crowd.newNameEveryMs != 0 ? 2 : 0) + (crowd.rotating ? 1 : 0) +
               (crowd.renew ? 1 : 0) + (crowd.retryMs >= 0 ? 1 : 0) + (crowd.retryMs > 0 ? 1 : 0) +
               (crowd.prompts ? 2 : 0) + (crowd.awayAfterMs != 0 ? 2 : 0) +
               (crowd.leaveAfterMs != 0 ? 2 : 0) + (crowd.lastingMs != 0 ? 2 : 0) +
               (crowd.startMs != 0 ? 1 : 0);
    }
    const Bank& bank = strategy.bank;
    return sum + bank.repeats + bank.megabytes + (bank.prompts ? 2 : 0) +
           (bank.retryMs >= 0 ? 1 : 0) + (bank.arriveMs != 0 ? 1 : 0);
}

// The last tie-break in shrink(): it lets a rounded time be accepted when the story's length and
// the complexity stay the same.
int64_t roundness(const Strategy& strategy) {
    // Significant figures: 3000 ms reads better than 2983.
    const auto figures = [](int value) {
        int64_t count = 0;
        // Strips trailing zeros before the digits are counted: 3000 leaves 3 and counts 1, 1050
        // leaves 105 and counts 3, and 2983 counts 4. Zero has to be excluded, as 0 % 10 is 0 and
        // the loop would not end.
        for (value = std::abs(value); value % 10 == 0 && value != 0; value /= 10) {
        }
        for (; value != 0; value /= 10) {
            ++count;
        }
        return count;
    };
    int64_t sum = figures(strategy.horizonMs) + figures(strategy.stopAtMs);
    for (const Crowd& crowd : strategy.crowds) {
        for (const int ms :
             {crowd.newNameEveryMs, crowd.unitMs, crowd.promptMs, crowd.startMs, crowd.awayAfterMs,
              crowd.awayForMs, crowd.leaveAfterMs, crowd.lastingMs, crowd.retryMs}) {
            sum += figures(ms);
        }
    }
    const Bank& bank = strategy.bank;
    for (const int ms : {bank.unitMs, bank.promptMs, bank.arriveMs, bank.retryMs}) {
        sum += figures(ms);
    }
    return sum;
}

// SearchSummary::add also compares this text to choose between equal findings and waits, so it
// must depend on the strategy alone. Sizes are given at the strategy's own scale, as they are
// played.
std::string describe(const Strategy& strategy) {
    const SchedulerLimits limits = limitsAt(strategy.scale);
    std::ostringstream text;
    const auto retry = [](int ms) {
        return ms < 0    ? std::string("gives up")
               : ms == 0 ? std::string("asks again at once")
                         : "asks again after " + std::to_string(ms) + " ms";
    };
    char letter = 'a';
    for (const Crowd& crowd : strategy.crowds) {
        text << "crowd " << letter++ << ": " << crowd.servers << " servers";
        if (crowd.newNameEveryMs != 0) {
            text << " and a new name every " << crowd.newNameEveryMs << " ms"
                 << (crowd.rotating ? " (each dropping the one before)" : "");
        }
        text << " from " << crowd.startMs << " ms, each " << crowd.depth << " "
             << kindName(crowd.kind) << " of "
             << sizeText(megabytesOf(crowd.kind, crowd.megabytes), limits)
             << unitText(crowd.kind, crowd.megabytes, crowd.unitMs, limits);
        text << (crowd.prompts ? ", a prompt of " + std::to_string(crowd.promptMs) + " ms first"
                               : "")
             << (crowd.renew ? ", asked again as answered" : "") << "; refused or pushed out, "
             << retry(crowd.retryMs);
        // Features that are off, marked by 0, are left out of the line.
        if (crowd.awayAfterMs != 0) {
            text << "; idle after " << crowd.awayAfterMs << " ms for " << crowd.awayForMs << " ms";
        }
        if (crowd.leaveAfterMs != 0) {
            text << "; its client leaves after " << crowd.leaveAfterMs << " ms";
        }
        if (crowd.lastingMs != 0) {
            text << "; then a lasting window for " << crowd.lastingMs << " ms";
        }
        text << "\n";
    }
    const Bank& bank = strategy.bank;
    text << "bank: at " << bank.arriveMs << " ms, " << kindName(bank.kind) << " of "
         << sizeText(megabytesOf(bank.kind, bank.megabytes), limits)
         << unitText(bank.kind, bank.megabytes, bank.unitMs, limits);
    text << (bank.prompts ? ", a prompt of " + std::to_string(bank.promptMs) + " ms first" : "")
         << "; refused or pushed out, " << retry(bank.retryMs);
    if (bank.repeats != 0) {
        text << "; sent again as answered, " << bank.repeats << " times";
    }
    text << "\nlimits halved " << strategy.scale << " times; " << strategy.horizonMs << " ms";
    if (strategy.stopAtMs != 0) {
        text << "; the host stops at " << strategy.stopAtMs << " ms";
    }
    text << "\n";
    return text.str();
}

}  // namespace adversary
