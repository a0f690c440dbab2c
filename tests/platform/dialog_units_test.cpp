#include "platform/ui/dialog_units.h"

#include <gtest/gtest.h>

namespace {

using orvane::ui::DialogBaseUnits;
using orvane::ui::DluToPixels;

// Whole and fractional base units: a window enlarged to make room for a page
// ends up with fractional ones, where independent rounding of left and width
// would open or close one-pixel gaps.
constexpr DialogBaseUnits kUnits[] = {{6, 13}, {7, 16}, {6.5, 13.7}, {7.37, 15.29}, {9.1, 19.9}};

TEST(DluToPixels, ControlsThatTouchInDialogUnitsTouchInPixels) {
    for (const DialogBaseUnits units : kUnits) {
        for (int x = 0; x < 60; ++x) {
            for (int cx = 1; cx < 40; ++cx) {
                SCOPED_TRACE(testing::Message()
                             << units.cx << "x" << units.cy << " at " << x << " width " << cx);
                const QRect left = DluToPixels(x, x, cx, cx, units);
                const QRect right = DluToPixels(x + cx, x + cx, 7, 7, units);
                ASSERT_EQ(left.x() + left.width(), right.x());
                ASSERT_EQ(left.y() + left.height(), right.y());
            }
        }
    }
}

TEST(DluToPixels, FourUnitsAreOneCharacterWideAndEightOneCharacterHigh) {
    const DialogBaseUnits units{7, 16};
    EXPECT_EQ(DluToPixels(4, 8, 40, 80, units), QRect(7, 16, 70, 160));
    // 523 x 323 units at 6.5 x 13.7 pixels: 849.875 and 553.1375 round to the nearest pixel.
    EXPECT_EQ(DluToPixels(0, 0, 523, 323, {6.5, 13.7}).size(), QSize(850, 553));
}

} // namespace
