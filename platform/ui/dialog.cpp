#include "platform/ui/dialog.h"

#include "platform/ui/accessible_controls.h"
#include "platform/ui/scroll_bar.h"
#include "platform/ui/text_edit.h"
#include "platform/ui/text_view.h"
#include "platform/ui/up_down.h"

#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>

#include <algorithm>
#include <span>
#include <utility>

namespace orvane::ui {

namespace {

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Caption(const ControlTemplate& control) {
    return Text(control.caption);
}

QStringList Items(std::string_view items) {
    if (items.empty()) {
        return {};
    }
    return QString::fromUtf8(items.data(), static_cast<qsizetype>(items.size()))
        .split(QLatin1Char('\n'));
}

bool IsFocusable(ControlKind kind) {
    switch (kind) {
    case ControlKind::GroupBox:
    case ControlKind::Label:
    case ControlKind::HorizontalLine:
        return false;
    default:
        return true;
    }
}

// Controls that show no caption of their own, so a screen reader needs a label for them.
bool NeedsLabel(const ControlTemplate& control) {
    switch (control.kind) {
    case ControlKind::Edit:
    case ControlKind::MultiLineEdit:
    case ControlKind::TextView:
    case ControlKind::TextEdit:
    case ControlKind::DropDownList:
    case ControlKind::UpDown:
        return control.caption.empty();
    default:
        return false;
    }
}

// How far (in dialog units) a label may sit from the control it names.
constexpr int kLabelReach = 16;
// A drop-down list's template height includes its dropped-down part; this much is the closed box.
constexpr int kClosedListHeight = 12;

struct Box {
    int left, top, right, bottom;
};

Box BoxOf(const ControlTemplate& control) {
    const int height = control.kind == ControlKind::DropDownList ? kClosedListHeight : control.cy;
    return {control.x, control.y, control.x + control.cx, control.y + height};
}

// The label a reader of the window takes for the control's: the nearest one on its row to the
// left, or else the nearest one just above it (beside the button that shares its row). -1 if
// none is close enough.
int LabelIndexFor(std::span<const ControlTemplate> controls, std::size_t index) {
    const Box target = BoxOf(controls[index]);
    int best = -1;
    std::pair<int, int> bestScore{};
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlTemplate& label = controls[i];
        if (label.kind != ControlKind::Label || label.caption.empty()) {
            continue;
        }
        const Box box = BoxOf(label);
        const int gapX = std::max({0, box.left - target.right, target.left - box.right});
        const bool sameRow = box.top < target.bottom && target.top < box.bottom;
        std::pair<int, int> score;
        if (sameRow && box.right <= target.left) {
            score = {0, gapX}; // a label on the row comes before any above it
        } else if (box.bottom <= target.top && target.top - box.bottom <= kLabelReach) {
            score = {1 + target.top - box.bottom, gapX};
        } else {
            continue;
        }
        if (gapX <= kLabelReach && (best < 0 || score < bestScore)) {
            best = static_cast<int>(i);
            bestScore = score;
        }
    }
    return best;
}

// The caption of the smallest named group box around the control; empty if none.
QString GroupCaptionFor(std::span<const ControlTemplate> controls, std::size_t index) {
    const Box target = BoxOf(controls[index]);
    QString caption;
    int smallest = 0;
    for (const ControlTemplate& group : controls) {
        if (group.kind != ControlKind::GroupBox || group.caption.empty()) {
            continue;
        }
        const Box box = BoxOf(group);
        const int area = group.cx * group.cy;
        if (box.left <= target.left && box.top <= target.top && target.right <= box.right &&
            target.bottom <= box.bottom && (caption.isEmpty() || area < smallest)) {
            caption = Caption(group);
            smallest = area;
        }
    }
    return caption;
}

} // namespace

Dialog::Dialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QWidget(parent), m_template(dialogTemplate), m_units{} {
    QFont dialogFont = font();
    dialogFont.setPointSize(dialogTemplate.pointSize);
    setFont(dialogFont);
    // A dialog paints its own background, so a page laid over other controls hides them.
    setAutoFillBackground(true);
    m_units = BaseUnitsFor(dialogFont);
    if (!dialogTemplate.caption.empty()) {
        setWindowTitle(QString::fromUtf8(dialogTemplate.caption.data(),
                                         static_cast<qsizetype>(dialogTemplate.caption.size())));
    }

    InstallAccessibleFactory();
    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = createControl(control);
        m_widgets.push_back(widget);
        if (control.style & Style::Hidden) {
            widget->setHidden(true);
        }
        if (control.style & Style::Disabled) {
            widget->setEnabled(false);
        }

        if (IsFocusable(control.kind)) {
            if (control.style & Style::TabStop) {
                widget->setFocusPolicy(Qt::StrongFocus);
                if (previousTabStop != nullptr) {
                    QWidget::setTabOrder(previousTabStop, widget);
                }
                previousTabStop = widget;
            } else {
                widget->setFocusPolicy(Qt::ClickFocus);
            }
        } else {
            widget->setFocusPolicy(Qt::NoFocus);
        }

        if (control.id != kNoId) {
            widget->setObjectName(QStringLiteral("id%1").arg(control.id));
            m_items.insert(control.id, widget);
        }
    }
    NameUncaptionedControls();
    PlaceControls();
}

