#pragma once

#include <QFont>
#include <QRect>

namespace orvane::ui {

// Dialog units scale with the dialog's font: four horizontal units make one
// average character width and eight vertical units one character height, so a
// layout keeps its proportions and its captions fit at any font size.
struct DialogBaseUnits {
    double cx; // average character width in pixels
    double cy; // character height in pixels
};

DialogBaseUnits BaseUnitsFor(const QFont& font);

// The same units enlarged by factor, for a window that must make room for a page.
DialogBaseUnits Scaled(DialogBaseUnits units, double factor);

// Rounded to whole pixels per edge, so neighbouring controls that touch in
// dialog units still touch in pixels.
int DluToPixelsX(int x, DialogBaseUnits units);
int DluToPixelsY(int y, DialogBaseUnits units);
QRect DluToPixels(int x, int y, int cx, int cy, DialogBaseUnits units);

} // namespace orvane::ui
