#pragma once

#include "platform/ui/dialog_template.h"
#include "platform/ui/dialog_units.h"

#include <QHash>
#include <QWidget>

#include <vector>

namespace orvane::ui {

// A window built from a dialog template: every control of the template becomes
// a Qt widget at its place, in template order (which is also the keyboard
// order), and can be looked up by its numeric id.
class Dialog : public QWidget {
    Q_OBJECT
public:
    explicit Dialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);

    const DialogTemplate& dialogTemplate() const { return m_template; }
    DialogBaseUnits baseUnits() const { return m_units; }

    QWidget* item(int id) const { return m_items.value(id); }
    template <class T> T* itemAs(int id) const { return qobject_cast<T*>(item(id)); }

    QString itemText(int id) const;
    void setItemText(int id, const QString& text);

    // Size of the whole template in pixels.
    QSize templateSize() const;

    // Places every control again with other base units, for a window that
    // must grow to make room for a page it hosts.
    void Relayout(DialogBaseUnits units);

signals:
    // An edit of the dialog lost the keyboard focus.
    void killFocus(int id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* createControl(const ControlTemplate& control);
    void PlaceControls();
    void NameUncaptionedControls();

    const DialogTemplate& m_template;
    DialogBaseUnits m_units;
    QHash<int, QWidget*> m_items;
    std::vector<QWidget*> m_widgets; // one per control, in template order
};

} // namespace orvane::ui
