#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QEventLoop;
class QLabel;
class QPainter;
#include <QPushButton>
class QTimer;
class Form;
namespace App {
struct Config;
}
namespace FormRegistry {
void reset();
}

// Top-level widget of a loaded form; forwards close, activation and keys to its Form.
class FormWindow : public QWidget {
    Q_OBJECT
public:
    explicit FormWindow(Form* form);

protected:
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    Form* form_;
};

class CtlBase {
public:
    virtual ~CtlBase() = default;
    virtual void reset() = 0;
};

// A control of a form. Touching it through -> or get() loads the form first, so a handler may
// reach any window's control without loading it by hand; exists() asks without loading.
template <class T>
class Ctl : public CtlBase {
public:
    explicit Ctl(Form* owner);
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;
    Ctl& operator=(T* p) {
        p_ = p;
        return *this;
    }
    T* operator->() const { return get(); }
    T* get() const;
    operator T*() const { return get(); }
    bool exists() const { return !p_.isNull(); }
    void reset() override { p_ = nullptr; }

private:
    Form* owner_;
    QPointer<T> p_;
};

// Base of every window: one global instance per class whose data members live for the
// whole run, while the widget and its controls live from load to unload.
class Form : public QObject {
    Q_OBJECT
public:
    // ModalNoWait keeps input from the other windows as Modal does, but returns at once: a job
    // waiting below the caller (the programming run's exchanges) goes on while the window is open.
    enum class Show { Modeless, Modal, ModalNoWait };

    // Takes the configuration the window set was last started with; it keeps it for its whole life.
    explicit Form(QString caption);
    ~Form() override;

    // What this run is made with, as it was when this window was made.
    const App::Config& config() const { return *config_; }

    bool isLoaded() const { return window_ != nullptr; }
    void touch();  // loads the form when it is not loaded
    void load() { touch(); }
    // Runs the close handler; false when it refused. Otherwise destroys the controls.
    bool unload();
    void show(Show mode = Show::Modeless, Form* owner = nullptr);
    void hide();
    bool isVisible() const;
    QWidget* window();  // loads
    QWidget* windowIfLoaded() const { return window_; }
    Form* owner() const { return owner_; }
    // The window this one was last shown over, even after that window closed.
    Form* openedOver() const { return openedOver_; }

    void setHourglass(bool on);
    bool hourglass() const;
    void minimize();
    void restore();
    void centreOnScreen();
    QString caption() const { return caption_; }
    void setCaption(const QString& c);

    static QColor backColor() { return QColor(154, 222, 248); }
    // Margin around every window's content and spacing between its controls.
    static constexpr int kMargin = 12;
    static constexpr int kSpacing = 8;
    // Width of wrapped text, in average characters of the window's font.
    static constexpr int kTextColumns = 64;
    // What a window manager's frame may add around a window, besides its title bar.
    static constexpr int kFrameAllowance = 8;
    static QFont verdana(bool bold = false, int pointSize = 9);
    // The frame that marks the control with keyboard focus: buttons and text boxes.
    static QColor focusColor() { return QColor(0, 51, 153); }
    static constexpr int kFocusFrame = 2;
    // Text of a control that is switched off: grey enough to tell, dark enough to read (at least
    // 4.5:1 on the window's colour and on white).
    static QColor disabledTextColor() { return QColor(77, 77, 77); }
    static void drawFocusFrame(QPainter* p, const QRect& r);
    // Puts the focus frame into the application's style; every window and message box asks.
    static void useFocusFrames();
    // The form window a message box belongs above: the active one, else the last one active.
    static QWidget* activeFormWindow();

    // The window's class, as the trace names it ("frmWelcome").
    QString className() const;
    // What this window is in the middle of, in words for the trace ("at block 12 of 512
    // (writing)"); empty when nothing. The trace's last line says it when the run ends there.
    virtual QString busyWith() const { return {}; }
    // What the first busy window made so far is in the middle of; empty when none is.
    static QString busyNow();

