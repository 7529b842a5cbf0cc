#include "windows/Form.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include "core/base/Trace.h"
#include "windows/Access.h"

namespace {
// Fixed-size windows: a title, a close box and (for windows of their own) a minimise button;
// no maximise button, since a window sized to its content has nothing to gain from it.
constexpr Qt::WindowFlags kChrome =
    Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

QString withoutAccessKey(QString text) { return text.remove(QLatin1Char('&')); }

void traceWindow(const Form& form, const QString& what) {
    if (Trace::on()) Trace::line("window", form.className() + QLatin1Char(' ') + what);
}

// The form that last became active. Activation counts only when it moves from one form to
// another: coming back from a message box or from another program is not a new activation.
Form* lastActiveForm = nullptr;

struct RegisteredForm {
    Form* form;
    void (*forget)();
};
std::vector<RegisteredForm>& registeredForms() {
    static std::vector<RegisteredForm> forms;
    return forms;
}
std::shared_ptr<const App::Config>& startedConfig() {
    static std::shared_ptr<const App::Config> config;
    return config;
}

// The platform's own style with a focus frame a keyboard user can see: most styles mark the
// focused button with a 1-pixel shade only.
class FocusFrameStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
        QProxyStyle::drawControl(element, opt, p, w);
        if (element == CE_PushButton && (opt->state & State_HasFocus))
            Form::drawFocusFrame(p, opt->rect.adjusted(1, 1, -1, -1));
    }
    void drawPrimitive(PrimitiveElement element, const QStyleOption* opt, QPainter* p,
                       const QWidget* w) const override {
        QProxyStyle::drawPrimitive(element, opt, p, w);
        if (element == PE_PanelLineEdit && (opt->state & State_HasFocus)) Form::drawFocusFrame(p, opt->rect);
    }
};
}  // namespace

namespace FormRegistry {
void start(std::shared_ptr<const App::Config> config) { startedConfig() = std::move(config); }

void add(Form* form, void (*forget)()) { registeredForms().push_back({form, forget}); }

std::vector<const Form*> made() {
    std::vector<const Form*> forms;
    for (const RegisteredForm& f : registeredForms()) forms.push_back(f.form);
    return forms;
}

void reset() {
    std::vector<RegisteredForm> forms;
    forms.swap(registeredForms());
    for (const RegisteredForm& f : forms) f.forget();
    lastActiveForm = nullptr;
    // Every window goes before any form, so no control's last signal reaches a form that
    // is half destroyed.
    for (const RegisteredForm& f : forms) {
        QPointer<FormWindow> w = f.form->window_;
        f.form->destroyWindow();
        delete w.data();
    }
    for (const RegisteredForm& f : forms) delete f.form;
}
}  // namespace FormRegistry

FormWindow::FormWindow(Form* form)
    : QWidget(nullptr, Qt::Window | kChrome | Qt::WindowMinimizeButtonHint), form_(form) {
    setAttribute(Qt::WA_DeleteOnClose, false);
}

void FormWindow::closeEvent(QCloseEvent* e) {
    // The form decides; if it agrees it destroys this widget itself.
    e->ignore();
    form_->handleCloseRequest();
}

bool FormWindow::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) {
        const bool r = QWidget::event(e);
        form_->handleActivate();
        return r;
    }
    return QWidget::event(e);
}

void FormWindow::keyPressEvent(QKeyEvent* e) {
    if (form_->handleKey(e->key())) {
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

Form::Form(QString caption) : caption_(std::move(caption)), config_(startedConfig()) {
    // Without it every handler would read through a null pointer later, far from the cause.
    if (!config_) qFatal("The window \"%s\" was made before FormRegistry::start", qPrintable(caption_));
}

Form::~Form() { delete window_.data(); }

QFont Form::verdana(bool bold, int pointSize) {
    QFont f(QStringLiteral("Verdana"), pointSize);
    f.setStyleHint(QFont::SansSerif);
    f.setBold(bold);
    return f;
}

void Form::drawFocusFrame(QPainter* p, const QRect& r) {
    const int t = kFocusFrame;
    if (r.width() <= 2 * t || r.height() <= 2 * t) return;
    const QColor c = focusColor();
    p->fillRect(QRect(r.left(), r.top(), r.width(), t), c);
    p->fillRect(QRect(r.left(), r.bottom() - t + 1, r.width(), t), c);
    p->fillRect(QRect(r.left(), r.top(), t, r.height()), c);
    p->fillRect(QRect(r.right() - t + 1, r.top(), t, r.height()), c);
}

void Form::useFocusFrames() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || dynamic_cast<FocusFrameStyle*>(QApplication::style())) return;
    // Wraps a fresh copy of the style in use, so a style chosen on the command line stays.
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    QApplication::setStyle(new FocusFrameStyle(base));
}

