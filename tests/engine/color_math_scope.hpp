// Test helper: the colour-math switch set for one scope and restored afterwards.
#pragma once

#include "engine/color.hpp"

namespace tazu::testing_support {

struct ColorMath {
    bool saved;
    explicit ColorMath(bool corrected) : saved(colorspace_corrected()) { set_colorspace_corrected(corrected); }
    ~ColorMath() { set_colorspace_corrected(saved); }
};

}  // namespace tazu::testing_support
