// JSON form of the settings records: our indented writer and the checked readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/enums.hpp"
#include "settings/json_read.hpp"
#include "settings/json_writer.hpp"
#include "settings/records.hpp"

namespace tazu {

// A value or the reader's error text.
template <class T>
struct JsonResult {
    // ok() looks only at value, not at error.
    std::optional<T> value;
    std::string error;
    bool ok() const { return value.has_value(); }
};

void conversion_settings_to_json(JsonWriter& w, const ConversionSettings& s);
void pre_render_effects_settings_to_json(JsonWriter& w, const PreRenderEffectsSettings& s);

JsonResult<ConversionSettings> conversion_settings_from_json(const nlohmann::json& v);
JsonResult<PreRenderEffectsSettings> pre_render_effects_settings_from_json(const nlohmann::json& v);
// In place inside a text read: reads the value at the cursor, errors with their position.
JsonStatus pre_render_effects_settings_from_json(TextSource& src, PreRenderEffectsSettings& out);
// A whole text holding one record.
JsonResult<PreRenderEffectsSettings> pre_render_effects_settings_from_json_text(std::string_view text);

// Which records take defaults for missing keys, and their positional length texts.
template <> struct JsonRecordTraits<ConversionSettings> { static constexpr bool has_defaults = true; static constexpr std::string_view length_text = ""; };
// These records have has_defaults set and no required_fields, so missing keys and short positional
// arrays keep the start values. Their empty length_text never reaches a message.
template <> struct JsonRecordTraits<PreRenderColorSettings> { static constexpr bool has_defaults = true; static constexpr std::string_view length_text = ""; };
template <> struct JsonRecordTraits<GeometricScanSettings> { static constexpr bool has_defaults = true; static constexpr std::string_view length_text = ""; };
template <> struct JsonRecordTraits<RenderStyleSettings> { static constexpr bool has_defaults = true; static constexpr std::string_view length_text = ""; };
template <> struct JsonRecordTraits<PostRenderSettings> { static constexpr bool has_defaults = true; static constexpr std::string_view length_text = ""; };
// These three records take no defaults, so every field is required. A positional array that is too
// short fails with length_text as the expected part, for example "invalid length 2, expected
// struct CoverageRampEntry with 3 elements".
template <> struct JsonRecordTraits<PreRenderEffectsSettings> { static constexpr bool has_defaults = false; static constexpr std::string_view length_text = "struct PreRenderEffectsSettings with 39 elements"; };
template <> struct JsonRecordTraits<CoverageRampSettings> { static constexpr bool has_defaults = false; static constexpr std::string_view length_text = "struct CoverageRampSettings with 1 element"; };
template <> struct JsonRecordTraits<CoverageRampEntry> { static constexpr bool has_defaults = false; static constexpr std::string_view length_text = "struct CoverageRampEntry with 3 elements"; };

// Tag enumerations are read by name or as a one-key object with a null value.
template <SettingsEnum E>
struct JsonEnumNames<E> {
    template <class Src>
    static JsonStatus read(Src& src, E& out) {
        // read_enum fills index only on success. out is assigned only when e is empty, so a failed
        // read leaves out unchanged.
        std::size_t index = 0;
        const auto& names = EnumTraits<E>::names;
        // The always-false is_tuple makes every tag a unit variant. A bare name is accepted, and
        // {"Name": null} is the only object form accepted; any other value under the key fails
        // with expected "unit". on_data is never called.
        auto e = src.read_enum(
            std::span<const std::string_view>(names.data(), names.size()), index, [](std::size_t) { return false; },
            [](std::size_t, Src&) -> JsonStatus { return std::nullopt; });
        if (!e) out = EnumTraits<E>::variants[index];
        return e;
    }
};

// ScanResolution: the tags by name, Custom only as {"Custom": [bw, bh, sw, sh]}.
template <>
struct JsonEnumNames<ScanResolution> {
    template <class Src>
    static JsonStatus read(Src& src, ScanResolution& out) {
        using Traits = EnumTraits<ScanResolutionKind>;
        // custom is compared with the index found in the name table. So the Custom enumerator's
        // value must equal its position in EnumTraits<ScanResolutionKind>::names.
        constexpr std::size_t custom = static_cast<std::size_t>(ScanResolutionKind::Custom);
        std::size_t index = 0;
        // Collects the four tuple elements; each is read as uint8_t, so it must lie in 0..255.
        std::array<uint8_t, 4> bytes{};
        auto e = src.read_enum(
            std::span<const std::string_view>(Traits::names.data(), Traits::names.size()), index,
            [](std::size_t i) { return i == custom; },
            [&](std::size_t, Src& data) -> JsonStatus {
                // In a text read this consumes the colon after the "Custom" key; for a parsed
                // value it does nothing.
                if (auto err = data.prepare()) return err;
                if (!data.is_array()) return data.invalid_type("tuple variant");
                // read_seq stops after 4 elements. A fifth element then fails in the source's own
                // sequence check: a length error for a parsed value, or trailing characters for
                // text.
                return data.read_seq(
                    4, [&](std::size_t i, Src& child) { return read_json_value(child, bytes[i]); },
                    [](std::size_t n) -> JsonStatus {
                        // n is the count actually read. An empty array is reported as a null-type
                        // error; 1 to 3 elements give a length error such as "invalid length 2,
                        // expected tuple variant ScanResolution::Custom with 4 elements".
                        if (n == 0) return json_error(json_invalid_type("null", "tuple variant ScanResolution::Custom"));
                        if (n < 4)
                            return json_error(
                                json_invalid_length(n, "tuple variant ScanResolution::Custom with 4 elements"));
                        return std::nullopt;
                    });
            });
        if (e) return e;
        // A bare "Custom" string never gets here, because read_enum refuses a tuple variant given
        // by name.
        out = index == custom ? ScanResolution::custom(bytes[0], bytes[1], bytes[2], bytes[3])
                              : ScanResolution::of(Traits::variants[index]);
        return std::nullopt;
    }
};

// Writes any settings field type; records as nested objects in declaration order.
template <class T>
void write_json_value(JsonWriter& w, const T& v) {
    // The type is chosen at compile time, and the branches mirror those of read_json_value so each
    // field type has a matching reader.
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
        w.unsigned_int(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        w.optional_string(v);
    } else if constexpr (std::is_same_v<T, std::optional<std::array<float, 2>>>) {
        // An empty pair is written as null, which the reader's read_null_or test detects. A
        // present pair goes through the std::array branch as a two-element array.
        if (!v) {
            w.null();
        } else {
            write_json_value(w, *v);
        }
    } else if constexpr (json_detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& item : v) write_json_value(w, item);
        w.end_array();
    } else if constexpr (requires { std::tuple_size<T>::value; }) {
        w.begin_array();
        for (const auto& item : v) write_json_value(w, item);
        w.end_array();
    } else if constexpr (std::is_same_v<T, ScanResolution>) {
        // Custom is written as a one-key object holding the four sizes in block_w, block_h,
        // sample_w, sample_h order. This is the shape JsonEnumNames<ScanResolution> reads; other
        // kinds are written as their bare name.
        if (v.is_custom()) {
            w.begin_object();
            w.key("Custom");
            w.begin_array();
            w.unsigned_int(v.block_w);
            w.unsigned_int(v.block_h);
            w.unsigned_int(v.sample_w);
            w.unsigned_int(v.sample_h);
            w.end_array();
            w.end_object();
        } else {
            w.string(variant_name(v.kind));
        }
    } else if constexpr (SettingsEnum<T>) {
        w.string(variant_name(v));
    } else if constexpr (JsonRecord<T>) {
        w.begin_object();
        // Keys come out in visit_fields order, the same order field_names gives to positional
        // reads.
        v.visit_fields([&](std::string_view key, const auto& field) {
            w.key(key);
            write_json_value(w, field);
        });
        w.end_object();
    } else {
        // sizeof(T) == 0 is always false but depends on T, so the assertion fires only when this
        // branch is instantiated for an unsupported type.
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

}  // namespace tazu