// A control with a caption is announced by the caption it shows at the time. One without is
// announced by the label the layout puts beside or above it, through the label's buddy
// relation; failing that, by its group box and purpose.
void Dialog::NameUncaptionedControls() {
    const std::span<const ControlTemplate> controls = m_template.controls;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (!NeedsLabel(controls[i])) {
            continue;
        }
        QWidget* widget = m_widgets[i];
        if (const int label = LabelIndexFor(controls, i); label >= 0) {
            auto* labelWidget = static_cast<QLabel*>(m_widgets[static_cast<std::size_t>(label)]);
            // A label has one buddy: the field keeps it, the spin arrows after it get the name.
            if (labelWidget->buddy() == nullptr) {
                labelWidget->setBuddy(widget);
            }
            widget->setAccessibleName(labelWidget->text());
            continue;
        }
        const QString group = GroupCaptionFor(controls, i);
        const QString purpose = Text(controls[i].purpose);
        widget->setAccessibleName(group.isEmpty() || purpose.isEmpty()
                                      ? group + purpose
                                      : group + QStringLiteral(": ") + purpose);
    }
}

void Dialog::PlaceControls() {
    for (std::size_t i = 0; i < m_widgets.size(); ++i) {
        const ControlTemplate& control = m_template.controls[i];
        QWidget* widget = m_widgets[i];
        QRect place = DluToPixels(control.x, control.y, control.cx, control.cy, m_units);
        if (control.kind == ControlKind::DropDownList) {
            // A list's template height includes its dropped-down part.
            place.setHeight(widget->sizeHint().height());
        }
        widget->setGeometry(place);
    }
    // A top-level dialog keeps its template size; a page is sized by its host.
    if (parentWidget() == nullptr) {
        setFixedSize(templateSize());
    } else {
        resize(templateSize());
    }
}

void Dialog::Relayout(DialogBaseUnits units) {
    m_units = units;
    PlaceControls();
}

QWidget* Dialog::createControl(const ControlTemplate& control) {
    const QString caption = Caption(control);
    switch (control.kind) {
    case ControlKind::PushButton: {
        auto* button = new QPushButton(caption, this);
        button->setAutoDefault(false);
        return button;
    }
    case ControlKind::CheckBox:
        return new CheckBox(caption, this);
    case ControlKind::RadioButton:
        return new RadioButton(caption, this);
    case ControlKind::GroupBox: {
        auto* box = new QGroupBox(caption, this);
        box->lower(); // a frame lies behind the controls it frames
        return box;
    }
    case ControlKind::Label: {
        auto* label = new QLabel(caption, this);
        label->setWordWrap((control.style & Style::Wrap) != 0);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(caption, this);
        if (control.style & Style::Number) {
            edit->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[0-9]*")), edit));
        }
        edit->installEventFilter(this);
        return edit;
    }
    case ControlKind::MultiLineEdit: {
        auto* edit = new QPlainTextEdit(this);
        edit->setVerticalScrollBar(new ScrollBar(edit));
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // Filled as what lies beneath it: a range that changes every frame while text comes
        // in then repaints the bar alone, not the box's frame, group box and window beneath.
        edit->verticalScrollBar()->setAutoFillBackground(true);
        edit->setTabChangesFocus(true);
        edit->setProperty("wantReturn", (control.style & Style::WantReturn) != 0);
        edit->installEventFilter(this);
        return edit;
    }
    case ControlKind::TextView:
    case ControlKind::TextEdit: {
        TextView* view = nullptr;
        if (control.kind == ControlKind::TextEdit) {
            auto* edit = new TextEdit(this);
            edit->SetWantReturn((control.style & Style::WantReturn) != 0);
            view = edit;
        } else {
            view = new TextView(this);
        }
        view->setVerticalScrollBar(new ScrollBar(view));
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        view->verticalScrollBar()->setAutoFillBackground(true);
        return view;
    }
    case ControlKind::DropDownList: {
        auto* combo = new QComboBox(this);
        combo->setEditable(false);
        combo->addItems(Items(control.items));
        combo->setCurrentIndex(control.selected);
        return combo;
    }
    case ControlKind::UpDown:
        return new UpDown(this);
    case ControlKind::TabControl:
        return new TabControl(this);
    case ControlKind::HorizontalLine: {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        return line;
    }
    }
    return new QWidget(this);
}

QSize Dialog::templateSize() const {
    return {DluToPixelsX(m_template.cx, m_units), DluToPixelsY(m_template.cy, m_units)};
}

QString Dialog::itemText(int id) const {
    QWidget* widget = item(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return edit->text();
    }
    if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) {
        return text->toPlainText();
    }
    if (auto* view = qobject_cast<TextView*>(widget)) {
        return view->toPlainText();
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        return combo->currentText();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        return button->text();
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    return {};
}

void Dialog::setItemText(int id, const QString& text) {
    QWidget* widget = item(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(text);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        plain->setPlainText(text);
    } else if (auto* view = qobject_cast<TextView*>(widget)) {
        view->setPlainText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    }
}

bool Dialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        // A popup (the edit's own context menu) borrows the focus and gives it back
        // to the same caret: that is no leaving of the field.
        // Filters installed on the application see focus events of objects that are no widgets.
        auto* edit = qobject_cast<QLineEdit*>(watched);
        const int id = edit != nullptr ? m_items.key(edit, kNoId) : kNoId;
        if (id != kNoId) {
            emit killFocus(id);
        }
    } else if (event->type() == QEvent::KeyPress) {
        // A multi-line edit makes new lines on Enter only where the template asks for it.
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (isReturn && qobject_cast<QPlainTextEdit*>(watched) != nullptr &&
            !watched->property("wantReturn").toBool()) {
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace orvane::ui