    // A job that nothing may cut off or hold up (the programming run): while it goes on, a
    // question does not wait for its answer, and ending the program waits for the job to stop
    // between two of its steps.
    virtual bool jobRunning() const { return false; }
    // Stops the running job between two of its steps, then ends the program, saying `why`.
    virtual void endAfterJob(const QString& why) { (void)why; }
    // The window whose job is running; nullptr when none is.
    static Form* runningJob();

    // Hooks used by FormWindow; public so the window can reach them.
    void handleCloseRequest();
    void handleActivate();
    bool handleKey(int key);

protected:
    virtual void createControls(QWidget* w) = 0;
    virtual void Form_Load() {}
    virtual void Form_Activate() {}
    virtual void Form_QueryUnload(bool& cancel) { (void)cancel; }
    virtual void Form_Unload() {}
    // A window whose content can be taller than a small screen makes itself fit into `room`
    // (its part that can scroll gets shorter); the rest are small enough anywhere.
    virtual void fitInto(const QSize& room) { (void)room; }

    // A window-owned timer: stopped (interval 0) until started, destroyed on unload.
    QTimer* addTimer(QWidget* w, std::function<void()> onTick);
    static void setTimerInterval(QTimer* t, int ms);  // 0 stops, otherwise (re)starts

    void paintBackground(std::initializer_list<QWidget*> widgets);
    // A text box is known by its label: the label becomes its buddy, and a screen reader names the
    // box by the label's text.
    static void nameByLabel(QLabel* label, QWidget* field);
    void setDefaultButton(QPushButton* b) { defaultButton_ = b; }
    void setCancelButton(QPushButton* b) { cancelButton_ = b; }
    // Escape asks the window to close, as its close box does (a window without a Cancel button).
    void setEscapeCloses() { escapeCloses_ = true; }
    // A message for the whole run: whatever window comes up after it, it stays above.
    void setAboveEveryWindow() { aboveEvery_ = true; }
    // The control a user presses first: it has the focus each time the window appears.
    void setFirstFocus(QWidget* w) { firstFocus_ = w; }

private:
    template <class T>
    friend class Ctl;
    friend void FormRegistry::reset();
    void registerCtl(CtlBase* c) { ctls_.push_back(c); }
    void destroyWindow();
    void fitToContent(QWidget* w);
    // Stacking: a window shown for another stays above it; when that one closes, it is a window
    // of its own that later windows may cover; when that one comes back, it is above it again.
    void attachTo(Form* over);
    void detachFromOwner();
    void keepDependentsAbove();

    QString caption_;
    std::shared_ptr<const App::Config> config_;
    QPointer<FormWindow> window_;
    bool loading_ = false;
    bool placed_ = false;  // centred on its first showing after a load
    Form* owner_ = nullptr;
    Form* openedOver_ = nullptr;
    bool aboveEvery_ = false;
    std::vector<CtlBase*> ctls_;
    std::vector<QPointer<QEventLoop>> modalLoops_;
    QPointer<QPushButton> defaultButton_;
    QPointer<QPushButton> cancelButton_;
    QPointer<QWidget> firstFocus_;
    bool escapeCloses_ = false;
};

template <class T>
Ctl<T>::Ctl(Form* owner) : owner_(owner) {
    owner_->registerCtl(this);
}

template <class T>
T* Ctl<T>::get() const {
    owner_->touch();
    return p_.data();
}

// The global form instances. The program never destroys them, so a window's data members
// keep their values between one showing and the next; reset() destroys them all, without running their handlers, so the
// next instance() of each makes a fresh one (tests use it to start each case from scratch).
namespace FormRegistry {
// The configuration every window made from now on is given; main() starts the set once. A
// window already made keeps the one it was made with.
void start(std::shared_ptr<const App::Config> config);
void add(Form* form, void (*forget)());
void reset();
// The windows made since the last reset, in the order they were made.
std::vector<const Form*> made();
}  // namespace FormRegistry

// One lazily created global instance per form class.
template <class T>
T& formInstance() {
    static T* instance = nullptr;
    if (!instance) {
        instance = new T();
        FormRegistry::add(instance, [] { instance = nullptr; });
    }
    return *instance;
}
