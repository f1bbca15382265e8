// Small value types shared by every subsystem.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace tazu {

// A float RGB colour, channels nominally 0..1.
using Rgbf = std::array<float, 3>;

// 24-bit colour packed as red | green<<8 | blue<<16; display colours add alpha 255 in the top byte.
using PackedColor = uint32_t;

// 256 glyphs of 16 rows, one byte per row, leftmost pixel in the top bit.
inline constexpr std::size_t FONT_BANK_BYTES = 4096;
using FontBank = std::array<uint8_t, FONT_BANK_BYTES>;
using SharedFontBank = std::shared_ptr<const FontBank>;

// Raised by a newer job; long stages poll it between rows. nullptr means "never cancelled".
using CancelFlag = std::atomic<bool>;
inline bool is_cancelled(const CancelFlag* flag) noexcept {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

}  // namespace tazu
