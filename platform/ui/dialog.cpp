#include "platform/ui/dialog.h"

#include "platform/ui/up_down.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>

namespace orvane::ui {

namespace {

QString Caption(const ControlTemplate& control) {
    return QString::fromUtf8(control.caption.data(),
                             static_cast<qsizetype>(control.caption.size()));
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

    QString lastLabel;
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

        // Controls without a caption of their own are announced by the label before them.
        const QString caption = Caption(control);
        if (control.kind == ControlKind::Label && !caption.isEmpty()) {
            lastLabel = caption;
        }
        widget->setAccessibleName(caption.isEmpty() ? lastLabel : caption);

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
    PlaceControls();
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
        return new QCheckBox(caption, this);
    case ControlKind::RadioButton:
        return new QRadioButton(caption, this);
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
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setTabChangesFocus(true);
        edit->setProperty("wantReturn", (control.style & Style::WantReturn) != 0);
        edit->installEventFilter(this);
        return edit;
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
        return new QTabWidget(this);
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
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    }
}

bool Dialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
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
