// Every window of the program, loaded as a customer meets it: sized to its content, not
// resizable, no text cut off; question windows answer Escape with Cancel.
#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "TestSupport.h"
#include "core/config/Settings.h"
#include "core/download/DownloadEngine.h"
#include "windows/BlockedWindows.h"
#include "windows/ShellOpen.h"
#include "windows/frmCheckScale.h"
#include "windows/frmChoosePort.h"
#include "windows/frmDisplay.h"
#include "windows/frmDownload.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmHelp.h"
#include "windows/frmQuit.h"
#include "windows/frmStartUp.h"
#include "windows/frmSuccess.h"
#include "windows/frmSuccessUpdate.h"
#include "windows/frmVersion.h"
#include "windows/frmWelcome.h"

namespace {

// Loads a window and brings it into the state to look at (the longest texts it shows).
using Opener = Form& (*)();

struct WindowCase {
    const char* name;
    Opener open;
    bool question = false;  // a window that asks: Escape answers Cancel
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

Form& downloadSaving() {
    // The texts as the window makes them from the engine's reports.
    frmDownload& d = frmDownload::instance();
    d.StatusLabel->setText(QStringLiteral("Saving:"));
    d.SourceLabel->setText(FitCaption(d.SourceLabel, QStringLiteral("TarvexUK_APROM.hex from downloads.tarvex.co.uk")));
    d.ToLabel->setText(FitCaption(d.ToLabel, QStringLiteral("/home/customer/.local/share/Tarvex/TarvexUK_APROM.hex")));
    DownloadProgress p;
    p.received = 987'654'321;
    p.announced = 1'987'654'321;
    p.rate = 123'456'792.0f;  // a float holds this one exactly
    p.timeLeft = 3 * 3600 + 59 * 60 + 59;
    d.TimeLabel->setText(downloadTimeText(p));
    d.RateLabel->setText(downloadRateText(p));
    return d;
}

Form& displayRunning() {
    frmDisplay& d = frmDisplay::instance();
    d.lblStatus->setText(QStringLiteral("Updating scale with latest postage rates and services..."));
    d.ProgressBar1->show();
    return d;
}

Form& versionOffered() {
    // As the version check leaves it when the server names a newer program.
    frmVersion& v = frmVersion::instance();
    v.lblProg->setText(QStringLiteral("Version 5.0"));
    v.lblLatest->setText(QStringLiteral("Version 5.1"));
    v.cmdDownloadPCProg->setEnabled(true);
    v.cmdExit->setEnabled(true);
    return v;
}

Form& completionDone() {
    frmSuccessUpdate& f = frmSuccessUpdate::instance();
    for (int i = 0; i <= 10; ++i) f.Timer1_Timer();
    return f;
}

// One line per window (and per state worth looking at).
const WindowCase kWindows[] = {
    {"StartUp", []() -> Form& { return frmStartUp::instance(); }},
    {"NotConnected", []() -> Form& { return frmNotConnected::instance(); }},
    {"ChoosePort", []() -> Form& { return frmChoosePort::instance(); }},
    {"Welcome", []() -> Form& { return frmWelcome::instance(); }},
    {"Version", versionOffered},
    {"Help", []() -> Form& { return frmHelp::instance(); }},
    {"Quit", []() -> Form& { return frmQuit::instance(); }, true},
    {"ErrorScaleCom2", []() -> Form& { return frmErrorScaleCom2::instance(); }},
    {"ErrorScaleCom", []() -> Form& { return frmErrorScaleCom::instance(); }},
    {"CheckScale", []() -> Form& { return frmCheckScale::instance(); }},
    {"Download", []() -> Form& { return frmDownload::instance(); }, true},
    {"DownloadSaving", downloadSaving},
    {"Success", []() -> Form& { return frmSuccess::instance(); }},
    {"Display", []() -> Form& { return frmDisplay::instance(); }},
    {"DisplayRunning", displayRunning},
    {"SuccessUpdate", []() -> Form& { return frmSuccessUpdate::instance(); }},
    {"SuccessUpdateDone", completionDone},
};

// What of a control's content does not fit into it; empty when all of it does.
QString clipped(QWidget* c) {
    if (auto* l = qobject_cast<QLabel*>(c)) {
        const QRect box = l->contentsRect();
        if (!l->pixmap().isNull()) {
            const QSizeF need = l->pixmap().deviceIndependentSize();
            return need.width() <= box.width() && need.height() <= box.height() ? QString() : QStringLiteral("picture");
        }
        if (l->text().isEmpty()) return {};
        const int flags = (l->wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine) | Qt::AlignLeft | Qt::AlignTop;
        const QRect need = l->fontMetrics().boundingRect(QRect(0, 0, box.width(), 100000), flags, l->text());
        return need.width() <= box.width() && need.height() <= box.height() ? QString() : l->text();
    }
    if (auto* b = qobject_cast<QAbstractButton*>(c)) {
        const QSize need = b->sizeHint();
        return need.width() <= b->width() && need.height() <= b->height() ? QString() : b->text();
    }
    return {};
}

class Windows : public ::testing::TestWithParam<WindowCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Nothing leaves the machine: every address is a port nobody listens on.
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort());
        TestSupport::configure([&](App::Config& c) {
            c.programFolder = dir_.path();
            c.settings = Settings();
            c.settings.probeUrl = nowhere + QLatin1Char('/');
            c.settings.webServer = c.settings.downloadServer = nowhere;
            c.settings.gatewayKey = QStringLiteral("KEY");
        });
    }

    QTemporaryDir dir_;
    // Questions the windows ask on the way are answered: Yes where it is asked, otherwise Cancel.
    TestSupport::MsgBoxScript answers_{[](const MsgBoxCall& c) { return c.buttons == vbYesNo ? vbYes : vbCancel; }};
};

