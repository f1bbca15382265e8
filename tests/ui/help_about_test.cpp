// The Help and About bodies as drawn, and the About page checked by a real HTML parser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/help_about.hpp"
#include "ui/items.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

namespace fs = std::filesystem;

// Builds a string of `s` repeated `n` times; `n` of zero or less gives an empty string. The tests
// use it for the rules of "═", 42 wide in the Help text and 59 wide on the About page.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The texts drawn, in order.
std::vector<std::string> texts(const HeadlessUi& h) {
    std::vector<std::string> out;
    // The recorder holds the items of the last frame drawn, so this returns only that frame's
    // labels, in the order they were recorded.
    for (const ui::DrawnItem& it : h.recorder.items) out.push_back(it.text);
    return out;
}

// Returns the item `h.find` gives for `text`. When there is none it records a non-fatal failure
// naming the text and returns a blank static item, so callers can still read its fields without a
// null check. Any comparison against that blank item then fails as well.
const ui::DrawnItem& item(const HeadlessUi& h, std::string_view text) {
    const ui::DrawnItem* it = h.find(text);
    EXPECT_TRUE(it) << text;
    static const ui::DrawnItem none;
    return it ? *it : none;
}

// The whole help text in the order it is written, one entry per drawn label.
std::vector<std::string> expected_help() {
    // The result has three parts: the shortcut block written out here, the Settings Reference
    // flattened from `tabs`, and the closing tips. Counted out, that is 32 + 91 + 6 = 129 labels.
    std::vector<std::string> t = {"Keyboard Shortcuts", "General",
                                  "Alt+M", "Open Settings window",
                                  "Alt+H", "Open this Help window",
                                  "Alt+S", "Open Save menu",
                                  "Alt+R", "Reset all settings to defaults",
                                  "Alt+U", "Undo last setting change",
                                  "Escape", "Cancel color picking mode",
                                  "Preview Navigation",
                                  "Ctrl+0", "Fit image to window",
                                  "Ctrl++", "Zoom in",
                                  "Ctrl+-", "Zoom out",
                                  "Ctrl+Scroll", "Smooth zoom in/out",
                                  "Click+Drag", "Pan around zoomed image",
                                  "File Operations",
                                  "Ctrl+O", "Open image file",
                                  "Ctrl+S", "Save converted output",
                                  repeat("═", 42), "Settings Reference"};
    // A section of the reference; a null `details` marks the one section whose text is checked by
    // prefix instead of by equality.
    struct S {
        const char *title, *summary, *details;
    };
    struct Tab {
        const char *heading, *intro;
        std::vector<S> sections;
    };
    // Order matters: the flattening below pushes each tab's heading and intro, then three labels
    // per section. CONTROLS gives 2 + 7×3 = 23 labels, and all five tabs together give 91.
    const Tab tabs[] = {
        {"CONTROLS TAB", "Controls how the image is analyzed and converted to characters.",
         {{"Sampling", "How the image is divided into character cells",
           "Higher values = fewer, larger cells = blocky look\nLower values = more, smaller cells = detailed look\n"
           "• Adaptive: Auto-selects best block size\n• Custom: You control block size (W×H) and samples (W×H)"},
          {"Character Detection", "How to pick the best character for each cell",
           "• Average: Simple average - fast, basic results\n• CenterWeighted: Prioritizes center - good for photos\n"
           "• EdgeWeighted: Emphasizes edges - good for line art\n• DominantColor: Most common color - bold look\n"
           "• GradientAware: Detects gradients - smooth shading"},
          {"Color Metric", "How colors are matched to terminal palette",
           "Delta-E metrics measure color difference perceptually:\n• CIE76: Basic Euclidean in Lab space\n"
           "• CIE94: Improved perceptual accuracy\n• CIEDE2000: Best accuracy, slower\n"
           "• OKLab: Modern, perceptually uniform\n• YCbCr: Good for photos, separates luma/chroma\n"
           "• Luma: Luminance only - grayscale matching"},
          {"Edge Outline", "Adds dark borders around detected shapes",
           "Makes output more readable with clear boundaries:\n• None: No edge detection\n"
           "• Sobel: Classic smooth edges\n• Laplacian: Sharper, more pronounced edges\n"
           "• XDoG: Artistic, stylised edges"},
          {"Large Shading (2x2/3x3)", "Multi-cell shading for smoother gradients",
           "Uses multiple character cells together for finer gradation.\n"
           "Creates much smoother gradients than single-cell rendering.\n"
           "Best for: Photos with smooth color transitions"},
          {"Color Fades", "Smooth color transitions between cells",
           "Blend colors between adjacent cells for smoother output.\nWorks best with photos and gradients."},
          {"Artistic Mode", "Preset optimizations for image types",
           "• None: Raw conversion, no enhancements\n• Logo/Text: Clean, high contrast\n"
           "• Photo: Balanced for photographs\n• Scene: Mixed content\n• LineArt: High contrast edges"}}},
        {"RENDER STYLE TAB", "Fine-tunes character selection and color assignment.",
         {{"Outline Priority", "Prefer outline/block characters",
           "Higher = more █ ▓ ▒ characters used\nLower = more standard characters used\nGood for: Detailed images"},
          {"Black Separator Bias", "Use black between color regions",
           "Higher = adds more black/dark separators\nLower = lets background show through\n"
           "Good for: Clean separation of elements"},
          {"Background Restraint", "Darken background areas",
           "Higher = darker backgrounds\nLower = lighter backgrounds\nGood for: Making foreground pop"},
          {"Safe Color Pairs", "Colors that work well together",
           "Higher = conservative color choices\nLower = more adventurous colors\n"
           "Good for: Readable, consistent output"},
          {"Edge Fade Bias", "Fade character colors at edges",
           "Higher = more fade effect\nLower = solid colors\nGood for: Soft, blended look"},
          {"Halfblock Curve Bias", "Use halfblock characters for curves",
           "Higher = more ▀ characters for gradients\nLower = other shading chars\nGood for: Smooth gradients"}}},
        {"PRE-COLOR TAB", "Adjustments applied BEFORE character conversion.",
         {{"Color Space", "Input image color representation",
           "Changes how colors are processed:\n• RGB: Standard Red/Green/Blue\n"
           "• HSL: Hue/Saturation/Lightness - good for color shifts\n"
           "• HSV: Hue/Saturation/Value - good for saturation control\n"
           "• YCbCr: Luma/Chroma - good for photo processing"},
          {"Brightness", "Overall light/dark adjustment", "Makes entire image brighter (+) or darker (-)"},
          {"Contrast", "Difference between light and dark",
           "Higher = more dramatic difference\nLower = flatter, less contrast"},
          {"Gamma", "Mid-tone brightness correction", "Higher = brighter midtones\nLower = darker midtones"},
          {"CLAHE", "Contrast enhancement for local details",
           "Adaptive histogram equalization.\nEnhances local contrast without blowing out globals.\n"
           "Good for: Improving detail in shadows/highlights"}}},
        {"PRE-FX TAB", "Effects applied BEFORE character rendering.",
         {{"Dithering", "Diffusion of color errors", nullptr},
          {"Pixelate", "Mosaic/blur effect", "Creates blocky, retro look.\nHigher = larger blocks"},
          {"Edge Detect", "Highlight edges in source",
           "• Sobel: Standard edge detection\n• Laplacian: Sharp edges\n• XDoG: Extended Difference of Gaussians"},
          {"Posterize", "Reduce number of color levels",
           "Higher = more colors kept\nLower = more posterized (fewer colors)"},
          {"Desaturate", "Convert to grayscale",
           "How much to remove color saturation:\n0% = full color\n100% = pure grayscale"}}},
        {"POST-FX TAB", "Effects applied AFTER character conversion.",
         {{"Glow", "Add bloom/glow effect", "Makes bright characters appear to glow.\nHigher = more glow"},
          {"Scanlines", "CRT-style horizontal lines",
           "Adds dark horizontal lines like old monitors.\nHigher = more pronounced lines"},
          {"Vignette", "Darken corners", "Darkens edges/corners of the image.\nCreates focus on center, vintage look"},
          {"Color Tint", "Shift overall color",
           "Adds a color cast to entire output.\nUse to compensate for displays or create mood"}}},
    };
    for (const Tab& tab : tabs) {
        t.push_back(tab.heading);
        t.push_back(tab.intro);
        for (const S& s : tab.sections) {
            t.push_back(s.title);
            t.push_back(s.summary);
            // Null details become the sentinel "(dithering details)". The test recognises that
            // sentinel at the same index and checks the drawn text loosely instead of by equality.
            t.push_back(s.details ? s.details : "(dithering details)");
        }
    }
    // The second rule closes the reference, then the "Tips" heading and its four tips follow.
    t.push_back(repeat("═", 42));
    t.push_back("Tips");
    for (const char* tip : {"• Hover over any setting in the Settings window for tooltips",
                            "• Use Undo (Alt+U) to revert changes", "• Preview updates automatically when settings change",
                            "• For best results: Start with presets, then fine-tune"})
        t.push_back(tip);
    return t;
}

