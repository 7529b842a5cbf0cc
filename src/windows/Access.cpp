#include "windows/Access.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFocusFrame>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QStyleOptionProgressBar>

#include <algorithm>

namespace {
const char* const kDecorative = "tarvexDecorative";

bool isDecorative(const QWidget* w) { return w->property(kDecorative).toBool(); }

// A form's window, as Qt presents a window, less its decorative pictures.
class WindowAccessible : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}

    QAccessible::Role role() const override {
        return widget()->windowType() == Qt::Dialog ? QAccessible::Dialog : QAccessible::Window;
    }
    int childCount() const override { return int(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> list = children();
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? int(children().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
    }

private:
    // The child widgets Qt would list for a window.
    QList<QWidget*> children() const {
        QList<QWidget*> list;
        for (QObject* o : widget()->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (w && !w->isWindow() && !qobject_cast<QFocusFrame*>(w) && !qobject_cast<QMenu*>(w) && !isDecorative(w))
                list.append(w);
        }
        return list;
    }
};

// The bar's value as drawn, with its range; the bar raises the value-change events itself.
class ProgressAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressAccessible(StepProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Value ? bar()->text() : QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }
    QVariant currentValue() const override { return std::clamp(bar()->value(), bar()->minimum(), bar()->maximum()); }
    void setCurrentValue(const QVariant&) override {}  // progress is not the user's to set
    QVariant maximumValue() const override { return bar()->maximum(); }
    QVariant minimumValue() const override { return bar()->minimum(); }
    QVariant minimumStepSize() const override { return 0; }

private:
    StepProgressBar* bar() const { return static_cast<StepProgressBar*>(widget()); }
};

QAccessibleInterface* programInterfaces(const QString& key, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (key == QLatin1String("FormWindow")) return new WindowAccessible(static_cast<QWidget*>(object));
    if (key == QLatin1String("StepProgressBar")) return new ProgressAccessible(static_cast<StepProgressBar*>(object));
    return nullptr;
}

// Tells that a status text appeared: Qt tells of a new text by itself, not of a text shown.
class StatusTextWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            QAccessibleEvent changed(watched, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&changed);
        }
        return QObject::eventFilter(watched, event);
    }
};
}  // namespace

namespace Access {
void install() {
    // Qt keeps a factory once however often it is given.
    QAccessible::installFactory(&programInterfaces);
}

void decorative(QWidget* picture) { picture->setProperty(kDecorative, true); }

void statusTexts(std::initializer_list<QLabel*> labels) {
    static StatusTextWatch* const watch = new StatusTextWatch;  // lives as long as the program
    for (QLabel* l : labels) l->installEventFilter(watch);
}

void textAlternative(QWidget* picture, const QString& words, QWidget* window) {
    picture->setAccessibleName(words);
    picture->setToolTip(words);
    if (window) window->setAccessibleDescription(words);
}
}  // namespace Access

StepProgressBar::StepProgressBar(const QString& accessibleName, QWidget* parent)
    : QProgressBar(parent), value_(QProgressBar::value()) {
    setAccessibleName(accessibleName);
}

int StepProgressBar::stepped(int value) const {
    const qint64 span = qint64(maximum()) - minimum();
    if (span <= 0 || value < minimum() || value > maximum()) return value;
    const qint64 step = (qint64(value) - minimum()) * kSteps / span;
    return static_cast<int>(minimum() + step * span / kSteps);
}

void StepProgressBar::setValue(int value) {
    // As Qt's bar: a value outside the range is ignored, unless the bar is busy (no range).
    if (value == value_ || ((value < minimum() || value > maximum()) && (minimum() != 0 || maximum() != 0))) return;
    value_ = value;
    QProgressBar::setValue(stepped(value));  // an event only when the step changes
    update();
}

void StepProgressBar::setRange(int minimum, int maximum) {
    QProgressBar::setRange(minimum, maximum);
    if (value_ < this->minimum() || value_ > this->maximum())
        value_ = QProgressBar::value();  // reset, as Qt's bar does
    else QProgressBar::setValue(stepped(value_));
    update();
}

QString StepProgressBar::text() const {
    // Qt's own text, for the value drawn.
    if ((minimum() == 0 && maximum() == 0) || value_ < minimum()) return QString();
    const qint64 span = qint64(maximum()) - minimum();
    QLocale l = locale();
    l.setNumberOptions(l.numberOptions() | QLocale::OmitGroupSeparator);
    QString result = format();
    result.replace(QLatin1String("%m"), l.toString(span));
    result.replace(QLatin1String("%v"), l.toString(value_));
    const int percent = span == 0 ? 100 : static_cast<int>((qreal(value_) - minimum()) * 100.0 / span);
    return result.replace(QLatin1String("%p"), l.toString(percent));
}

void StepProgressBar::initStyleOption(QStyleOptionProgressBar* option) const {
    QProgressBar::initStyleOption(option);
    option->progress = value_;
}