QWidget* Form::activeFormWindow() {
    if (auto* active = qobject_cast<FormWindow*>(QApplication::activeWindow()); active && active->isVisible())
        return active;
    if (lastActiveForm && lastActiveForm->window_ && lastActiveForm->window_->isVisible())
        return lastActiveForm->window_;
    return nullptr;
}

void Form::touch() {
    if (window_ || loading_) return;
    loading_ = true;
    useFocusFrames();
    Access::install();
    auto* w = new FormWindow(this);
    window_ = w;
    w->setWindowTitle(caption_);
    w->setFont(verdana());
    w->setAutoFillBackground(true);
    // Set before the controls exist, so each of them inherits it.
    QPalette pal = w->palette();
    for (QPalette::ColorRole r :
         {QPalette::WindowText, QPalette::ButtonText, QPalette::Text, QPalette::PlaceholderText})
        pal.setColor(QPalette::Disabled, r, disabledTextColor());
    w->setPalette(pal);
    placed_ = false;
    createControls(w);
    // The window answers Enter and Escape itself (handleKey), so no button is a default.
    for (auto* b : w->findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    fitToContent(w);
    Form_Load();
    // The texts set on load decide the final size.
    if (window_ == w && w->layout()) w->layout()->activate();
    loading_ = false;
}

void Form::fitToContent(QWidget* w) {
    // Sized to its content and not resizable; the layout keeps the size right when texts or
    // shown controls change later.
    if (QLayout* top = w->layout()) {
        // Running text gets one measure on every window, unless the window chose its own; on a
        // narrow screen, no wider than the screen leaves room for.
        int measure = QFontMetrics(w->font()).averageCharWidth() * kTextColumns;
        if (QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen())
            measure = std::min(measure, s->availableGeometry().width() - 2 * kMargin - kFrameAllowance);
        for (auto* l : w->findChildren<QLabel*>())
            if (l->wordWrap() && l->minimumWidth() == 0) l->setMinimumWidth(measure);
        // Nested layouts inherit the spacing unless they set their own.
        top->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
        top->setSpacing(kSpacing);
        top->setSizeConstraint(QLayout::SetFixedSize);
        top->activate();
    } else {
        w->setFixedSize(w->size());
    }
    // A question's Cancel button answers Escape unless the window chose another.
    if (!cancelButton_)
        for (auto* b : w->findChildren<QPushButton*>())
            if (withoutAccessKey(b->text()) == QLatin1String("Cancel")) cancelButton_ = b;
}

bool Form::unload() {
    if (!window_) return true;
    bool cancel = false;
    Form_QueryUnload(cancel);
    if (cancel || !window_) return !window_;
    Form_Unload();
    destroyWindow();
    return true;
}

QString Form::className() const { return QString::fromLatin1(metaObject()->className()); }

Form* Form::runningJob() {
    for (const RegisteredForm& f : registeredForms())
        if (f.form->jobRunning()) return f.form;
    return nullptr;
}

QString Form::busyNow() {
    for (const RegisteredForm& f : registeredForms())
        if (QString busy = f.form->busyWith(); !busy.isEmpty()) return busy;
    return {};
}

void Form::destroyWindow() {
    if (lastActiveForm == this) lastActiveForm = nullptr;
    // What was shown over this window stays, but no longer above every window of the program. A
    // question still waiting for its answer stays as it is: it must not go behind other windows.
    for (const RegisteredForm& f : registeredForms())
        if (f.form != this && f.form->owner_ == this && f.form->isVisible() && !f.form->window_->isModal())
            f.form->detachFromOwner();
    QPointer<FormWindow> w = window_;
    if (w) traceWindow(*this, QStringLiteral("closed"));
    window_ = nullptr;
    for (CtlBase* c : ctls_) c->reset();
    if (w) {
        for (auto* t : w->findChildren<QTimer*>()) t->stop();
        w->hide();
        w->deleteLater();
    }
    for (auto& loop : modalLoops_)
        if (loop) loop->quit();
    defaultButton_ = nullptr;
    cancelButton_ = nullptr;
    firstFocus_ = nullptr;
    escapeCloses_ = false;
    aboveEvery_ = false;
    owner_ = nullptr;
}

void Form::handleCloseRequest() { unload(); }

void Form::handleActivate() {
    if (!window_ || loading_ || lastActiveForm == this) return;
    lastActiveForm = this;
    Form_Activate();
}

bool Form::handleKey(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // As on every desktop: Enter presses the button that has the focus, else the window's own.
        QPushButton* target = window_ ? qobject_cast<QPushButton*>(window_->focusWidget()) : nullptr;
        if (!target || !target->isVisible()) target = defaultButton_;
        if (target && target->isEnabled()) {
            target->click();
            return true;
        }
        return false;
    }
    if (key == Qt::Key_Escape && cancelButton_ && cancelButton_->isEnabled()) {
        cancelButton_->click();
        return true;
    }
    if (key == Qt::Key_Escape && escapeCloses_ && !cancelButton_) {
        handleCloseRequest();
        return true;
    }
    return false;
}

