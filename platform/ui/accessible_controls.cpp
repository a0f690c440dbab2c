/*
 * Supplies the accessibility interfaces that Qt hands to screen readers for this folder's
 * controls. Qt calls Factory with a widget, and the class of the widget decides which interface it
 * gets: a clickable button, a row of tabs, a text view or edit, or a plain widget with a fitting
 * role. The interfaces read the live widget on each query and hold no copy of its text or state;
 * only the tab row keeps something of its own, the ids of the tab interfaces it has created.
 * InstallAccessibleFactory has to run before the interfaces are first asked for.
 */
#include "platform/ui/accessible_controls.h"

#include "platform/ui/dialog.h"
#include "platform/ui/status_bar.h"
#include "platform/ui/text_edit.h"
#include "platform/ui/text_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <map>
#include <utility>

namespace orvane::ui {

namespace {

// Captions mark their shortcut letter with '&', which should not be read out: "&Open" becomes
// "Open".
QString WithoutMnemonic(QString text) {
    text.remove(QLatin1Char('&'));
    return text;
}

// Wraps a check box or radio button so that its spoken name, its checked state and its actions all
// come from the button itself.
class CheckableAccessible final : public QAccessibleWidget {
public:
    CheckableAccessible(QAbstractButton* button, QAccessible::Role role)
        : QAccessibleWidget(button, role) {}

    // The live caption, so a renamed control is announced by what it shows now.
    QString text(QAccessible::Text t) const override {
        // A name set explicitly on the widget wins over the caption; the base class returns it.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return WithoutMnemonic(Button()->text());
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = Button()->isChecked();
        return s;
    }

    QStringList actionNames() const override {
        QStringList names;
        // A disabled button does not offer the toggle action, though doAction may still be called
        // with it.
        if (widget()->isEnabled()) {
            names << toggleAction();
        }
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        // Toggle and press both become a click, so the handlers connected to clicked run as well
        // as those connected to toggled.
        if (action == toggleAction() || action == pressAction()) {
            Button()->click(); // does nothing while disabled, as for the mouse
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    // The constructor accepts only a QAbstractButton, so the cast holds.
    QAbstractButton* Button() const { return static_cast<QAbstractButton*>(widget()); }
};

// One tab of a tab bar. Tabs are not QObjects, so the interface knows its tab only as a bar and a
// position: after tabs are moved or removed, it describes whichever tab now sits at that index. A
// client can keep it after the bar or the tab is gone, hence the isValid checks before the bar is
// used.
class TabAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TabAccessible(QTabBar* bar, int index) : m_bar(bar), m_index(index) {}

    bool isValid() const override { return m_bar != nullptr && m_index < m_bar->count(); }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(m_bar.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) {
            return {};
        }
        if (t == QAccessible::Name) {
            return WithoutMnemonic(m_bar->tabText(m_index));
        }
        if (t == QAccessible::Description) {
            return m_bar->tabToolTip(m_index);
        }
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        const QRect tab = m_bar->tabRect(m_index);
        // tabRect is relative to the bar, while accessibility clients expect screen coordinates.
        return {m_bar->mapToGlobal(tab.topLeft()), tab.size()};
    }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.selected = m_index == m_bar->currentIndex();
        s.focusable = m_bar->focusPolicy() != Qt::NoFocus;
        // The selected tab counts as focused only while the bar has the keyboard focus; otherwise
        // a screen reader would see focus in two places.
        s.focused = s.selected && m_bar->hasFocus();
        s.disabled = !m_bar->isTabEnabled(m_index);
        s.invisible = !m_bar->isVisible() || !m_bar->isTabVisible(m_index);
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // This class does not derive from QAccessibleWidget, so it has to hand out its action
        // interface itself, or clients would find no way to press the tab.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action == pressAction() && isValid()) {
            m_bar->setCurrentIndex(m_index);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<QTabBar> m_bar;
    int m_index;
};

// Presents the tab bar as a list whose children are TabAccessible objects, made when first asked
// for and then reused, so a client sees the same object for the same index.
class TabBarAccessible final : public QAccessibleWidget {
public:
    explicit TabBarAccessible(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
    ~TabBarAccessible() override {
        // The tab interfaces are registered by id and have no QObject whose destruction would
        // remove them, so the bar's interface deletes them here.
        for (const auto& [index, id] : m_tabs) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    int childCount() const override { return Bar()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= Bar()->count()) {
            return nullptr;
        }
        // An entry for a removed tab stays in the map. The range check above keeps it from being
        // returned, and it becomes valid again once the bar has a tab at that index.
        if (const auto found = m_tabs.find(index); found != m_tabs.end()) {
            return QAccessible::accessibleInterface(found->second);
        }
        auto* tab = new TabAccessible(Bar(), index);
        m_tabs[index] = QAccessible::registerAccessibleInterface(tab);
        return tab;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Only tabs already handed out by child() can be found, as the comparison is by pointer.
        for (const auto& [index, id] : m_tabs) {
            if (QAccessible::accessibleInterface(id) == child) {
                return index;
            }
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // tabAt returns -1 for a point beside the tabs, which gives no child.
        const int index = Bar()->tabAt(Bar()->mapFromGlobal(QPoint(x, y)));
        return index >= 0 ? child(index) : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        // Without a name of its own, the row is announced by its current tab; with no current tab
        // the text is empty.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return WithoutMnemonic(Bar()->tabText(Bar()->currentIndex()));
        }
        return QAccessibleWidget::text(t);
    }

private:
    QTabBar* Bar() const { return static_cast<QTabBar*>(widget()); }

    // Tab index to registered interface id. Mutable because child() is const yet creates entries.
    mutable std::map<int, QAccessible::Id> m_tabs;
};

// The text for a screen reader: the whole of it, each line whole however the view wraps it,
// with the selection and the caret of the view.
class TextViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    // Offsets in this class count bytes of the view's text. That text is converted as Latin-1, one
    // byte to one character, so an offset means the same place in the returned strings.
    explicit TextViewAccessible(TextView* view)
        : QAccessibleWidget(view, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // The same state code serves views and edits: only a TextEdit is reported as editable.
        s.readOnly = qobject_cast<TextEdit*>(widget()) == nullptr;
        s.editable = !s.readOnly;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            return View()->toPlainText();
        }
        return QAccessibleWidget::text(t);
    }

