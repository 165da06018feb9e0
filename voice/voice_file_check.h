// A look at the start of a flite voice file before flite loads it, and at flite's dump before it
// replaces one. flite's loader trusts every length and count it reads, so a damaged file can make
// it read past the end of the file without noticing, allocate without bound or crash; what can
// be checked cheaply is checked here.
#pragma once

#include <string_view>
#include <vector>

enum class voice_file_shape {
    foreign,  // not flite's voice header: flite rejects it with its own message
    sound,    // the header, features, voice name and type table are whole
    damaged,  // a flite voice header, then something cut short or out of bounds
};

// A feature pair of the file's header, without the NULs that end its strings.
struct voice_header_feature {
    std::string_view name;
    std::string_view value;
};

// Checks the header, the byte-order mark, the feature pairs up to their end marker, the voice
// name and the table of types: every length against the bytes that remain, every string
// ending in the NUL that flite writes. The model data after them is not checked. For a sound
// file, `features` (when given) receives the header's feature pairs in file order, the end
// marker left out; they point into `bytes`.
voice_file_shape check_voice_file(std::string_view bytes, std::vector<voice_header_feature> *features = nullptr);
