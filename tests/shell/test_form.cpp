/*
 * Drives the Form base class and the MsgBox service through Qt windows, using one small form whose
 * counters show which of its handlers ran. A test touches a control or shows, closes or unloads
 * the form, then reads counters and widget pointers to see what was created, kept or destroyed. A
 * modal show or a real message box blocks its caller, so the answer has to be queued with
 * TestSupport::whenIdle before that call. Activations and timer ticks arrive through the event
 * loop, so tests wait for them before checking.
 */
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/config/Settings.h"
#include "windows/Form.h"

namespace {
// The counters and data belong to the form object, not to its window, so they carry on across an
// unload and a second load.
class frmSample : public Form {
public:
    // The name passed here is the one the configure() failure message lists in the last test.
    frmSample() : Form(QStringLiteral("Sample")) {}
    // A Ctl is empty until createControls assigns its widget. Going through it with -> loads the
    // window first, while exists() only asks.
    Ctl<QLabel> lblText{this};
    Ctl<QPushButton> cmdOk{this};
    Ctl<QPushButton> cmdCancel{this};
    Ctl<QTimer> Timer1{this};
    int loads = 0, activations = 0, ticks = 0, oks = 0, cancels = 0;
    // Form_QueryUnload copies this into its cancel flag, so true turns down a close.
    bool refuseClose = false;
    QString data;

protected:
    // Runs once per load and makes new widgets each time. The window w is both their parent and
    // the context of the connections, so widgets and connections end with it while the form that
    // the lambdas capture can live on.
    void createControls(QWidget* w) override {
        lblText = new QLabel(w);
        cmdOk = new QPushButton(QStringLiteral("&OK"), w);
        cmdCancel = new QPushButton(QStringLiteral("&Cancel"), w);
        QObject::connect(cmdOk.get(), &QPushButton::clicked, w, [this] { ++oks; });
        QObject::connect(cmdCancel.get(), &QPushButton::clicked, w, [this] { ++cancels; });
        Timer1 = addTimer(w, [this] { ++ticks; });
        setDefaultButton(cmdOk);
        setCancelButton(cmdCancel);
    }
    void Form_Load() override {
        ++loads;
        // The load number tells a reload from the first load: after an unload the text reads
        // "loaded 2".
        lblText->setText(QStringLiteral("loaded %1").arg(loads));
    }
    void Form_Activate() override { ++activations; }
    void Form_QueryUnload(bool& cancel) override { cancel = refuseClose; }
};
}  // namespace

TEST(Form, DataMembersAloneDoNotLoadTheWindow) {
    frmSample f;
    f.data = QStringLiteral("kept");
    EXPECT_FALSE(f.isLoaded());
    // Must ask with exists(): lblText-> would load the window and raise loads to 1.
    EXPECT_FALSE(f.lblText.exists());
    EXPECT_EQ(f.loads, 0);
}

TEST(Form, UnloadKeepsDataAndTouchingAControlLoadsAnew) {
    frmSample f;
    f.data = QStringLiteral("kept");
    EXPECT_EQ(f.lblText->text(), QStringLiteral("loaded 1"));
    EXPECT_TRUE(f.isLoaded());
    // A QPointer turns null when its label is destroyed, so the comparison at the end cannot be
    // misled by a new label placed at the old address.
    QPointer<QLabel> first = f.lblText.get();

    EXPECT_TRUE(f.unload());
    EXPECT_FALSE(f.isLoaded());
    EXPECT_FALSE(f.lblText.exists());
    EXPECT_EQ(f.data, QStringLiteral("kept"));

    EXPECT_EQ(f.lblText->text(), QStringLiteral("loaded 2"));  // a new control, load ran again
    EXPECT_EQ(f.loads, 2);
    EXPECT_NE(first.data(), f.lblText.get());
}

TEST(Form, RefusedCloseKeepsTheWindowAndItsControls) {
    frmSample f;
    f.show();
    f.refuseClose = true;
    f.window()->close();  // the close box
    EXPECT_TRUE(f.isLoaded());
    EXPECT_TRUE(f.isVisible());
    // Still one load, so the window that refused is the one still there, not a reloaded one.
    EXPECT_EQ(f.loads, 1);
    f.refuseClose = false;
    f.window()->close();
    EXPECT_FALSE(f.isLoaded());
}

TEST(Form, TimersDieWithTheWindow) {
    frmSample f;
    f.Timer1->start(5);
    // At least one tick has to come before the unload, or the equal counts at the end would hold
    // for a timer that never ran.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return f.ticks > 0; }));
    const QPointer<QTimer> timer = f.Timer1.get();
    f.unload();
    // Taken after the unload, so a tick delivered while the event loop runs below would make the
    // counts differ.
    const int seen = f.ticks;
    ASSERT_TRUE(TestSupport::runUntilIdle());
    EXPECT_TRUE(timer.isNull());
    EXPECT_EQ(f.ticks, seen);
}