    // QAccessibleTextInterface
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        // The view has a single selection, so only index 0 can exist. The anchor may lie after the
        // caret when the user selected backwards: anchor 9 and caret 4 are reported as 4 to 9.
        // Without a selection both offsets stay 0.
        if (selectionIndex == 0 && SelectionCount() == 1) {
            *startOffset = static_cast<int>(std::min(View()->SelectionAnchor(), Cursor()));
            *endOffset = static_cast<int>(std::max(View()->SelectionAnchor(), Cursor()));
        }
    }
    int selectionCount() const override { return SelectionCount(); }
    void addSelection(int startOffset, int endOffset) override {
        // There is no second selection to add, so this replaces the current one.
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex == 0) {
            // Collapses the selection onto the caret, which therefore does not move.
            View()->SetSelection(Cursor(), Cursor());
        }
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex == 0) {
            View()->SetSelection(startOffset, endOffset);
        }
    }
    int cursorPosition() const override { return static_cast<int>(Cursor()); }
    void setCursorPosition(int position) override { View()->SetSelection(position, position); }
    QString text(int startOffset, int endOffset) const override {
        const std::string& all = View()->Lines().Text();
        const auto size = static_cast<int>(all.size());
        const int from = std::clamp(startOffset, 0, size);
        // A negative end means the end of the text, and the lower bound of from keeps the length
        // from going negative. With 10 characters, (-2, -1) gives 0 to 10, and (8, 3) gives an
        // empty string at 8.
        const int to = std::clamp(endOffset < 0 ? size : endOffset, from, size);
        return QString::fromLatin1(all.data() + from, to - from);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int* startOffset, int* endOffset) const override {
        // Finds the unit that holds the offset, then the one holding the character just before it.
        // In "abcd" by character, offset 2 starts at 2, so the result is "b", from 1 to 2. A unit
        // that starts at 0 has nothing before it.
        const auto [start, end] = Around(offset, boundaryType);
        (void)end;
        if (start <= 0) {
            *startOffset = *endOffset = 0;
            return {};
        }
        return Unit(start - 1, boundaryType, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int* startOffset, int* endOffset) const override {
        // Units adjoin, so the end of this one is the first offset of the next. At the end of the
        // text the result is empty and both offsets are the character count.
        const auto [start, end] = Around(offset, boundaryType);
        (void)start;
        if (end >= characterCount()) {
            *startOffset = *endOffset = characterCount();
            return {};
        }
        return Unit(end, boundaryType, startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override {
        return Unit(offset, boundaryType, startOffset, endOffset);
    }
    int characterCount() const override { return static_cast<int>(View()->Lines().Size()); }
    QRect characterRect(int offset) const override {
        // The view answers in viewport coordinates; only the corner needs mapping to the screen,
        // the size stays as it is.
        const QRect inViewport = View()->CharacterRect(offset);
        return {View()->viewport()->mapToGlobal(inViewport.topLeft()), inViewport.size()};
    }
    int offsetAtPoint(const QPoint& point) const override {
        return static_cast<int>(View()->OffsetAt(View()->viewport()->mapFromGlobal(point)));
    }
    void scrollToSubstring(int startIndex, int endIndex) override {
        // The start is scrolled to last, so it has the final say when the range does not fit in
        // the view.
        View()->ScrollTo(endIndex);
        View()->ScrollTo(startIndex);
    }
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        (void)offset;
        // The text carries no formatting, so it is reported as a single run without attributes.
        return {};
    }

protected:
    TextView* View() const { return static_cast<TextView*>(widget()); }

private:
    qsizetype Cursor() const { return View()->CursorPosition(); }
    int SelectionCount() const { return View()->SelectionAnchor() != Cursor() ? 1 : 0; }

    // Reports the range and the text from the same pair, so the offsets a client receives match
    // the string.
    QString Unit(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                 int* endOffset) const {
        const auto [start, end] = Around(offset, type);
        *startOffset = start;
        *endOffset = end;
        return text(start, end);
    }

    // The unit of text around offset: a row of the view is a line, a line between line ends a
    // paragraph; a line end belongs to what it ends.
    std::pair<int, int> Around(int offset, QAccessible::TextBoundaryType type) const {
        const text::WrappedLines& lines = View()->Lines();
        const int size = characterCount();
        // The size itself is a permitted offset, since the caret can stand after the last
        // character.
        const auto at = static_cast<std::size_t>(std::clamp(offset, 0, size));
        const auto pair = [](std::size_t from, std::size_t to) {
            return std::pair<int, int>(static_cast<int>(from), static_cast<int>(to));
        };
        switch (type) {
        case QAccessible::CharBoundary:
            // At the end of the text both bounds are equal, which gives an empty unit.
            return pair(at, std::min<std::size_t>(at + 1, lines.Size()));
        case QAccessible::LineBoundary: {
            const int row = lines.RowOf(at);
            // A row ends where the next one begins and the last row ends with the text, so rows
            // leave no gaps.
            return pair(lines.RowBegin(row),
                        row + 1 < lines.Rows() ? lines.RowBegin(row + 1) : lines.Size());
        }
        case QAccessible::ParagraphBoundary:
            // The extra one takes in the line end; the last line may have none, so the result is
            // capped at the size.
            return pair(lines.LineBegin(at), std::min(lines.LineEnd(at) + 1, lines.Size()));
        case QAccessible::WordBoundary:
        case QAccessible::SentenceBoundary: {
            const QString all = View()->toPlainText();
            QTextBoundaryFinder finder(type == QAccessible::WordBoundary
                                           ? QTextBoundaryFinder::Word
                                           : QTextBoundaryFinder::Sentence,
                                       all);
            // For "one two" by word, offset 5 is inside "two": the search back gives 4 and the
            // search forward gives 7. An offset already on a boundary starts its own unit, so
            // offset 4 also gives 4 to 7. The finder returns -1 when no boundary is left, which
            // becomes 0 at the front and the size at the end.
            finder.setPosition(static_cast<qsizetype>(at));
            const qsizetype start =
                finder.isAtBoundary() ? finder.position() : finder.toPreviousBoundary();
            finder.setPosition(static_cast<qsizetype>(at));
            const qsizetype end = finder.toNextBoundary();
            return {static_cast<int>(std::max<qsizetype>(0, start)),
                    static_cast<int>(end < 0 ? size : end)};
        }
        case QAccessible::NoBoundary:
            break;
        }
        // Without a boundary type the unit is the whole text.
        return {0, size};
    }
};

// An edit's text, which the screen reader may also change as typing does.
class TextEditAccessible final : public TextViewAccessible,
                                 public QAccessibleEditableTextInterface {
public:
    explicit TextEditAccessible(TextEdit* edit) : TextViewAccessible(edit) {}

    // Adds the editing interface and leaves other requests to the base class, which still answers
    // for reading the text.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::EditableTextInterface) {
            return static_cast<QAccessibleEditableTextInterface*>(this);
        }
        return TextViewAccessible::interface_cast(type);
    }

    void deleteText(int startOffset, int endOffset) override {
        // The three editing calls share ReplaceRange: a deletion puts in nothing, and an insertion
        // replaces an empty range.
        Edit()->ReplaceRange(startOffset, endOffset, {});
    }
    void insertText(int offset, const QString& text) override {
        Edit()->ReplaceRange(offset, offset, text);
    }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        Edit()->ReplaceRange(startOffset, endOffset, text);
    }