// Draws the Help body once and compares every drawn label, index by index, with `expected_help`.
// It then checks the colours and kinds of chosen labels and the layout of one shortcut row.
TEST(HelpWindow, TextAsWrittenWithItsColours) {
    HeadlessUi h;
    TazuApp& app = *h.app;
    h.frame_with([&] { ui::help_window_body(app, h.ui); });
    std::vector<std::string> drawn = texts(h);
    const std::vector<std::string> want = expected_help();
    // ASSERT, not EXPECT: on a length mismatch the loop below would index `drawn` out of range.
    ASSERT_EQ(drawn.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "(dithering details)") {
            // The Atkinson line is ours to word; the rest stands as written.
            EXPECT_EQ(drawn[i].rfind("• Floyd-Steinberg: Smooth, classic\n• Ordered: Pattern-based, faster\n• Atkinson", 0),
                      0u)
                << drawn[i];
            // Only requires the banding sentence to appear after some newline, so the wording of
            // the Atkinson line before it may vary.
            EXPECT_NE(drawn[i].find("\nReduces color banding in gradients"), std::string::npos);
            continue;
        }
        EXPECT_EQ(drawn[i], want[i]) << "label " << i;
    }

    // `item` returns the first match, so "Alt+M" here is the chord label, which is drawn as kind
    // "strong".
    EXPECT_EQ(item(h, "Keyboard Shortcuts").color, ui::colors::PINK);
    EXPECT_EQ(item(h, "Alt+M").color, ui::colors::PINK);
    EXPECT_EQ(item(h, "Alt+M").kind, "strong");
    EXPECT_EQ(item(h, "General").color, ui::rgb(132, 255, 146));
    EXPECT_EQ(item(h, "Tips").color, ui::rgb(132, 255, 146));
    EXPECT_EQ(item(h, "Settings Reference").color, ui::colors::AMBER);
    EXPECT_EQ(item(h, "CONTROLS TAB").color, ui::rgb(100, 200, 255));
    EXPECT_EQ(item(h, "Sampling").color, ui::rgb(255, 220, 100));
    EXPECT_EQ(item(h, "How the image is divided into character cells").color, ui::rgb(180, 180, 180));
    EXPECT_EQ(item(h, "Makes entire image brighter (+) or darker (-)").color, ui::rgb(150, 150, 150));
    // Both 42-wide rules share this text, and `item` checks only the first of them, the one above
    // "Settings Reference".
    EXPECT_EQ(item(h, repeat("═", 42)).color, ui::rgb(80, 80, 80));
    // A shortcut row: the chord, then its description on the same line.
    EXPECT_LT(std::abs(item(h, "Ctrl+S").centre().y - item(h, "Save converted output").centre().y), 3.0f);
    // The description begins to the right of the chord's right edge. Together with the centre
    // check above, that places it on the same row and after the chord.
    EXPECT_GT(item(h, "Save converted output").min.x, item(h, "Ctrl+S").max.x);
}

