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
    const double floats[] = {1e30, -1e30, 0.0, 3.4e38, -1.0};
    const uint64_t ints[] = {255, 0, 1};
    for (double f : floats)
        for (uint64_t u : ints) {
            AppProfile p;
            p.settings.pre_render_colors.auto_normalize_on_load = true;
            json v = json::parse(app_profile_to_json(p));
            replace_numbers(v["settings"], f, u);
            v["settings"]["columns"] = UINT64_MAX;
            v["settings"]["rows"] = UINT64_MAX;
            v["settings"]["auto_rows"] = false;
            v["settings"]["preview_scale_x"] = UINT64_MAX;
            v["settings"]["preview_scale_y"] = UINT64_MAX;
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
