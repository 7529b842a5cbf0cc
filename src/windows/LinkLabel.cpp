/*
 * Keyboard, mouse and screen reader input all end in the same activated() signal; nothing here
 * opens an address, so that is left to whatever is connected to it. The first label constructed
 * also installs the accessibility factory, which gives labels their link interface.
 */
#include "windows/LinkLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "windows/Form.h"

namespace {
// Role and action of the link, for screen readers: a plain label has neither.
class LinkAccessible : public QAccessibleWidget {
public:
    explicit LinkAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Link) {}
    QString text(QAccessible::Text t) const override {
        // The visible text serves as the name unless an accessible name was set.
        if (t == QAccessible::Name) {
            const QString own = widget()->accessibleName();
            return own.isEmpty() ? static_cast<QLabel*>(widget())->text() : own;
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) emit static_cast<LinkLabel*>(widget())->activated();
    }
};

QAccessibleInterface* linkFactory(const QString& className, QObject* o) {
    // The class name check is what makes the later casts to LinkLabel valid; null leaves other
    // objects to Qt's remaining factories.
    if (className == QLatin1String("LinkLabel") && o && o->isWidgetType())
        return new LinkAccessible(static_cast<QWidget*>(o));
    return nullptr;
}
}  // namespace

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // A function-local static runs this once, however many labels are made.
    static const bool installed = (QAccessible::installFactory(linkFactory), true);
    (void)installed;
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    // Room for the focus frame around the text.
    setMargin(Form::kFocusFrame + 1);
}

void LinkLabel::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
        e->accept();
        emit activated();
        return;
    }
    QLabel::keyPressEvent(e);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* e) {
    // A press dragged off the label and released outside does not activate it.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        e->accept();
        emit activated();
        return;
    }
    QLabel::mouseReleaseEvent(e);
}

void LinkLabel::paintEvent(QPaintEvent* e) {
    // The base paints first, so the frame lies on top.
    QLabel::paintEvent(e);
    if (!hasFocus()) return;
    QPainter p(this);
    Form::drawFocusFrame(&p, rect());
}