// The Help text must scale with the floating panel font size, while the About page keeps its own
// fixed sizes.
TEST(HelpWindow, FollowsTheFloatingFontSizeAboutKeepsItsSizes) {
    HeadlessUi h;
    TazuApp& app = *h.app;
    // Sets the size, draws two frames of both bodies and measures the line height of one Help
    // label and one About label. The measurement comes from the second frame, which is the last
    // one recorded.
    auto heights = [&](float size) {
        app.set_floating_panel_font_size(size);
        h.frame_with([&] {
            ui::help_window_body(app, h.ui);
            ui::about_window_body(app, h.ui);
        });
        h.frame_with([&] {
            ui::help_window_body(app, h.ui);
            ui::about_window_body(app, h.ui);
        });
        const ui::DrawnItem& help = item(h, "Open Settings window");
        const ui::DrawnItem& about = item(h, "save this page and ship it with the binary");
        return std::pair{help.max.y - help.min.y, about.max.y - about.min.y};
    };
    const auto [help14, about14] = heights(14.0f);
    const auto [help24, about24] = heights(24.0f);
    // The size rises by 10 points, so the Help line must grow by more than 5. The About line must
    // stay exactly the same height.
    EXPECT_GT(help24, help14 + 5.0f);
    EXPECT_EQ(about24, about14);
}

