#include "windows/frmHelp.h"

#include <QFontMetrics>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "core/base/Text.h"
#include "core/config/Settings.h"
#include "windows/LinkLabel.h"
#include "windows/ShellOpen.h"
#include "windows/frmWelcome.h"

namespace {
constexpr int kHelpMeasure = 440;
}

frmHelp::frmHelp() : Form(QStringLiteral("Tarvex PC Program Help")) {}

void frmHelp::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    // The steps scroll when the screen is too small for them (fitInto); the address and Close
    // stay in view.
    scroll_ = new QScrollArea(w);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAccessibleName(QStringLiteral("Help"));
    auto* page = new QWidget;
    auto* pageLay = new QVBoxLayout(page);
    pageLay->setContentsMargins(0, 0, 0, 0);
    pageLay->setSpacing(kSpacing);
    // The runs of blanks are part of the texts (they placed the line breaks in a narrower layout);
    // shown as they are, they would leave holes in the lines.
    auto text = [page](const QString& t) {
        auto* l = new QLabel(collapseBlanks(t), page);
        l->setWordWrap(true);
        l->setMinimumWidth(kHelpMeasure);
        return l;
    };
    lblHelp1 = text(QStringLiteral("The following is a summary on how to use Tarvex PC Program to update your scale "
                                   "with its latest postage rates and services:"));
    lblHelp2 = text(QStringLiteral(
        "1.  Upon running PC Program, connect your scale to your computer         and turn it on. PC Program will "
        "automatically detect which port in        your computer your scale is connected to. Click Continue button."));
    lblHelp3 = text(
        QStringLiteral("2.  Click the 'Update Scale' button. The serial number of your scale          will appear."));
    lblHelp4 = text(QStringLiteral(
        "3.  You will be prompted to copy the link sent to you for your scale update. Make sure that you copied this "
        "link properly. Paste        this link in the text box provided and click Continue button to              "
        "download the file. After a successful download, proceed updating        your scale."));
    lblhelp5 = text(QStringLiteral(
        "4.  Wait for a confirmation that your scale has been successfully              updated.  After this, your "
        "scale is now ready to use with its latest        postage rates and services."));
    lblUpdate = new QLabel(QStringLiteral("Software Updates:"), page);
    lblUpdate->setFont(verdana(true));
    lblUpdate2 = text(QStringLiteral(
        "Once you run Tarvex PC Program, it will automatically detect for a new version.  A dialog box will appear if "
        "there is a new version of Tarvex PC program.  This is downloadable for free.              For scale software "
        "updates like changes in rates or postage services, a banner regarding the update will automatically appear "
        "in your PC Program."));
    lblFormore = new QLabel(QStringLiteral("For more details and help, please write to %1 or visit us at:")
                                .arg(config().settings.supportAddress),
                            w);
    auto* link = new LinkLabel(config().settings.webServer, w);
    lblWebsite = link;
    cmdClose = new QPushButton(QStringLiteral("&Close"), w);
    for (QWidget* c :
         std::initializer_list<QWidget*>{lblHelp1, lblHelp2, lblHelp3, lblHelp4, lblhelp5, lblUpdate, lblUpdate2})
        pageLay->addWidget(c);
    scroll_->setWidget(page);
    lay->addWidget(scroll_);
    lay->addWidget(lblFormore);
    lay->addWidget(lblWebsite, 0, Qt::AlignLeft);
    lay->addWidget(cmdClose, 0, Qt::AlignHCenter);
    setCancelButton(cmdClose);  // Escape closes Help, as Close does
    QObject::connect(link, &LinkLabel::activated, w, [this] { lblWebsite_Click(); });
    QObject::connect(cmdClose.get(), &QPushButton::clicked, w, [this] { cmdClose_Click(); });
}

void frmHelp::fitInto(const QSize& room) {
    if (!scroll_) return;
    QWidget* page = scroll_->widget();
    QLayout* pageLay = page->layout();
    // The steps' measure, narrower on a narrow screen.
    const int barWidth = scroll_->verticalScrollBar()->sizeHint().width();
    const int measure = std::min(kHelpMeasure, room.width() - 2 * kMargin - barWidth);
    for (QLabel* l : page->findChildren<QLabel*>())
        if (l->wordWrap()) l->setMinimumWidth(measure);
    pageLay->activate();
    // The steps at their own width, as tall as their wrapped lines need.
    const int width = pageLay->sizeHint().width();
    const int height =
        pageLay->hasHeightForWidth() ? pageLay->totalHeightForWidth(width) : pageLay->sizeHint().height();
    page->setFixedSize(width, height);
    // Everything but the steps, and what is left of the room for them.
    QLayout* top = window()->layout();
    const int others = top->sizeHint().height() - scroll_->height();
    const int shown = std::min(height, std::max(room.height() - others, 4 * QFontMetrics(page->font()).height()));
    const bool scrolls = shown < height;
    scroll_->setFixedSize(width + (scrolls ? barWidth : 0), shown);
    // A keyboard user scrolls with the arrow keys once there is something to scroll.
    scroll_->setFocusPolicy(scrolls ? Qt::StrongFocus : Qt::NoFocus);
    top->activate();
}

bool frmHelp::scrolls() const {
    return scroll_ && scroll_->widget() && scroll_->height() < scroll_->widget()->height();
}

void frmHelp::Form_Load() {
    paintBackground({window(), scroll_, scroll_->viewport(), scroll_->widget(), lblHelp1, lblHelp2, lblHelp3, lblHelp4,
                     lblhelp5, lblUpdate, lblUpdate2, lblFormore, lblWebsite, cmdClose});
    setFirstFocus(cmdClose);  // Enter must not open the browser by surprise
    fitInto(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));  // all of it, until the window is placed on a screen
}

void frmHelp::cmdClose_Click() {
    unload();
    frmWelcome::instance().restore();
}

void frmHelp::Form_QueryUnload(bool&) { frmWelcome::instance().restore(); }

void frmHelp::lblWebsite_Click() {
    // A failure here is not reported.
    ShellOpenQuietly(config().settings.webServer + QStringLiteral("/tarvexpc/uk/tarvexuk.htm"));
}