TEST(Form, ModalShowMakesTheCallerWait) {
    frmSample owner, dialog;
    owner.show();
    bool closedFirst = false;
    // Queued first because the modal show does not return until the dialog is gone. The closure
    // runs inside that call and its unload() ends it.
    TestSupport::whenIdle(
        [&] {
            EXPECT_TRUE(dialog.isVisible());
            closedFirst = true;
            dialog.unload();
        },
        20);
    dialog.show(Form::Show::Modal, &owner);
    EXPECT_TRUE(closedFirst);
    EXPECT_FALSE(dialog.isLoaded());
    // The owner passed to show() lasts for that showing only.
    EXPECT_EQ(dialog.owner(), nullptr);
}

TEST(Form, ModelessShowReturnsAtOnceAndActivates) {
    frmSample f;
    f.show();
    EXPECT_TRUE(f.isVisible());
    // The window is visible as soon as show() returns, but activation is reported later through
    // the event loop.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return f.activations > 0; }));
}

TEST(Form, ActivationCountsOnlyWhenAnotherFormWasActive) {
    frmSample a, b;
    a.show();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return a.activations == 1; }));
    QMessageBox box;  // a message box coming and going is not a new activation
    box.show();
    box.activateWindow();
    // The box must really have taken activation from the form, or coming back to the form would
    // prove nothing.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == &box; }));
    box.close();
    a.window()->activateWindow();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == a.window(); }));
    // A count that must stay at 1 gives no condition to wait for, so pending events are run before
    // it is checked.
    ASSERT_TRUE(TestSupport::runUntilIdle());
    EXPECT_EQ(a.activations, 1);
    b.show();  // another form in between: coming back is
    ASSERT_TRUE(TestSupport::waitUntil([&] { return b.activations == 1; }));
    a.window()->activateWindow();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return a.activations == 2; }));
}

TEST(Form, EnterAndEscapeGoToTheDefaultAndCancelButtons) {
    frmSample f;
    f.show();
    // Both keys go to the window rather than to a button, so only the default and cancel roles set
    // in createControls can turn them into clicks.
    QTest::keyClick(f.window(), Qt::Key_Return);
    QTest::keyClick(f.window(), Qt::Key_Escape);
    EXPECT_EQ(f.oks, 1);
    EXPECT_EQ(f.cancels, 1);
}

TEST(Form, EnterPressesTheFocusedButton) {
    struct Case {
        const char* focus;  // "ok", "cancel", or the window itself
        Qt::Key key;
        int oks, cancels;
    };
    // In the first row Cancel has the focus, so Return clicks it although OK is the default: oks
    // stays 0 and cancels becomes 1.
    const Case cases[] = {
        {"cancel", Qt::Key_Return, 0, 1},
        {"cancel", Qt::Key_Enter, 0, 1},  // the keypad's
        {"ok", Qt::Key_Enter, 1, 0},
        {"window", Qt::Key_Return, 1, 0},  // no button focused: the window's own
    };
    for (const Case& c : cases) {
        // A new form for each row starts both counters at 0.
        frmSample f;
        f.show();
        QWidget* target = f.window();
        // Goes through std::string because == on two char pointers would compare addresses, not
        // text.
        if (c.focus == std::string("ok")) target = f.cmdOk;
        if (c.focus == std::string("cancel")) target = f.cmdCancel;
        target->setFocus();
        QTest::keyClick(target, c.key);  // delivered where the keyboard focus is
        EXPECT_EQ(f.oks, c.oks) << c.focus << " " << c.key;
        EXPECT_EQ(f.cancels, c.cancels) << c.focus << " " << c.key;
    }
}

TEST(Form, ThemeHourglassAndFont) {
    frmSample f;
    f.show();
    f.setHourglass(true);
    EXPECT_TRUE(f.hourglass());
    f.setHourglass(false);
    EXPECT_FALSE(f.hourglass());
    EXPECT_EQ(Form::backColor(), QColor(154, 222, 248));
    // family() gives the family that was asked for, so this holds even where Verdana is not
    // installed and another font is drawn.
    EXPECT_EQ(f.window()->font().family(), QStringLiteral("Verdana"));
}

TEST(MsgBoxService, ScriptedAnswersAndHistory) {
    TestSupport::MsgBoxScript script(vbRetry);
    EXPECT_EQ(MsgBox(QStringLiteral("Try again?"), vbRetryCancel, vbExclamation), vbRetry);
    // An ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Tarvex UK PC Program"));
    EXPECT_EQ(script.texts(), QStringList{QStringLiteral("Try again?")});
}

