/*
 * Runs three full workbench frames with no source and checks the start status message.
 */
#include <gtest/gtest.h>

#include "ui_harness.hpp"

namespace tazu::test {
namespace {

TEST(WorkbenchFrames, FirstFramesRunHeadless) {
    HeadlessUi h;
    h.frames(3);
    EXPECT_EQ(h.app->status_text, "Load a source image to begin.");
}

}  // namespace
}  // namespace tazu::test
