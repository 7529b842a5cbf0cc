#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/Form.h"

namespace {
class frmSample : public Form {
public:
    frmSample() : Form(QStringLiteral("Sample")) {}
    Ctl<QLabel> lblText{this};
    Ctl<QPushButton> cmdOk{this};
    Ctl<QPushButton> cmdCancel{this};
    Ctl<QTimer> Timer1{this};
    int loads = 0, activations = 0, ticks = 0, oks = 0, cancels = 0;
    bool refuseClose = false;
    QString data;

protected:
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
    EXPECT_FALSE(f.lblText.exists());
    EXPECT_EQ(f.loads, 0);
}

TEST(Form, UnloadKeepsDataAndTouchingAControlLoadsAnew) {
    frmSample f;
    f.data = QStringLiteral("kept");
    EXPECT_EQ(f.lblText->text(), QStringLiteral("loaded 1"));
    EXPECT_TRUE(f.isLoaded());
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
    EXPECT_EQ(f.loads, 1);
    f.refuseClose = false;
    f.window()->close();
    EXPECT_FALSE(f.isLoaded());
}

TEST(Form, TimersDieWithTheWindow) {
    frmSample f;
    f.Timer1->start(5);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return f.ticks > 0; }));
    f.unload();
    const int seen = f.ticks;
    QTest::qWait(40);
    EXPECT_EQ(f.ticks, seen);
}

TEST(Form, ModalShowMakesTheCallerWait) {
    frmSample owner, dialog;
    owner.show();
    bool closedFirst = false;
    TestSupport::whenIdle([&] {
        EXPECT_TRUE(dialog.isVisible());
        closedFirst = true;
        dialog.unload();
    }, 20);
    dialog.show(Form::Show::Modal, &owner);
    EXPECT_TRUE(closedFirst);
    EXPECT_FALSE(dialog.isLoaded());
    EXPECT_EQ(dialog.owner(), nullptr);
}

TEST(Form, ModelessShowReturnsAtOnceAndActivates) {
    frmSample f;
    f.show();
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(TestSupport::waitUntil([&] { return f.activations > 0; }));
}

TEST(Form, ActivationCountsOnlyWhenAnotherFormWasActive) {
    frmSample a, b;
    a.show();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return a.activations == 1; }));
    QMessageBox box;  // a message box coming and going is not a new activation
    box.show();
    box.activateWindow();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == &box; }));
    box.close();
    a.window()->activateWindow();
    QTest::qWait(30);
    EXPECT_EQ(a.activations, 1);
    b.show();  // another form in between: coming back is
    ASSERT_TRUE(TestSupport::waitUntil([&] { return b.activations == 1; }));
    a.window()->activateWindow();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return a.activations == 2; }));
}

TEST(Form, EnterAndEscapeGoToTheDefaultAndCancelButtons) {
    frmSample f;
    f.show();
    QTest::keyClick(f.window(), Qt::Key_Return);
    QTest::keyClick(f.window(), Qt::Key_Escape);
    EXPECT_EQ(f.oks, 1);
    EXPECT_EQ(f.cancels, 1);
}

TEST(Form, ThemeHourglassAndFont) {
    frmSample f;
    f.show();
    f.setHourglass(true);
    EXPECT_TRUE(f.hourglass());
    f.setHourglass(false);
    EXPECT_FALSE(f.hourglass());
    EXPECT_EQ(Form::backColor(), QColor(154, 222, 248));
    EXPECT_EQ(f.window()->font().family(), QStringLiteral("Verdana"));
}

TEST(MsgBoxService, ScriptedAnswersAndHistory) {
    TestSupport::MsgBoxScript script(vbRetry);
    EXPECT_EQ(MsgBox(QStringLiteral("Try again?"), vbRetryCancel, vbExclamation), vbRetry);
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("Tarvex UK PC Program"));
    EXPECT_EQ(script.texts(), QStringList{QStringLiteral("Try again?")});
}

TEST(Form, RegistryResetDestroysEveryInstanceWithoutItsHandlersAndTheNextIsFresh) {
    frmSample& f = formInstance<frmSample>();
    f.data = QStringLiteral("old");
    f.refuseClose = true;  // a reset does not ask
    f.show();
    QPointer<QWidget> window = f.windowIfLoaded();
    QPointer<QLabel> label = f.lblText.get();
    ASSERT_TRUE(window && window->isVisible());

    FormRegistry::reset();
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(label.isNull());

    frmSample& fresh = formInstance<frmSample>();
    EXPECT_FALSE(fresh.isLoaded());
    EXPECT_TRUE(fresh.data.isEmpty());
    EXPECT_FALSE(fresh.refuseClose);
    EXPECT_EQ(&formInstance<frmSample>(), &fresh);
}
