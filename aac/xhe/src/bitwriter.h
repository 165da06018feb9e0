// MSB-first bit writer used for the configuration, the access units and the LOAS frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace xhe {

// Bits are packed MSB-first; bits_ counts them, so the last byte may be partial, and a zero byte
// is pushed whenever bits_ reaches a byte boundary.
class BitWriter {
public:
    // Writes the low `bits` bits of value, top first, in chunks that fill the current byte; with 5
    // bits used, put(5, 3) fills the last 3 bits in one step.
    void put(uint32_t value, int bits) {
        while (bits > 0) {
            if ((bits_ & 7) == 0) bytes_.push_back(0);
            const int room = 8 - static_cast<int>(bits_ & 7);
            const int take = bits < room ? bits : room;
            const uint32_t chunk = (value >> (bits - take)) & ((1u << take) - 1u);
            bytes_.back() |= static_cast<uint8_t>(chunk << (room - take));
            bits_ += static_cast<size_t>(take);
            bits -= take;
        }
    }
    void put_bit(uint32_t bit) {
        if ((bits_ & 7) == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ & 7));
        ++bits_;
    }
    // Appends all bits of another writer.
    void append(const BitWriter &other) {
        // When aligned, bytes are copied whole; the unused tail of the other writer's last byte is
        // zero, because bytes start at zero and are only ORed.
        if ((bits_ & 7) == 0) {
            bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
            bits_ += other.bits_;
            return;
        }
        size_t full = other.bits_ / 8;
        for (size_t i = 0; i < full; ++i) put(other.bytes_[i], 8);
        int rest = static_cast<int>(other.bits_ & 7);
        // The remaining bits sit at the top of the partial last byte.
        if (rest) put(static_cast<uint32_t>(other.bytes_[full] >> (8 - rest)), rest);
    }
    void align() {
        while (bits_ & 7) put_bit(0);
    }
    size_t bits() const { return bits_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    void clear() {
        bytes_.clear();
        bits_ = 0;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// escapedValue(n1, n2, n3) of the USAC configuration syntax.
inline void put_escaped(BitWriter &w, uint32_t v, int n1, int n2, int n3) {
    uint32_t m1 = (1u << n1) - 1;
    if (v < m1) {
        w.put(v, n1);
        return;
    }
    w.put(m1, n1);
    v -= m1;
    uint32_t m2 = (1u << n2) - 1;
    if (n3 == 0 || v < m2) {
        w.put(v, n2);
        return;
    }
    w.put(m2, n2);
    w.put(v - m2, n3);
}

}  // namespace xhe