TEST_P(Windows, FixedSizeWithEveryTextShown) {
    Form& form = GetParam().open();
    QWidget* w = form.window();
    ASSERT_NE(w->layout(), nullptr);
    w->layout()->activate();
    EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "resizable";
    EXPECT_EQ(w->size(), w->minimumSize());
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
    for (QWidget* c : w->findChildren<QWidget*>()) {
        if (!c->isVisibleTo(w)) continue;
        EXPECT_EQ(clipped(c).toStdString(), "")
            << "cut off in a " << c->metaObject()->className() << " of " << c->width() << "x" << c->height();
        EXPECT_TRUE(w->rect().contains(QRect(c->mapTo(w, QPoint(0, 0)), c->size())))
            << "outside the window: " << c->metaObject()->className();
    }
}

// On any screen, a small one scaled to 200 % too: the whole window, frame and all, on the screen.
TEST_P(Windows, FitsOnTheScreen) {
    Form& form = GetParam().open();
    form.show();
    QWidget* w = form.window();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return w->isVisible(); }));
    const QRect room = w->screen()->availableGeometry();
    QString widest;  // what makes it wide, when it is too wide
    int widestWidth = 0;
    for (QWidget* c : w->findChildren<QWidget*>())
        if (c->isVisibleTo(w) && c->sizeHint().width() > widestWidth && !c->findChild<QWidget*>()) {
            widestWidth = c->sizeHint().width();
            widest = QStringLiteral("%1 %2 (%3 wide)")
                         .arg(QString::fromLatin1(c->metaObject()->className()), c->property("text").toString(),
                              QString::number(widestWidth));
        }
    EXPECT_TRUE(room.contains(w->frameGeometry()))
        << "window " << w->frameGeometry().width() << "x" << w->frameGeometry().height() << " at "
        << w->frameGeometry().x() << "," << w->frameGeometry().y() << " on a screen of " << room.width() << "x"
        << room.height() << "; widest: " << widest.toStdString();
    for (auto* b : w->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(w)) continue;
        EXPECT_TRUE(room.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size()))) << b->text().toStdString();
    }
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    auto lum = [](const QColor& c) {
        auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Switched off (as while a download or a scan runs), every text stays readable: at least 4.5:1
// against what it is drawn on, in the colours the window gives it and in the pixels drawn.
TEST_P(Windows, DisabledTextCanBeRead) {
    Form& form = GetParam().open();
    form.show();
    QWidget* w = form.window();
    w->setEnabled(false);
    for (QWidget* c : w->findChildren<QWidget*>()) {
        if (!c->isVisibleTo(w)) continue;
        const QPalette& p = c->palette();
        const char* kind = c->metaObject()->className();
        QPalette::ColorRole fg, bg;
        if (qobject_cast<QLineEdit*>(c)) {
            fg = QPalette::Text, bg = QPalette::Base;
        } else if (qobject_cast<QAbstractButton*>(c)) {
            fg = QPalette::ButtonText, bg = QPalette::Button;
        } else if (auto* l = qobject_cast<QLabel*>(c); l && l->pixmap().isNull() && !l->text().isEmpty()) {
            fg = QPalette::WindowText, bg = QPalette::Window;
            // The drawn label: its darkest pixel against its background.
            const QImage img = l->grab().toImage();
            const QColor back = p.color(QPalette::Disabled, bg);
            double best = 1;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) best = std::max(best, contrast(img.pixelColor(x, y), back));
            EXPECT_GE(best, 4.5) << kind << " \"" << l->text().toStdString() << "\" as drawn";
        } else {
            continue;
        }
        EXPECT_GE(contrast(p.color(QPalette::Disabled, fg), p.color(QPalette::Disabled, bg)), 4.5)
            << kind << " " << p.color(QPalette::Disabled, fg).name().toStdString() << " on "
            << p.color(QPalette::Disabled, bg).name().toStdString();
        // Still told apart from the enabled text.
        EXPECT_NE(p.color(QPalette::Disabled, fg), p.color(QPalette::Active, fg)) << kind;
    }
}

