// Profiles carry arbitrary settings: every extreme value loads and renders
// through the real stages without hanging or crashing the worker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/persist.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using nlohmann::json;

// Replaces every number in the settings body: floats by f, unsigned integers by u
// (u stays within a byte so that byte-sized fields accept it too).
void replace_numbers(json& v, double f, uint64_t u) {
    if (v.is_object() || v.is_array()) {
        for (auto& child : v) replace_numbers(child, f, u);
    } else if (v.is_number_float()) {
        v = f;
    } else if (v.is_number_unsigned()) {
        v = u;
    }
}

TEST(HostileProfile, ExtremeValuesRenderAndFinish) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    install_source(app, 48, 40, 90);
    const double floats[] = {1e30, -1e30, 0.0};
    const uint64_t ints[] = {0, 255};
    for (double f : floats)
        for (uint64_t u : ints)
            for (bool widest : {true, false}) {
                AppProfile p;
                p.settings.pre_render_colors.auto_normalize_on_load = true;
                json v = json::parse(app_profile_to_json(p));
                json& s = v["settings"];
                replace_numbers(s, f, u);
                if (widest) {
                    // The most cells the driver makes, at the default cell size.
                    s["columns"] = UINT64_MAX;
                    s["rows"] = UINT64_MAX;
                    s["auto_rows"] = false;
                    s["preview_scale_x"] = 8;
                    s["preview_scale_y"] = 16;
                } else {
                    s["columns"] = 80;
                    s["preview_scale_x"] = UINT64_MAX;
                    s["preview_scale_y"] = UINT64_MAX;
                }
                write_file(dir / "hostile.json", v.dump());
                app.load_profile_from_path(dir / "hostile.json");
                ASSERT_EQ(app.status_text, "Applying loaded profile: queued.") << f << " " << u;
                pump_until_idle(app, std::chrono::seconds(120));
                ASSERT_FALSE(app.render_busy) << f << " " << u;
                EXPECT_EQ(app.status_text.rfind("Applying loaded profile complete: ", 0), 0u) << app.status_text;
                EXPECT_GT(app.preview_grid.columns, 0u);
                EXPECT_EQ(app.preview_grid.cells.size(), app.preview_grid.columns * app.preview_grid.rows);
            }
}

}  // namespace
}  // namespace tazu
