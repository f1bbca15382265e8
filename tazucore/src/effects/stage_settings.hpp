// Settings read by the image stages come from user files and may hold NaN. A NaN field
// acts as its default (the neutral value of its step), so no step sees it; infinities
// stay and saturate in the steps' clamps.
#pragma once

#include <cmath>
#include <type_traits>
#include <vector>

namespace tazu {

template <class Record>
Record with_nan_as_default(const Record& in) {
    std::vector<float> defaults;
    defaults.reserve(Record::field_count);
    const Record def{};
    def.visit_fields([&](auto, const auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) defaults.push_back(field);
    });
    Record out = in;
    std::size_t i = 0;
    out.visit_fields([&](auto, auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) {
            if (std::isnan(field)) field = defaults[i];
            ++i;
        }
    });
    return out;
}

}  // namespace tazu