// Draws the About body twice and reads the second frame: title, tagline, lead line, badges, rules,
// green headings, closing line and button, each checked against the one above it.
TEST(AboutWindow, ContentOrderColoursAndColumn) {
    HeadlessUi h;
    TazuApp& app = *h.app;
    h.frame_with([&] { ui::about_window_body(app, h.ui); });
    h.frame_with([&] { ui::about_window_body(app, h.ui); });

    const ui::DrawnItem& title = item(h, "tazukelvaron");
    EXPECT_EQ(title.color, ui::rgb(223, 252, 255));
    // A title more than 40 points tall shows it is drawn in a large font, not in the body size.
    EXPECT_GT(title.max.y - title.min.y, 40.0f);
    const ui::DrawnItem& tagline = item(h, "image → scene-style ansi artwork // maybe");
    EXPECT_EQ(tagline.color, ui::rgb(255, 255, 0));
    EXPECT_GT(tagline.min.y, title.max.y);
    const ui::DrawnItem& lifestyle = item(
        h, "Built for terminals, trouble, and the kind of people who think color codes are a lifestyle choice.");
    EXPECT_EQ(lifestyle.color, ui::rgb(160, 160, 160));
    EXPECT_LE(lifestyle.max.x - lifestyle.min.x, 680.0f);

    const char* badges[] = {"NOT GUARANTEED TO WORK", "NOT EVEN GUARANTEED TO TAKE UP SPACE",
                            "SCENE-APPROVED BAD INTENTIONS"};
    // The three badges share one row below the lead line, each starting 8 points (±0.5) after the
    // previous one ends.
    for (int i = 0; i < 3; ++i) {
        const ui::DrawnItem& b = item(h, badges[i]);
        EXPECT_EQ(b.color, ui::rgb(255, 128, 128));
        EXPECT_GT(b.min.y, lifestyle.max.y);
        if (i > 0) {
            const ui::DrawnItem& prev = item(h, badges[i - 1]);
            EXPECT_NEAR(b.min.x - prev.max.x, 8.0f, 0.5f);
            EXPECT_EQ(b.min.y, prev.min.y);
        }
    }

    // Four rules of 59, the green section headings between them, then the closing lines and the button.
    std::vector<float> rules;
    // Exact text equality means only the 59-wide rules count. Their y positions are kept in draw
    // order, so `rules[0]` is the first drawn and `rules[3]` the last.
    for (const ui::DrawnItem& it : h.recorder.items)
        if (it.text == repeat("═", 59)) {
            rules.push_back(it.min.y);
            EXPECT_EQ(it.color, ui::rgb(80, 80, 80));
        }
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_GT(rules[0], item(h, badges[0]).max.y);
    // Counts items in pure green. Exactly three are expected, and each must lie strictly between
    // the first and last rule.
    int green = 0;
    for (const ui::DrawnItem& it : h.recorder.items)
        if (it.color == ui::rgb(0, 255, 0)) {
            ++green;
            EXPECT_TRUE(it.min.y > rules[0] && it.min.y < rules[3]) << it.text;
        }
    EXPECT_EQ(green, 3);
    const ui::DrawnItem& ship = item(h, "save this page and ship it with the binary");
    EXPECT_EQ(ship.color, ui::rgb(120, 120, 120));
    EXPECT_GT(ship.min.y, rules[3]);
    EXPECT_GT(item(h, "Copy HTML to Clipboard").min.y, ship.max.y);
    for (const ui::DrawnItem& it : h.recorder.items) EXPECT_LE(it.max.x - it.min.x, 680.0f) << it.text;
}

