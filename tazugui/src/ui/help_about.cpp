// The Help window's shortcut and settings reference, and the About window with its HTML page.
#include "ui/help_about.hpp"

#include <string_view>

#include <imgui_internal.h>

#include "ui/items.hpp"
#include "ui/theme.hpp"

namespace tazu::ui {

namespace {

// Builds the text of the Help window and the About window, and returns the About page as one
// standalone HTML document. Help content lives in static tables of shortcut groups, settings-tab
// sections and tips, and help_window_text walks them in order through the shortcut and
// help_section helpers. The About window draws a fixed-width wrapped column of credits, then a
// button that copies the HTML page through the app's clipboard port. The two public body functions
// put each text inside a scrolling child region that fills the window.
constexpr ImU32 HELP_GROUP = rgb(132, 255, 146);
constexpr ImU32 HELP_TAB = rgb(100, 200, 255);
constexpr ImU32 SECTION_TITLE = rgb(255, 220, 100);
constexpr ImU32 SECTION_SUMMARY = rgb(180, 180, 180);
constexpr ImU32 SECTION_DETAILS = rgb(150, 150, 150);
constexpr ImU32 RULE = rgb(80, 80, 80);

// ═ repeated: 42 for the Help window, 59 for the About window.
std::string rule_line(int n) {
    // Appends the three-byte UTF-8 sequence of the box-drawing character n times, so 42 repeats
    // give a 126-byte string; n of zero or less gives an empty string.
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u2550";
    return s;
}

// Small text drawn slanted: the faces have no italic, so the glyph quads are sheared.
void small_italic(std::string_view s, ImU32 color) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Notes the vertex count before drawing so that the shear below touches only the vertices that
    // ui::small adds, not earlier content in the same draw list.
    const int first = dl->VtxBuffer.Size;
    ui::small(s, color);
    // The baseline is the bottom of the item just drawn, so bottom vertices stay put and each
    // vertex moves right by 0.2 px per pixel above it; a vertex 10 px above the baseline moves 2
    // px right.
    const float base = GImGui->LastItemData.Rect.Max.y;
    for (int i = first; i < dl->VtxBuffer.Size; ++i) dl->VtxBuffer[i].pos.x += (base - dl->VtxBuffer[i].pos.y) * 0.2f;
}

// One shortcut line: the chord in bold pink monospace, then the description on the same line.
void shortcut(std::string_view chord, std::string_view description) {
    ui::strong(chord, colors::PINK, TextStyle::Monospace);
    ui::same_line();
    ui::text(description);
}

// One settings entry: a yellow bold title, a slanted grey summary, smaller darker details, then a
// 4 px vertical gap before the next entry.
void help_section(std::string_view title, std::string_view summary, std::string_view details) {
    ui::strong(title, SECTION_TITLE);
    small_italic(summary, SECTION_SUMMARY);
    ui::small(details, SECTION_DETAILS);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

// Both fields view string literals in the table below, so they stay valid for the whole run.
struct ShortcutRow {
    std::string_view chord, description;
};
// A titled block of shortcut rows, drawn in the order written.
struct ShortcutGroup {
    std::string_view title;
    std::initializer_list<ShortcutRow> rows;
};

// One setting's help text; details may hold embedded newlines and bullet characters, which are
// drawn as written.
struct Section {
    std::string_view title, summary, details;
};
// One settings tab: a capitalised heading, a single intro line, and its sections in display order.
struct TabBlock {
    std::string_view heading, intro;
    std::initializer_list<Section> sections;
};

// The array order is the display order. Rows are plain text, so editing them changes only what the
// Help window shows.
const ShortcutGroup SHORTCUT_GROUPS[] = {
    {"General",
     {{"Alt+M", "Open Settings window"},
      {"Alt+H", "Open this Help window"},
      {"Alt+S", "Open Save menu"},
      {"Alt+R", "Reset all settings to defaults"},
      {"Alt+U", "Undo last setting change"},
      {"Escape", "Cancel color picking mode"}}},
    {"Preview Navigation",
     {{"Ctrl+0", "Fit image to window"},
      {"Ctrl++", "Zoom in"},
      {"Ctrl+-", "Zoom out"},
      {"Ctrl+Scroll", "Smooth zoom in/out"},
      {"Click+Drag", "Pan around zoomed image"}}},
    {"File Operations", {{"Ctrl+O", "Open image file"}, {"Ctrl+S", "Save converted output"}}},
};

// One block per settings tab, shown in this order below the shortcuts; the long detail strings are
// broken by their own newlines and wrapped further by the window width.
const TabBlock TAB_BLOCKS[] = {
    {"CONTROLS TAB",
     "Controls how the image is analyzed and converted to characters.",
     {
         {"Sampling", "How the image is divided into character cells",
          "Higher values = fewer, larger cells = blocky look\n"
          "Lower values = more, smaller cells = detailed look\n"
          "\u2022 Adaptive: Auto-selects best block size\n"
          "\u2022 Custom: You control block size (W\u00d7H) and samples (W\u00d7H)"},
         {"Character Detection", "How to pick the best character for each cell",
          "\u2022 Average: Simple average - fast, basic results\n"
          "\u2022 CenterWeighted: Prioritizes center - good for photos\n"
          "\u2022 EdgeWeighted: Emphasizes edges - good for line art\n"
          "\u2022 DominantColor: Most common color - bold look\n"
          "\u2022 GradientAware: Detects gradients - smooth shading"},
         {"Color Metric", "How colors are matched to terminal palette",
          "Delta-E metrics measure color difference perceptually:\n"
          "\u2022 CIE76: Basic Euclidean in Lab space\n"
          "\u2022 CIE94: Improved perceptual accuracy\n"
          "\u2022 CIEDE2000: Best accuracy, slower\n"
          "\u2022 OKLab: Modern, perceptually uniform\n"
          "\u2022 YCbCr: Good for photos, separates luma/chroma\n"
          "\u2022 Luma: Luminance only - grayscale matching"},
         {"Edge Outline", "Adds dark borders around detected shapes",
          "Makes output more readable with clear boundaries:\n"
          "\u2022 None: No edge detection\n"
          "\u2022 Sobel: Classic smooth edges\n"
          "\u2022 Laplacian: Sharper, more pronounced edges\n"
          "\u2022 XDoG: Artistic, stylised edges"},
         {"Large Shading (2x2/3x3)", "Multi-cell shading for smoother gradients",
          "Uses multiple character cells together for finer gradation.\n"
          "Creates much smoother gradients than single-cell rendering.\n"
          "Best for: Photos with smooth color transitions"},
         {"Color Fades", "Smooth color transitions between cells",
          "Blend colors between adjacent cells for smoother output.\n"
          "Works best with photos and gradients."},
         {"Artistic Mode", "Preset optimizations for image types",
          "\u2022 None: Raw conversion, no enhancements\n"
          "\u2022 Logo/Text: Clean, high contrast\n"
          "\u2022 Photo: Balanced for photographs\n"
          "\u2022 Scene: Mixed content\n"
          "\u2022 LineArt: High contrast edges"},
     }},
    {"RENDER STYLE TAB",
     "Fine-tunes character selection and color assignment.",
     {
         {"Outline Priority", "Prefer outline/block characters",
          "Higher = more \u2588 \u2593 \u2592 characters used\n"
          "Lower = more standard characters used\n"
          "Good for: Detailed images"},
         {"Black Separator Bias", "Use black between color regions",
          "Higher = adds more black/dark separators\n"
          "Lower = lets background show through\n"
          "Good for: Clean separation of elements"},
         {"Background Restraint", "Darken background areas",
          "Higher = darker backgrounds\n"
          "Lower = lighter backgrounds\n"
          "Good for: Making foreground pop"},
         {"Safe Color Pairs", "Colors that work well together",
          "Higher = conservative color choices\n"
          "Lower = more adventurous colors\n"
          "Good for: Readable, consistent output"},
         {"Edge Fade Bias", "Fade character colors at edges",
          "Higher = more fade effect\n"
          "Lower = solid colors\n"
          "Good for: Soft, blended look"},
         {"Halfblock Curve Bias", "Use halfblock characters for curves",
          "Higher = more \u2580 characters for gradients\n"
          "Lower = other shading chars\n"
          "Good for: Smooth gradients"},
     }},
    {"PRE-COLOR TAB",
     "Adjustments applied BEFORE character conversion.",
     {
         {"Color Space", "Input image color representation",
          "Changes how colors are processed:\n"
          "\u2022 RGB: Standard Red/Green/Blue\n"
          "\u2022 HSL: Hue/Saturation/Lightness - good for color shifts\n"
          "\u2022 HSV: Hue/Saturation/Value - good for saturation control\n"
          "\u2022 YCbCr: Luma/Chroma - good for photo processing"},
         {"Brightness", "Overall light/dark adjustment", "Makes entire image brighter (+) or darker (-)"},
         {"Contrast", "Difference between light and dark",
          "Higher = more dramatic difference\n"
          "Lower = flatter, less contrast"},
         {"Gamma", "Mid-tone brightness correction",
          "Higher = brighter midtones\n"
          "Lower = darker midtones"},
         {"CLAHE", "Contrast enhancement for local details",
          "Adaptive histogram equalization.\n"
          "Enhances local contrast without blowing out globals.\n"
          "Good for: Improving detail in shadows/highlights"},
     }},
    {"PRE-FX TAB",
     "Effects applied BEFORE character rendering.",
     {
         {"Dithering", "Diffusion of color errors",
          "\u2022 Floyd-Steinberg: Smooth, classic\n"
          "\u2022 Ordered: Pattern-based, faster\n"
          "\u2022 Atkinson: Light, contrasty - the classic early Macintosh look\n"
          "Reduces color banding in gradients"},
         {"Pixelate", "Mosaic/blur effect",
          "Creates blocky, retro look.\n"
          "Higher = larger blocks"},
         {"Edge Detect", "Highlight edges in source",
          "\u2022 Sobel: Standard edge detection\n"
          "\u2022 Laplacian: Sharp edges\n"
          "\u2022 XDoG: Extended Difference of Gaussians"},
         {"Posterize", "Reduce number of color levels",
          "Higher = more colors kept\n"
          "Lower = more posterized (fewer colors)"},
         {"Desaturate", "Convert to grayscale",
          "How much to remove color saturation:\n"
          "0% = full color\n"
          "100% = pure grayscale"},
     }},
    {"POST-FX TAB",
     "Effects applied AFTER character conversion.",
     {
         {"Glow", "Add bloom/glow effect",
          "Makes bright characters appear to glow.\n"
          "Higher = more glow"},
         {"Scanlines", "CRT-style horizontal lines",
          "Adds dark horizontal lines like old monitors.\n"
          "Higher = more pronounced lines"},
         {"Vignette", "Darken corners",
          "Darkens edges/corners of the image.\n"
          "Creates focus on center, vintage look"},
         {"Color Tint", "Shift overall color",
          "Adds a color cast to entire output.\n"
          "Use to compensate for displays or create mood"},
     }},
};

// Each tip already starts with its own bullet, so help_window_text prints them as they are.
constexpr std::string_view TIPS[] = {
    "\u2022 Hover over any setting in the Settings window for tooltips",
    "\u2022 Use Undo (Alt+U) to revert changes",
    "\u2022 Preview updates automatically when settings change",
    "\u2022 For best results: Start with presets, then fine-tune",
};

// Draws, in order: the shortcut groups, a rule, the settings reference by tab, another rule, and
// the tips. A separator follows each group, and one follows each tab's section list.
void help_window_text() {
    ui::heading("Keyboard Shortcuts", colors::PINK);
    ui::separator();
    for (const ShortcutGroup& g : SHORTCUT_GROUPS) {
        ui::strong(g.title, HELP_GROUP);
        // Each group's rows sit directly under its green title, with no gap between rows.
        for (const ShortcutRow& r : g.rows) shortcut(r.chord, r.description);
        ui::separator();
    }
    ui::text(rule_line(42), RULE);
    ui::heading("Settings Reference", colors::AMBER);
    ui::separator();
    for (const TabBlock& t : TAB_BLOCKS) {
        ui::strong(t.heading, HELP_TAB);
        ui::text(t.intro);
        ui::separator();
        // Sections of a tab are separated only by the 4 px gap that help_section adds, not by
        // separators.
        for (const Section& s : t.sections) help_section(s.title, s.summary, s.details);
        ui::separator();
    }
    ui::text(rule_line(42), RULE);
    ui::strong("Tips", HELP_GROUP);
    for (std::string_view tip : TIPS) ui::text(tip);
}

// ------------------------------------------------------------------ About

constexpr float ABOUT_COLUMN_WIDTH = 680.0f;
// Colour of the About window's section headings; ABOUT_NAME marks the names in credit rows.
constexpr ImU32 ABOUT_GREEN = rgb(0, 255, 0);
constexpr ImU32 ABOUT_NAME = rgb(96, 225, 255);

// The About page: one self-contained document (no script, image or outside resource).
constexpr std::string_view ABOUT_PAGE_HTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8" />
<meta name="viewport" content="width=device-width, initial-scale=1" />
<title>tazukelvaron // About</title>
<style>
:root {
  --bg: #06070a;
  --bg2: #0d1017;
  --panel: rgba(7, 10, 18, 0.92);
  --line: #2ef3ff;
  --pink: #ff4fd8;
  --green: #75ff7a;
  --yellow: #ffe066;
  --white: #e9f1ff;
  --muted: #8ea4c7;
  --red: #ff7070;
  --mono: "DejaVu Sans Mono", "Cascadia Mono", Consolas, "Liberation Mono", Menlo, monospace;
}
* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; }
body {
  min-height: 100vh;
  color: var(--white);
  font-family: var(--mono);
  font-size: 15px;
  line-height: 1.55;
  background:
    radial-gradient(circle at 15% 10%, rgba(46, 243, 255, 0.14), transparent 40%),
    radial-gradient(circle at 85% 20%, rgba(255, 79, 216, 0.12), transparent 45%),
    radial-gradient(circle at 50% 100%, rgba(117, 255, 122, 0.08), transparent 50%),
    linear-gradient(180deg, var(--bg), var(--bg2));
}
body::before {
  content: "";
  position: fixed;
  inset: 0;
  pointer-events: none;
  z-index: 2;
  background: repeating-linear-gradient(0deg, rgba(255, 255, 255, 0.035) 0, rgba(255, 255, 255, 0.035) 1px, transparent 1px, transparent 3px);
}
body::after {
  content: "";
  position: fixed;
  inset: 0;
  pointer-events: none;
  z-index: 3;
  mix-blend-mode: screen;
  background: linear-gradient(90deg, rgba(255, 0, 60, 0.05), rgba(0, 255, 255, 0.04) 50%, rgba(40, 80, 255, 0.05));
}
@keyframes blink {
  0%, 49% { opacity: 1; }
  50%, 100% { opacity: 0.15; }
}
.wrap {
  position: relative;
  z-index: 1;
  max-width: 1120px;
  margin: 0 auto;
  padding: 32px 28px 48px;
}
.strip {
  display: flex;
  flex-wrap: wrap;
  justify-content: space-between;
  gap: 12px;
  padding: 8px 14px;
  border: 1px solid var(--line);
  background: var(--panel);
  color: var(--muted);
  font-size: 12px;
  letter-spacing: 0.14em;
  text-transform: uppercase;
}
.dot {
  display: inline-block;
  width: 9px;
  height: 9px;
  margin-right: 8px;
  border-radius: 50%;
  background: var(--red);
  box-shadow: 0 0 8px var(--red);
  animation: blink 1.2s steps(1, end) infinite;
}
.hero { padding: 44px 0 28px; }
.hero h1 {
  margin: 0;
  font-size: 64px;
  line-height: 1.05;
  letter-spacing: 0.06em;
  text-transform: uppercase;
  color: var(--white);
  text-shadow: 3px 0 0 rgba(255, 79, 216, 0.55), -3px 0 0 rgba(46, 243, 255, 0.55);
}
.tagline { margin: 14px 0 4px; font-size: 20px; color: var(--yellow); }
.sub { margin: 0 0 20px; color: var(--muted); }
.pills { display: flex; flex-wrap: wrap; gap: 10px; }
.pill {
  padding: 4px 12px;
  border: 1px solid var(--red);
  border-radius: 999px;
  color: var(--red);
  font-size: 12px;
  letter-spacing: 0.08em;
}
.pill.contact { border-color: var(--green); color: var(--green); }
.grid {
  display: grid;
  grid-template-columns: 1fr 1fr;
  gap: 22px;
  margin-top: 22px;
}
.panel {
  padding: 22px 24px;
  border: 1px solid rgba(46, 243, 255, 0.45);
  background: var(--panel);
  box-shadow: 0 0 24px rgba(46, 243, 255, 0.08);
}
.panel h2 {
  margin: 0 0 14px;
  font-size: 15px;
  letter-spacing: 0.16em;
  text-transform: uppercase;
  color: var(--green);
}
.panel p { margin: 0 0 12px; }
.name { color: var(--line); font-weight: bold; }
.contact-box {
  margin-top: 16px;
  padding: 12px 14px;
  border: 1px dashed var(--pink);
  color: var(--pink);
}
.thanks { margin: 0; padding-left: 18px; }
.thanks li { margin-bottom: 8px; }
.boards { margin-top: 22px; }
table { width: 100%; border-collapse: collapse; }
th, td {
  padding: 8px 10px;
  border-bottom: 1px solid rgba(142, 164, 199, 0.25);
  text-align: left;
  vertical-align: top;
}
th {
  color: var(--yellow);
  font-weight: normal;
  letter-spacing: 0.12em;
  text-transform: uppercase;
}
.footer {
  margin-top: 34px;
  text-align: center;
  color: var(--muted);
  font-size: 12px;
}
@media (max-width: 900px) {
  .grid { grid-template-columns: 1fr; }
  .hero h1 { font-size: 44px; }
}
@media (max-width: 640px) {
  .wrap { padding: 18px 12px 32px; }
  .panel { padding: 14px 14px; }
  .strip { padding: 6px 8px; }
  .hero { padding: 26px 0 18px; }
  .hero h1 { font-size: 32px; }
}
</style>
</head>
<body>
<div class="wrap">
  <div class="strip">
    <span>tazukelvaron // scene about file</span>
    <span>made by the tazukelvaron crew</span>
    <span><span class="dot"></span>offline / bundle-ready / single file</span>
  </div>
  <div class="hero">
    <h1>tazukelvaron</h1>
    <p class="tagline">image &#8594; scene-style ansi artwork // maybe</p>
    <p class="sub">built for Windows x64 and Linux x64 // version 0.1.0</p>
    <div class="pills">
      <span class="pill">not guaranteed to work</span>
      <span class="pill">not even guaranteed to take up space</span>
      <span class="pill">scene-approved bad intentions</span>
      <span class="pill contact">contact: leave a message for the sysop</span>
    </div>
  </div>
  <div class="grid">
    <div class="panel">
      <h2>About this program</h2>
      <p><span class="name">tazukelvaron</span> turns raster images into scene-style ANSI art: CP437 cells in 16 or 256 colours, six conversion modes, JavaScript plugins, and ANSI, BIN, XBIN and PNG output.</p>
      <p>Built for terminals, trouble, and the kind of people who think color codes are a lifestyle choice.</p>
      <div class="contact-box">contact // leave a message for the sysop on your home board</div>
    </div>
    <div class="panel">
      <h2>Thanks</h2>
      <ul class="thanks">
        <li><span class="name">the ANSI scene</span> for forty years of art packs, NFOs and late nights</li>
        <li><span class="name">Dear ImGui, GLFW, GTK</span> for the window this page sits in</li>
        <li><span class="name">SpiderMonkey</span> for running the plugins</li>
        <li><span class="name">oneTBB, stb, libwebp</span> for the threads and the pixels</li>
        <li><span class="name">DejaVu</span> for the faces on screen</li>
      </ul>
    </div>
  </div>
  <div class="panel boards">
    <h2>Boards</h2>
    <table>
      <tr><th>Sysop</th><th>BBS</th><th>Software</th><th>Address</th></tr>
      <tr><td><span class="name">you</span></td><td>your board here</td><td>any software</td><td>telnet://bbs.example.org:23</td></tr>
      <tr><td><span class="name">someone</span></td><td>the board you grew up on</td><td>still online somewhere</td><td>ask around</td></tr>
    </table>
  </div>
  <div class="footer">-- tazukelvaron, signing off // save this page and ship it with the binary</div>
</div>
</body>
</html>
)html";