class Questions : public Windows {};

TEST_P(Questions, EscapeAnswersCancel) {
    Form& form = GetParam().open();
    form.show();
    QTest::keyClick(form.window(), Qt::Key_Escape);
    EXPECT_FALSE(form.isLoaded());
}

std::vector<WindowCase> questions() {
    std::vector<WindowCase> q;
    for (const WindowCase& c : kWindows)
        if (c.question) q.push_back(c);
    return q;
}

std::string nameOf(const ::testing::TestParamInfo<WindowCase>& i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Each, Windows, ::testing::ValuesIn(kWindows), nameOf);
INSTANTIATE_TEST_SUITE_P(Each, Questions, ::testing::ValuesIn(questions()), nameOf);

TEST(Welcome, BlinkingBannerKeepsTheWindowStill) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    QPixmap banner(300, 60);
    banner.fill(Qt::red);
    w.ImgBanner->setPixmap(banner);
    w.Timer2_Timer();  // shown
    ASSERT_TRUE(TestSupport::runUntilIdle());
    const QSize shown = w.window()->size();
    EXPECT_GE(shown.height(), 60);
    w.Timer2_Timer();  // hidden
    ASSERT_TRUE(TestSupport::runUntilIdle());
    EXPECT_FALSE(w.ImgBanner->isVisible());
    EXPECT_EQ(w.window()->size(), shown);
}

// Whether a control shows the focus frame: the frame's colour, at least its thickness, inward
// from the middle of every side.
bool focusFramed(QWidget* c) {
    const QImage img = c->grab().toImage();
    const qreal dpr = img.devicePixelRatio();
    const int depth = qRound(4 * dpr), need = qRound(Form::kFocusFrame * dpr);
    auto longestRun = [&](QPoint from, QPoint step) {
        int best = 0, run = 0;
        for (int i = 0; i < depth; ++i) {
            run = img.pixelColor(from + step * i) == Form::focusColor() ? run + 1 : 0;
            best = std::max(best, run);
        }
        return best;
    };
    const int w = img.width(), h = img.height();
    return longestRun({0, h / 2}, {1, 0}) >= need && longestRun({w - 1, h / 2}, {-1, 0}) >= need &&
           longestRun({w / 2, 0}, {0, 1}) >= need && longestRun({w / 2, h - 1}, {0, -1}) >= need;
}