// Two frames lay out the page so the button's centre can be read. Each loop pass is one full
// click: a frame to hover, a frame to press and a frame to release. Two clicks must give two
// identical clipboard entries equal to `about_page_html()`.
TEST(AboutWindow, CopyPutsThePageOnTheClipboardUnchanged) {
    HeadlessUi h;
    TazuApp& app = *h.app;
    auto body = [&] { ui::about_window_body(app, h.ui); };
    h.frame_with(body);
    h.frame_with(body);
    const ImVec2 at = item(h, "Copy HTML to Clipboard").centre();
    // A sentinel value: if copying wrote any status message, it would replace this one.
    app.status_text = "untouched";
    for (int i = 0; i < 2; ++i) {
        h.mouse = at;
        h.frame_with(body);
        h.mouse_down[0] = true;
        h.frame_with(body);
        h.mouse_down[0] = false;
        h.frame_with(body);
    }
    ASSERT_EQ(h.clipboard.size(), 2u);
    EXPECT_EQ(h.clipboard[0], h.clipboard[1]);
    EXPECT_EQ(h.clipboard[0], ui::about_page_html());
    EXPECT_EQ(app.status_text, "untouched");
    // Nothing is written to disk.
    EXPECT_TRUE(!fs::exists(app.paths().output()) || fs::is_empty(app.paths().output()));
}

// In the workbench's own windows: the Help text follows the floating font, the About window keeps its sizes.
TEST(HostedWindows, HelpAndAboutInTheFrameLoop) {
    // Opens Help and About through their Alt shortcuts in the full frame loop, then measures both
    // at 14 and 22 points. With an 8-point rise, the Help line must grow by more than 4 while the
    // About line stays the same.
    HeadlessUi h;
    // The Settings window is closed, so it is not drawn alongside the two windows measured.
    h.app->settings_window_open = false;
    h.frame();
    auto heights = [&](float size) {
        h.app->set_floating_panel_font_size(size);
        h.frames(2);
        const ui::DrawnItem& help = item(h, "Open Settings window");
        const ui::DrawnItem& about = item(h, "save this page and ship it with the binary");
        return std::pair{help.max.y - help.min.y, about.max.y - about.min.y};
    };
    h.press_key(ui::key::H, /*alt*/ true);
    h.press_key(ui::key::A, /*alt*/ true);
    ASSERT_TRUE(h.app->help_window_open);
    ASSERT_TRUE(h.app->about_open);
    const auto [help14, about14] = heights(14.0f);
    const auto [help22, about22] = heights(22.0f);
    EXPECT_GT(help22, help14 + 4.0f);
    EXPECT_EQ(about22, about14);
}