// A name and its line of text, drawn side by side by about_names.
struct Credit {
    std::string_view name, text;
};

// Draws each row as a bold light-blue name followed by its text in light grey on the same line; an
// empty list draws nothing.
void about_names(std::initializer_list<Credit> rows) {
    for (const Credit& c : rows) {
        ui::strong(c.name, ABOUT_NAME);
        ui::same_line();
        ui::text(c.text, rgb(200, 200, 200));
    }
}

void about_badge_row() {
    // The three warning badges from the HTML page's pills, drawn small in a light red on one row.
    constexpr ImU32 badge = rgb(255, 128, 128);
    ui::small("NOT GUARANTEED TO WORK", badge);
    // same_line gets 8.0f between badges; if the column is too narrow, the row grows past the wrap
    // width and the child's horizontal scrollbar takes over.
    ui::same_line(8.0f);
    ui::small("NOT EVEN GUARANTEED TO TAKE UP SPACE", badge);
    ui::same_line(8.0f);
    ui::small("SCENE-APPROVED BAD INTENTIONS", badge);
}

void copy_about_html_button(TazuApp& app) {
    // The port is checked before it is called, so with no clipboard port the button still draws
    // but a click does nothing. Each click builds a fresh copy of the page with about_page_html.
    if (ui::button("Copy HTML to Clipboard") && app.ports().set_clipboard_text)
        app.ports().set_clipboard_text(about_page_html());
}

