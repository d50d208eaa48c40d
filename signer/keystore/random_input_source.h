#pragma once

#include <cstdint>

// Where a random-number generator that gathers its entropy from the user
// gets each character. The generator asks with four numbers of its own (the
// first two name the character it wants and its running number) and waits
// for the answer: the character typed, or -1 when nobody will answer.
class RandomInputSource {
public:
    virtual ~RandomInputSource() = default;
    virtual int32_t requestCharacter(int32_t request, int32_t parameter, int32_t third,
                                     int32_t fourth) = 0;
};
