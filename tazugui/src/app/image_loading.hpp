// Source images: which files we accept, decoding them to RGBA, and the
// auto-normalise analysis that nudges the pre-render colour settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "settings/records.hpp"

namespace tazu {

// Largest decoded image we accept.
inline constexpr std::size_t IMAGE_DECODE_LIMIT_BYTES = 512u * 1024u * 1024u;

bool is_supported_image_path(const std::filesystem::path& path);
std::string status_path_label(const std::filesystem::path& path);

struct DecodedImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4
};
struct DecodeResult {
    std::optional<DecodedImage> image;
    std::string error;  // the decoder's text when image is none
};

// Decodes as the format the extension names (the content must match).
DecodeResult decode_image_file(const std::filesystem::path& path);
DecodeResult decode_image_bytes(std::span<const uint8_t> bytes, std::string_view extension);

// The auto-normalise summary values, when the step ran.
struct AutoNormalizeSummary {
    float mean = 0, std = 0, range = 0;
};
std::optional<AutoNormalizeSummary> auto_normalize_pre_render_colors(std::size_t width, std::size_t height,
                                                                      std::span<const uint8_t> rgba,
                                                                      PreRenderColorSettings& colors);
std::string auto_normalize_summary_text(const AutoNormalizeSummary& s);

}  // namespace tazu