private:
    TextEdit* Edit() const { return static_cast<TextEdit*>(View()); }
};

// Asked with the most derived class name first; answers only for the classes of this folder.
QAccessibleInterface* Factory(const QString& className, QObject* object) {
    // Qt asks again with the names of the base classes when a factory returns null. Requiring the
    // object's own class name limits the work to the first request, and the casts below still
    // recognise classes derived from ours.
    if (object == nullptr || !object->isWidgetType() ||
        className != QLatin1String(object->metaObject()->className())) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (auto* check = qobject_cast<CheckBox*>(object)) {
        return new CheckableAccessible(check, QAccessible::CheckBox);
    }
    if (auto* radio = qobject_cast<RadioButton*>(object)) {
        return new CheckableAccessible(radio, QAccessible::RadioButton);
    }
    if (auto* bar = qobject_cast<TabBar*>(object)) {
        return new TabBarAccessible(bar);
    }
    // TextEdit derives from TextView, so it has to be tested first; otherwise an edit would get
    // the interface that cannot change text.
    if (auto* edit = qobject_cast<TextEdit*>(object)) {
        return new TextEditAccessible(edit);
    }
    if (auto* view = qobject_cast<TextView*>(object)) {
        return new TextViewAccessible(view);
    }
    if (qobject_cast<StatusBar*>(object) != nullptr) {
        return new QAccessibleWidget(widget, QAccessible::StatusBar);
    }
    if (qobject_cast<Dialog*>(object) != nullptr) {
        // A window is a frame to AT-SPI; a page inside one is a panel, not a filler.
        return new QAccessibleWidget(widget,
                                     widget->isWindow() ? QAccessible::Window : QAccessible::Pane);
    }
    // Null leaves the widget to other factories and to Qt's own interfaces.
    return nullptr;
}

} // namespace

TabControl::TabControl(QWidget* parent) : QTabWidget(parent) {
    // QTabWidget requires its tab bar to be replaced before the first tab is added, so this
    // belongs in the constructor.
    setTabBar(new TabBar(this));
}

void InstallAccessibleFactory() {
    // The initialiser of a local static runs once even when calls overlap, so repeated calls do
    // not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(&Factory);
        return true;
    }();
    (void)installed;
}

} // namespace orvane::ui
