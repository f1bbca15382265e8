#pragma once

namespace tazu {
const char* product_name() noexcept;
}  // namespace tazu