QWidget* Form::window() {
    touch();
    return window_;
}

void Form::show(Show mode, Form* owner) {
    touch();
    QPointer<FormWindow> w = window_;
    if (!w) return;
    const bool modal = mode != Show::Modeless;
    // A window already open for another owner, or open without waiting for it, shows again:
    // a window takes its modality and its owner only when it appears.
    const bool ownerChanged = owner && owner != owner_;
    if (w->isVisible() && (ownerChanged || (modal && !w->isModal()))) w->hide();
    owner_ = owner;
    if (owner) openedOver_ = owner;
    if (owner && owner->windowIfLoaded()) attachTo(owner);
    if (!placed_) {
        placed_ = true;
        centreOnScreen();
    }
    const bool appearing = !w->isVisible();
    if (appearing) {
        QString how;
        if (modal) how = QStringLiteral("modal");
        if (owner)
            how += (how.isEmpty() ? QString() : QStringLiteral(", ")) + QStringLiteral("over ") + owner->className();
        traceWindow(*this, how.isEmpty() ? QStringLiteral("shown") : QStringLiteral("shown (%1)").arg(how));
    }
    // The focus goes where a user starts, each time the window appears.
    const auto focusFirst = [&] {
        if (appearing && firstFocus_ && firstFocus_->isEnabled()) firstFocus_->setFocus(Qt::OtherFocusReason);
    };
    if (modal) {
        w->setWindowModality(Qt::ApplicationModal);
        w->show();
        w->raise();
        w->activateWindow();
        focusFirst();
        if (mode == Show::ModalNoWait) return;
        QEventLoop loop;
        modalLoops_.push_back(&loop);
        // The modal showing ends when the form unloads or hides.
        loop.exec();  // a nested wait: see core/base/NestedWait.h
        std::erase_if(modalLoops_, [&](const QPointer<QEventLoop>& l) { return l == &loop || !l; });
        if (w) w->setWindowModality(Qt::NonModal);
        return;
    }
    if (appearing && w->isModal()) w->setWindowModality(Qt::NonModal);  // last shown as a question
    w->show();
    w->raise();
    w->activateWindow();
    focusFirst();
    keepDependentsAbove();
}

void Form::attachTo(Form* over) {
    QWidget* w = window_;
    QWidget* o = over ? over->windowIfLoaded() : nullptr;
    if (!w || !o) return;
    o->winId();
    // A window shown for another one is its dialog: on X11 only dialogs carry WM_TRANSIENT_FOR,
    // which keeps them above their owner and out of the task bar. The owner is read when the
    // window is mapped, so a window on screen goes and comes back with its new owner; one
    // mapped with no owner would belong to the whole program, under its other windows.
    const bool wasVisible = w->isVisible();
    const bool sameOwner = w->windowType() == Qt::Dialog && w->windowHandle() &&
                           w->windowHandle()->transientParent() == o->windowHandle();
    if (sameOwner) return;
    if (w->windowType() != Qt::Dialog) w->setWindowFlags(Qt::Dialog | kChrome);  // hides it
    else if (wasVisible) w->hide();
    w->winId();
    if (w->windowHandle() && o->windowHandle()) w->windowHandle()->setTransientParent(o->windowHandle());
    if (wasVisible) {
        // Back where it was, without taking the activation from the window being shown.
        const bool quiet = w->testAttribute(Qt::WA_ShowWithoutActivating);
        w->setAttribute(Qt::WA_ShowWithoutActivating, true);
        w->show();
        w->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
    }
}

