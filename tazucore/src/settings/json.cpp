/*
 * Thin entry points that convert the conversion and pre-render settings records to and from JSON
 * through the generic record reader and writer. The readers start from a default-constructed
 * record and return either the filled record or the reader's error message, with no partial
 * result.
 */
#include "settings/json.hpp"

namespace tazu {
namespace {

template <class R>
JsonResult<R> from_value(const nlohmann::json& v, const R& start) {
    ValueSource src(v);
    R out = start;
    if (auto e = read_json_record(src, out, start)) return {std::nullopt, e->message};
    return {std::move(out), {}};
}

}  // namespace

// The whole record is written by the generic writer.
void conversion_settings_to_json(JsonWriter& w, const ConversionSettings& s) { write_json_value(w, s); }

void pre_render_effects_settings_to_json(JsonWriter& w, const PreRenderEffectsSettings& s) { write_json_value(w, s); }

JsonResult<ConversionSettings> conversion_settings_from_json(const nlohmann::json& v) {
    // Fields missing from v keep their ConversionSettings defaults.
    return from_value(v, ConversionSettings{});
}

JsonResult<PreRenderEffectsSettings> pre_render_effects_settings_from_json(const nlohmann::json& v) {
    return from_value(v, PreRenderEffectsSettings{});
}

JsonStatus pre_render_effects_settings_from_json(TextSource& src, PreRenderEffectsSettings& out) {
    return src.cursor().fix(read_json_value(src, out));
}

JsonResult<PreRenderEffectsSettings> pre_render_effects_settings_from_json_text(std::string_view text) {
    // On a parse error, out is dropped and only the message is returned, as in from_value.
    PreRenderEffectsSettings out{};
    if (auto e = read_json_text(text, out)) return {std::nullopt, e->message};
    return {std::move(out), {}};
}

}  // namespace tazu