// Real message boxes: above the active window, wide enough for their caption, and the keyboard
// answers them as on every desktop.
TEST(MsgBoxService, RealBoxesSitAboveTheActiveWindowFitTheirCaptionAndAnswerTheKeyboard) {
    struct Case {
        MsgButtons buttons;
        QMessageBox::StandardButton focus;  // NoButton: leave the focus where the box puts it
        Qt::Key key;
        MsgResult expected;
        const char* caption;  // empty: the program's title
    };
    // Return and Enter press the focused button: with No focused, Return gives vbNo. Escape
    // ignores the focus: with Retry focused it still gives vbCancel.
    const Case cases[] = {
        {vbYesNo, QMessageBox::No, Qt::Key_Return, vbNo, ""},
        {vbOKCancel, QMessageBox::Cancel, Qt::Key_Enter, vbCancel, "Missing Link"},
        {vbYesNo, QMessageBox::Yes, Qt::Key_Return, vbYes, "Error Encountered"},
        {vbRetryCancel, QMessageBox::Retry, Qt::Key_Escape, vbCancel, "Welcome to Tarvex PC Program!"},
        {vbOKOnly, QMessageBox::NoButton, Qt::Key_Return, vbOK, ""},
    };
    frmSample owner;
    owner.show();
    owner.window()->activateWindow();
    // The box attaches to whichever window is active when it opens, so the owner must be active
    // before the transient parent check can hold.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == owner.window(); }));
    MsgBoxService::setResponder({});  // the real dialog
    for (const Case& c : cases) {
        const QString caption = QString::fromLatin1(c.caption);
        const QString shownCaption = caption.isEmpty() ? QStringLiteral("Tarvex UK PC Program") : caption;
        QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        titleFont.setBold(true);
        bool seen = false;
        TestSupport::whenIdle(
            [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                // A failing ASSERT leaves only this closure, not the test.
                ASSERT_NE(box, nullptr);
                seen = true;
                EXPECT_EQ(box->windowTitle(), shownCaption);
                EXPECT_TRUE(box->windowHandle() &&
                            box->windowHandle()->transientParent() == owner.window()->windowHandle());
                // The caption in a bold title font, and room for a title bar's icon and buttons.
                EXPECT_GE(box->width(), QFontMetrics(titleFont).horizontalAdvance(shownCaption) + 100) << c.caption;
                QWidget* target = c.focus == QMessageBox::NoButton ? QApplication::focusWidget() : box->button(c.focus);
                // focusWidget() is null when no window of the application has the keyboard focus;
                // the key then goes to the box itself.
                if (!target) target = box;
                target->setFocus();
                QTest::keyClick(target, c.key);
                if (QApplication::activeModalWidget() == box) box->reject();  // never left open
            },
            20);
        EXPECT_EQ(MsgBox(QStringLiteral("x"), c.buttons, vbQuestion, caption), c.expected) << c.caption;
        EXPECT_TRUE(seen);
    }
}

TEST(MsgBoxService, RetryAnswersItsAccessKey) {
    frmSample owner;
    owner.show();
    MsgBoxService::setResponder({});  // the real dialog
    TestSupport::whenIdle(
        [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->button(QMessageBox::Retry)->text(), QStringLiteral("&Retry"));
            box->activateWindow();
            // Alt+R is a shortcut, and Qt matches those only in the active window.
            EXPECT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == box; }));
            QTest::keyClick(box->windowHandle(), Qt::Key_R, Qt::AltModifier);
            // An access key presses its button with the pressed look first, a moment later.
            TestSupport::waitUntil([&] { return QApplication::activeModalWidget() != box; });
            // Without this a key that had no effect would leave MsgBox blocked for good; now it
            // shows up as a wrong answer instead.
            if (QApplication::activeModalWidget() == box) box->reject();
        },
        20);
    EXPECT_EQ(MsgBox(QStringLiteral("x"), vbRetryCancel, vbInformation, QStringLiteral("Error Encountered")), vbRetry);
}

TEST(Form, RegistryResetDestroysEveryInstanceWithoutItsHandlersAndTheNextIsFresh) {
    frmSample& f = formInstance<frmSample>();
    f.data = QStringLiteral("old");
    f.refuseClose = true;  // a reset does not ask
    f.show();
    QPointer<QWidget> window = f.windowIfLoaded();
    QPointer<QLabel> label = f.lblText.get();
    ASSERT_TRUE(window && window->isVisible());

    // From here f refers to a destroyed form and must not be used. The QPointers stay valid to ask
    // and report the loss as null.
    FormRegistry::reset();
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(label.isNull());

    frmSample& fresh = formInstance<frmSample>();
    EXPECT_FALSE(fresh.isLoaded());
    EXPECT_TRUE(fresh.data.isEmpty());
    EXPECT_FALSE(fresh.refuseClose);
    EXPECT_EQ(&formInstance<frmSample>(), &fresh);
}

TEST(Form, AWindowKeepsTheConfigurationItWasMadeWithAndOnlyLaterOnesSeeAChange) {
    // Has to come before the form is made: the form takes its configuration then, although its
    // window is never loaded here.
    TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 111; });
    const frmSample& made = formInstance<frmSample>();
    // The test that changes it now is told so, rather than passing on what the window never saw.
    EXPECT_NONFATAL_FAILURE(TestSupport::configure([](App::Config& c) { c.timeouts.scaleReplyMs = 222; }),
                            "configure() after these windows were made, which keep their configuration: Sample");
    // The second configure() took effect although it reported a failure: the earlier form keeps
    // 111, and the one built next gets 222.
    EXPECT_EQ(made.config().timeouts.scaleReplyMs, 111);
    const frmSample later;
    EXPECT_EQ(later.config().timeouts.scaleReplyMs, 222);
}