void Form::detachFromOwner() {
    QWidget* w = window_;
    owner_ = nullptr;
    if (!w || w->windowType() != Qt::Dialog) return;
    // A dialog without its owner would float above every window of the program (X11 makes it
    // the whole program's dialog): it becomes a window of its own, in the task bar, not raised.
    const QPoint at = w->pos();
    w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    w->setWindowFlags(Qt::Window | kChrome | Qt::WindowMinimizeButtonHint);  // hides it
    w->move(at);
    w->show();
    w->lower();
    w->setAttribute(Qt::WA_ShowWithoutActivating, false);
    traceWindow(*this, QStringLiteral("no longer kept above the window it was shown over"));
}

void Form::keepDependentsAbove() {
    for (const RegisteredForm& f : registeredForms()) {
        Form* d = f.form;
        if (d == this || !d->isVisible() || d->owner_ == this) continue;
        // Shown over this window before it closed and came back; or a message for the whole run.
        if (d->openedOver_ != this && !d->aboveEvery_) continue;
        if (d->window_ && d->window_->isModal()) continue;
        d->owner_ = this;
        d->attachTo(this);
        d->window_->raise();
    }
}

void Form::hide() {
    if (!window_) return;
    if (window_->isVisible()) traceWindow(*this, QStringLiteral("hidden"));
    if (lastActiveForm == this) lastActiveForm = nullptr;
    window_->hide();
    for (auto& loop : modalLoops_)
        if (loop) loop->quit();
}

bool Form::isVisible() const { return window_ && window_->isVisible(); }

void Form::setHourglass(bool on) {
    if (!window_) return;
    if (on) window_->setCursor(Qt::WaitCursor);
    else window_->unsetCursor();
}

bool Form::hourglass() const { return window_ && window_->cursor().shape() == Qt::WaitCursor; }

void Form::minimize() {
    if (window_) window_->showMinimized();
}

void Form::restore() {
    if (window_) window_->showNormal();
}

void Form::centreOnScreen() {
    if (!window_) return;
    QScreen* s = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    // The room left by task bars and panels, less the frame the window gets around it (known
    // once it has been shown; before that, a title bar's worth).
    const QRect r = s->availableGeometry();
    QSize frame = window_->frameGeometry().size() - window_->size();
    const int titleBar = window_->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window_);
    frame = frame.expandedTo(QSize(kFrameAllowance, titleBar + kFrameAllowance));
    fitInto(r.size() - frame);
    if (QLayout* l = window_->layout()) l->activate();  // its final size, before it is placed
    const QSize outer = window_->size() + frame;
    // Centred, and never with its title bar or its buttons off the screen.
    const int x = r.x() + std::max(0, (r.width() - outer.width()) / 2);
    const int y = r.y() + std::max(0, (r.height() - outer.height()) / 2);
    window_->move(x, y);
}

void Form::setCaption(const QString& c) {
    caption_ = c;
    if (window_) window_->setWindowTitle(c);
}

QTimer* Form::addTimer(QWidget* w, std::function<void()> onTick) {
    auto* t = new QTimer(w);
    QObject::connect(t, &QTimer::timeout, w, std::move(onTick));
    return t;
}

void Form::setTimerInterval(QTimer* t, int ms) {
    if (!t) return;
    if (ms <= 0) {
        t->stop();
        t->setInterval(0);
    } else {
        t->start(ms);
    }
}

void Form::nameByLabel(QLabel* label, QWidget* field) {
    label->setBuddy(field);
    field->setAccessibleName(withoutAccessKey(label->text()));
}

void Form::paintBackground(std::initializer_list<QWidget*> widgets) {
    for (QWidget* x : widgets) {
        if (!x) continue;
        QPalette p = x->palette();
        p.setColor(QPalette::Window, backColor());
        p.setColor(QPalette::Button, backColor());
        x->setPalette(p);
        x->setAutoFillBackground(true);
    }
}