TEST(Focus, OnlyTheFocusedButtonOrLinkBoxShowsTheFrame) {
    frmCheckScale& c = frmCheckScale::instance();
    c.show();
    c.window()->activateWindow();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == c.window(); }));
    QWidget* const controls[] = {c.txtLink, c.cmdContinue, c.cmdExit};
    for (QWidget* focused : controls) {
        focused->setFocus();
        ASSERT_TRUE(TestSupport::waitUntil([&] { return focused->hasFocus(); }));
        for (QWidget* x : controls)
            EXPECT_EQ(focusFramed(x), x == focused)
                << x->metaObject()->className() << " while " << focused->metaObject()->className() << " has the focus";
    }
}

// What a keyboard user meets: focus where Enter should act, Escape to leave, Tab to every control.
void activate(Form& f) {
    f.show();
    f.window()->activateWindow();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QApplication::activeWindow() == f.window(); }));
}

TEST(Keyboard, TheCompletionsExitHasTheFocusWhenItAppears) {
    frmSuccessUpdate& f = frmSuccessUpdate::instance();
    activate(f);
    for (int i = 0; i <= 10; ++i) f.Timer1_Timer();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return f.cmdExit->hasFocus(); }));
}

// Each window opens with the focus on what a user presses first: Enter does what they came for,
// or nothing that cannot be taken back.
TEST(Keyboard, EachWindowOpensOnTheControlPressedFirst) {
    const struct {
        const char* name;
        Form& (*form)();
        QWidget* (*first)();
    } cases[] = {
        {"Welcome", []() -> Form& { return frmWelcome::instance(); },
         []() -> QWidget* { return frmWelcome::instance().cmdUpdate; }},
        {"Download", []() -> Form& { return frmDownload::instance(); },
         []() -> QWidget* { return frmDownload::instance().CancelButton; }},
        {"Help", []() -> Form& { return frmHelp::instance(); },
         []() -> QWidget* { return frmHelp::instance().cmdClose; }},
        {"Quit", []() -> Form& { return frmQuit::instance(); },
         []() -> QWidget* { return frmQuit::instance().cmdCancel; }},
        {"NotConnected", []() -> Form& { return frmNotConnected::instance(); },
         []() -> QWidget* { return frmNotConnected::instance().cmdOkay; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::loadWelcomeQuietly();
        activate(c.form());
        QWidget* first = c.first();
        EXPECT_TRUE(TestSupport::waitUntil([&] { return first->hasFocus(); }))
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        FormRegistry::reset();
    }
}

// A wait switches every button off and on again (the version check on the welcome window): the
// focus comes back to the control that had it.
TEST(Keyboard, TheFocusComesBackAfterAWait) {
    TestSupport::loadWelcomeQuietly();
    frmWelcome& w = frmWelcome::instance();
    activate(w);
    w.Timer1->stop();
    for (QPushButton* had : {w.cmdUpdate.get(), w.cmdHelp.get()}) {
        had->setFocus();
        ASSERT_TRUE(TestSupport::waitUntil([&] { return had->hasFocus(); }));
        {
            BlockedWindows blocked;
            EXPECT_FALSE(had->isEnabled());
            EXPECT_FALSE(had->hasFocus());
        }
        EXPECT_TRUE(had->isEnabled());
        EXPECT_TRUE(TestSupport::waitUntil([&] { return had->hasFocus(); }));
    }
}

TEST(Keyboard, EscapeClosesHelpAndAsksBeforeLeavingTheOffer) {
    frmHelp& h = frmHelp::instance();
    activate(h);
    QTest::keyClick(h.window(), Qt::Key_Escape);
    EXPECT_FALSE(h.isLoaded());

    Form& v = versionOffered();
    activate(v);
    QString asked;
    TestSupport::whenIdle(
        [&] {
            asked = frmQuit::instance().caption();
            frmQuit::instance().cmdCancel->click();
        },
        5);
    QTest::keyClick(v.window(), Qt::Key_Escape);
    EXPECT_EQ(asked, QStringLiteral("Exit Download"));
    EXPECT_TRUE(v.isVisible());
    TestSupport::whenIdle([] { frmQuit::instance().cmdYes->click(); }, 5);
    QTest::keyClick(v.window(), Qt::Key_Escape);
    EXPECT_FALSE(v.isLoaded());
}

TEST(Keyboard, TabReachesHelpsWebLinkAndEnterOpensIt) {
    QStringList opened;
    setOpener([&](const QString& a) {
        opened << a;
        return OpenReport{OpenReport::Opened, 0};
    });
    frmHelp& h = frmHelp::instance();
    activate(h);
    h.cmdClose->setFocus();
    for (int i = 0; i < 5 && !h.lblWebsite->hasFocus(); ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(h.lblWebsite->hasFocus());
    QTest::keyClick(h.lblWebsite, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.front().endsWith(QStringLiteral("/tarvexpc/uk/tarvexuk.htm")));
    EXPECT_TRUE(h.isVisible());  // Enter on the link is not the window's Enter
    setOpener({});
}

// Which window a window is kept above; null when it is a window of its own.
QWindow* keptAbove(Form& f) {
    QWidget* w = f.windowIfLoaded();
    if (!w || !w->windowHandle()) return nullptr;
    return w->windowType() == Qt::Dialog ? w->windowHandle()->transientParent() : nullptr;
}

TEST(Stacking, TheOfferStaysAboveTheWindowItWasOpenedOverAndOnlyThatOne) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.Timer1->stop();
    Form& offer = versionOffered();
    offer.show(Form::Show::Modeless, &w);
    EXPECT_EQ(keptAbove(offer), w.window()->windowHandle());

    // The welcome window goes and the port window comes: the offer must not cover it.
    frmChoosePort& port = frmChoosePort::instance();
    port.show();
    w.AskExit = false;
    w.unload();
    EXPECT_TRUE(offer.isVisible());
    EXPECT_EQ(keptAbove(offer), nullptr);
    EXPECT_EQ(offer.windowIfLoaded()->windowType(), Qt::Window);

    // The welcome window comes back (as after Retry): the offer is above it again.
    port.AskExit = false;
    port.unload();
    w.show();
    EXPECT_TRUE(offer.isVisible());
    EXPECT_EQ(keptAbove(offer), w.window()->windowHandle());
}

// A question still waiting for its answer when the window that asked goes (a run that ends under
// it) stays a dialog: it is not sent behind the windows that follow.
TEST(Stacking, AWaitingQuestionOutlivesItsOwnerInFront) {
    frmWelcome& w = frmWelcome::instance();
    w.show();
    w.Timer1->stop();
    bool checked = false;
    TestSupport::whenIdle(
        [&] {
            w.AskExit = false;
            w.unload();
            QWidget* q = frmQuit::instance().windowIfLoaded();
            EXPECT_TRUE(q && q->isVisible() && q->isModal());
            EXPECT_EQ(q ? q->windowType() : Qt::Widget, Qt::Dialog);
            checked = true;
            frmQuit::instance().cmdCancel->click();
        },
        5);
    frmQuit::askToQuit(&w);
    EXPECT_TRUE(checked);
}

TEST(Stacking, NoInternetConnectionStaysAboveTheWindowsThatFollowIt) {
    frmStartUp& s = frmStartUp::instance();
    s.show();
    s.Timer1->stop();
    frmNotConnected& message = frmNotConnected::instance();
    message.show();
    frmChoosePort& port = frmChoosePort::instance();
    port.show();  // the start-up window's next step, after its quit question was cancelled
    EXPECT_TRUE(message.isVisible());
    EXPECT_EQ(keptAbove(message), port.window()->windowHandle());
}

TEST(QuitQuestion, IsADialogOfTheWindowThatAsks) {
    frmWelcome& owner = frmWelcome::instance();
    owner.show();
    bool checked = false;
    TestSupport::whenIdle(
        [&] {
            QWidget* q = frmQuit::instance().window();
            EXPECT_EQ(q->windowType(), Qt::Dialog);
            EXPECT_TRUE(q->windowHandle() && q->windowHandle()->transientParent() == owner.window()->windowHandle());
            EXPECT_EQ(q->minimumSize(), q->maximumSize());
            checked = true;
            QTest::keyClick(q, Qt::Key_Escape);
            EXPECT_FALSE(frmQuit::instance().isLoaded()) << "Escape left the question open";
            frmQuit::instance().unload();  // it must not stay open whatever Escape did
        },
        20);
    frmQuit::ask(&owner);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(owner.isVisible());  // Cancel: back to the window that asked
}

}  // namespace