void about_window_text(TazuApp& app) {
    // The group makes the whole page one item, so its width is at least the width of the spacer on
    // the next line.
    ImGui::BeginGroup();
    // A zero-height spacer the full column width holds the group 680 px wide even when every line
    // of text is shorter.
    ImGui::Dummy(ImVec2(ABOUT_COLUMN_WIDTH, 0.0f));
    // The wrap position is in window-local coordinates, counted from the current cursor; with the
    // cursor at x = 8, text wraps at x = 688.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ABOUT_COLUMN_WIDTH);

    // The title and tagline use proportional faces at fixed sizes (42 and 18) instead of the
    // window's usual text size.
    ui::text_at("tazukelvaron", FontSpec{Family::Proportional, 42.0f}, rgb(223, 252, 255));
    ui::text_at("image \u2192 scene-style ansi artwork // maybe", FontSpec{Family::Proportional, 18.0f},
                rgb(255, 255, 0));
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    ui::text("made by the tazukelvaron crew, one cell at a time", rgb(200, 200, 200));
    ui::text("built for Windows x64 and Linux x64 // version 0.1.0", rgb(180, 180, 180));
    ui::text(
        "Built for terminals, trouble, and the kind of people who think color codes are a lifestyle choice.",
        rgb(160, 160, 160));
    ImGui::Dummy(ImVec2(0.0f, 12.0f));
    about_badge_row();
    ImGui::Dummy(ImVec2(0.0f, 16.0f));
    // The 59-character rule closes the intro and, below, each section, so its width roughly
    // matches the column.
    ui::text(rule_line(59), RULE);

    ui::strong("ABOUT THIS PROGRAM", ABOUT_GREEN);
    ui::text(
        "tazukelvaron turns raster images into scene-style ANSI art: CP437 cells in 16 or 256 colours, six "
        "conversion modes, JavaScript plugins, and ANSI, BIN, XBIN and PNG output.",
        rgb(200, 200, 200));
    // The contact line is drawn as a credit row so it gets the same name-and-text styling as the
    // thanks and boards.
    about_names({{"contact", "leave a message for the sysop on your home board"}});
    ui::text(rule_line(59), RULE);

    ui::strong("THANKS", ABOUT_GREEN);
    about_names({{"the ANSI scene", "for forty years of art packs, NFOs and late nights"},
                 {"Dear ImGui, GLFW, GTK", "for the window this page sits in"},
                 {"SpiderMonkey", "for running the plugins"},
                 {"oneTBB, stb, libwebp", "for the threads and the pixels"},
                 {"DejaVu", "for the faces on screen"}});
    ui::text(rule_line(59), RULE);

    ui::strong("BOARDS", ABOUT_GREEN);
    // The HTML page's board table becomes two credit rows: the board name, then its software and
    // address joined on one line.
    about_names({{"your board here", "any software // telnet://bbs.example.org:23"},
                 {"the board you grew up on", "still online somewhere // ask around"}});
    ui::text(rule_line(59), RULE);

    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    ui::text("-- tazukelvaron, signing off", rgb(150, 150, 150));
    ui::text("save this page and ship it with the binary", rgb(120, 120, 120));
    ImGui::Dummy(ImVec2(0.0f, 16.0f));
    // The copy button sits at the end of the column, after the footer, so it scrolls with the
    // page.
    copy_about_html_button(app);

    // Pop the wrap position and end the group in the reverse order of the pushes above; an
    // unbalanced pair here would throw off every item drawn after this window.
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

}  // namespace

void help_window_body(TazuApp& app, UiContext&) {
    // Both style guards are made before the child is begun, so every line of help text inside it
    // gets the floating-panel font size and wrapping.
    FloatingSurfaceTextStyle style(app.floating_panel_font_size);
    // Long lines wrap at the window's edge, whatever its width and the zoom.
    WrappedLabels wrapped;
    // A size of zero on both axes fills the rest of the window. EndChild runs whether or not
    // BeginChild returned true, as Dear ImGui requires.
    if (ImGui::BeginChild("help_scroll", ImVec2(0.0f, 0.0f))) help_window_text();
    ImGui::EndChild();
}

void about_window_body(TazuApp& app, UiContext&) {
    // Unlike the Help window, the About column has a fixed 680 px width, so this child gets a
    // horizontal scrollbar for windows narrower than the column rather than rewrapping.
    if (ImGui::BeginChild("about_scroll", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar))
        about_window_text(app);
    ImGui::EndChild();
}

// Returns a new std::string copy of the constant page each call; the copy button passes it to the
// clipboard port.
std::string about_page_html() { return std::string(ABOUT_PAGE_HTML); }

}  // namespace tazu::ui
