#include <gtest/gtest.h>

#include <string>

#include "tazucore.hpp"

namespace tazu {
namespace {

// The entry header alone is enough to convert an image.
TEST(PublicHeader, ConvertsThroughTheEntryHeaderAlone) {
    EXPECT_EQ(std::string(version()), "0.1.0");
    ConversionSettings s;
    s.columns = 4;
    const std::vector<uint8_t> rgba(16 * 16 * 4, 255);
    auto grid = render_preview_from_rgba(output_profile(0), s, 16, 16, rgba);
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->columns, 4u);
}

}  // namespace
}  // namespace tazu
