// A look at the start of a flite voice file before flite loads it. flite's loader trusts every
// length and count it reads, so a damaged file can make it read past the end of the file
// without noticing, allocate without bound or crash; what can be checked cheaply is checked here.
#pragma once

#include <string_view>

enum class voice_file_shape {
    foreign,  // not flite's voice header: flite rejects it with its own message
    sound,    // the header, features, voice name and type table are whole
    damaged,  // a flite voice header, then something cut short or out of bounds
};

// Checks the header, the byte-order mark, the feature pairs up to their end marker, the voice
// name and the table of types: every length against the bytes that remain, every string
// ending in the NUL that flite writes. The model data after them is not checked.
voice_file_shape check_voice_file(std::string_view bytes);