// Runs a program with fixed arguments (no shell); its exit status and what it printed.
std::pair<int, std::string> run(const std::string& program, std::vector<std::string> args, const fs::path& capture) {
    // `argv[0]` is the program name. `args` is taken by value so `data()` yields mutable `char*`,
    // and `execvp` needs the trailing null.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed fork is reported as status -1 with no output.
    const pid_t pid = ::fork();
    if (pid < 0) return {-1, {}};
    if (pid == 0) {
        // O_TRUNC empties the capture file, which is reused across calls. Both stdout and stderr
        // go into it, so error messages come back as output too. If open fails, the child keeps
        // the streams it inherited.
        const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A waitpid error or a child ended by a signal gives -1; otherwise the result is the exit code
    // and whatever the program wrote.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, {}};
    return {WEXITSTATUS(status), read_file(capture)};
}

// Checks that the About page is stable from call to call, parses as HTML with no diagnostics, is
// also well-formed XML, and has the expected head, tables and pills. It must contain no element or
// text that loads anything from elsewhere.
TEST(AboutPage, ParsesAsOneSelfContainedDocument) {
    TempDir dir;
    const std::string html = ui::about_page_html();
    EXPECT_EQ(html, ui::about_page_html());
    const fs::path page = dir / "about.html";
    write_file(page, html);
    const fs::path out = dir / "out.txt";

    // With --noout, xmllint prints only diagnostics, so exit code 0 with empty output means no
    // errors or warnings.
    const auto [html_rc, html_out] = run("xmllint", {"--html", "--noout", page.string()}, out);
    // 127 means the exec itself failed, so the tool is absent rather than the page being at fault.
    ASSERT_NE(html_rc, 127) << "xmllint (libxml2-utils) is not installed";
    EXPECT_EQ(html_rc, 0) << html_out;
    EXPECT_EQ(html_out, "");
    // Every element is closed: the page is also well-formed XML.
    const auto [xml_rc, xml_out] = run("xmllint", {"--noout", page.string()}, out);
    EXPECT_EQ(xml_rc, 0) << xml_out;

    // Runs one XPath query against the page and drops a single trailing newline. On a bad query,
    // the error text captured from stderr becomes the value, so the mismatch shows what went
    // wrong.
    auto xpath = [&](const std::string& expr) {
        std::string v = run("xmllint", {"--html", "--xpath", expr, page.string()}, out).second;
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    };
    EXPECT_EQ(xpath("string(/html/head/title)"), "tazukelvaron // About");
    EXPECT_EQ(xpath("string(/html/@lang)"), "en");
    EXPECT_EQ(xpath("string(//meta[@name='viewport']/@content)"), "width=device-width, initial-scale=1");
    EXPECT_EQ(xpath("count(//style)"), "1");
    // No element that runs or embeds content, and no element at all carrying a src or href
    // attribute.
    EXPECT_EQ(xpath("count(//script|//img|//link|//iframe|//object|//embed|//*[@src]|//*[@href])"), "0");
    const char* heads[] = {"Sysop", "BBS", "Software", "Address"};
    // XPath positions are 1-based, hence `i + 1`: the first row's headers must appear in exactly
    // this order.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(xpath("string(//table/tr[1]/th[" + std::to_string(i + 1) + "])"), heads[i]);
    EXPECT_EQ(xpath("count(//table/tr[1]/th)"), "4");
    EXPECT_EQ(xpath("count(//div[@class='pills']/span)"), "4");
    // `rfind(..., 0) == 0` is a prefix check: the page must begin with the doctype followed by a
    // newline.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_NE(html.find("<meta charset=\"utf-8\" />"), std::string::npos);

    // The style sheet: its variables, overlays, blink and breakpoints; nothing fetched from outside.
    for (const char* rule : {"--bg: #06070a;", "--bg2: #0d1017;", "--panel: rgba(7, 10, 18, 0.92);", "--line: #2ef3ff;",
                             "--pink: #ff4fd8;", "--green: #75ff7a;", "--yellow: #ffe066;", "--white: #e9f1ff;",
                             "--muted: #8ea4c7;", "--red: #ff7070;", "radial-gradient(", "body::before",
                             "body::after", "position: fixed;", "@keyframes blink", "blink 1.2s",
                             "@media (max-width: 900px)", "@media (max-width: 640px)", "max-width: 1120px;",
                             "grid-template-columns: 1fr 1fr;", "monospace;"})
        EXPECT_NE(html.find(rule), std::string::npos) << rule;
    // A raw text search, so it also catches references inside the style sheet, such as `url(` or
    // `@import`, which the element counts above cannot see.
    for (const char* outside : {"url(", "@import", "http://", "https://", "<script", "src=", "href="})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
}

}  // namespace
}  // namespace tazu::test
