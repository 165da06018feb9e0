#include "voice_file_check.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace {

// The header that flite writes and checks, with its terminating NUL.
constexpr std::string_view voice_header{"CMU_FLITE_CG_VOXDATA-v2.0", 26};
constexpr std::string_view end_of_features{"end_of_features", 16};

// Reads the file's 32-bit fields in the byte order of the machine that wrote it.
class field_reader {
public:
    explicit field_reader(std::string_view bytes) : rest_(bytes) {}

    std::optional<uint32_t> word()
    {
        if (rest_.size() < 4)
            return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            int at = swapped_ ? 3 - i : i;
            value |= uint32_t(uint8_t(rest_[at])) << (8 * i);
        }
        rest_.remove_prefix(4);
        return value;
    }

    // A string as flite writes it: its length with the NUL, then its bytes.
    std::optional<std::string_view> string()
    {
        std::optional<uint32_t> length = word();
        if (!length || *length == 0 || *length > rest_.size() || rest_[*length - 1] != '\0')
            return std::nullopt;
        std::string_view text = rest_.substr(0, *length);
        rest_.remove_prefix(*length);
        return text;
    }

    size_t remaining() const { return rest_.size(); }
    void set_swapped(bool swapped) { swapped_ = swapped; }

private:
    std::string_view rest_;
    bool swapped_ = false;
};

}  // namespace

voice_file_shape check_voice_file(std::string_view bytes, std::vector<voice_header_feature> *features)
{
    if (bytes.substr(0, voice_header.size()) != voice_header)
        return voice_file_shape::foreign;
    field_reader in(bytes.substr(voice_header.size()));

    // 1 in the writer's byte order.
    std::optional<uint32_t> mark = in.word();
    if (!mark || (*mark != 1 && *mark != 0x01000000))
        return voice_file_shape::damaged;
    in.set_swapped(*mark != 1);

    std::vector<voice_header_feature> pairs;  // only when asked for: a damaged file may hold many
    for (;;) {
        std::optional<std::string_view> name = in.string();
        std::optional<std::string_view> value = in.string();
        if (!name || !value)
            return voice_file_shape::damaged;
        if (*name == end_of_features)
            break;
        if (features)
            pairs.push_back({name->substr(0, name->size() - 1), value->substr(0, value->size() - 1)});
    }
    if (!in.string())  // the voice's name
        return voice_file_shape::damaged;
    // Each type is a string of at least five bytes.
    std::optional<uint32_t> types = in.word();
    if (!types || *types > in.remaining() / 5)
        return voice_file_shape::damaged;
    for (uint32_t i = 0; i < *types; ++i)
        if (!in.string())
            return voice_file_shape::damaged;
    if (features)
        *features = std::move(pairs);
    return voice_file_shape::sound;
}
