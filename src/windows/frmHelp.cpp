#include "windows/frmHelp.h"

#include <QMouseEvent>
#include <QVBoxLayout>

#include "core/base/Text.h"
#include "core/config/Settings.h"
#include "windows/ShellOpen.h"
#include "windows/frmWelcome.h"

frmHelp::frmHelp() : Form(QStringLiteral("Tarvex PC Program Help")) {}

void frmHelp::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    // The runs of blanks are part of the texts (they placed the line breaks in a narrower layout);
    // shown as they are, they would leave holes in the lines.
    auto text = [w](const QString& t) {
        auto* l = new QLabel(collapseBlanks(t), w);
        l->setWordWrap(true);
        l->setMinimumWidth(440);
        return l;
    };
    lblHelp1 = text(QStringLiteral("The following is a summary on how to use Tarvex PC Program to update your scale "
                                   "with its latest postage rates and services:"));
    lblHelp2 = text(QStringLiteral(
        "1.  Upon running PC Program, connect your scale to your computer         and turn it on. PC Program will "
        "automatically detect which port in        your computer your scale is connected to. Click Continue button."));
    lblHelp3 = text(QStringLiteral(
        "2.  Click the 'Update Scale' button. The serial number of your scale          will appear."));
    lblHelp4 = text(QStringLiteral(
        "3.  You will be prompted to copy the link sent to you for your scale update. Make sure that you copied this "
        "link properly. Paste        this link in the text box provided and click Continue button to              "
        "download the file. After a successful download, proceed updating        your scale."));
    lblhelp5 = text(QStringLiteral(
        "4.  Wait for a confirmation that your scale has been successfully              updated.  After this, your "
        "scale is now ready to use with its latest        postage rates and services."));
    lblUpdate = new QLabel(QStringLiteral("Software Updates:"), w);
    lblUpdate->setFont(verdana(true));
    lblUpdate2 = text(QStringLiteral(
        "Once you run Tarvex PC Program, it will automatically detect for a new version.  A dialog box will appear if "
        "there is a new version of Tarvex PC program.  This is downloadable for free.              For scale software "
        "updates like changes in rates or postage services, a banner regarding the update will automatically appear "
        "in your PC Program."));
    lblFormore = new QLabel(QStringLiteral("For more details and help, please visit us at:"), w);
    lblWebsite = new QLabel(config().settings.webServer, w);
    lblWebsite->setCursor(Qt::PointingHandCursor);
    lblWebsite->installEventFilter(this);
    cmdClose = new QPushButton(QStringLiteral("&Close"), w);
    for (QWidget* c : std::initializer_list<QWidget*>{lblHelp1, lblHelp2, lblHelp3, lblHelp4, lblhelp5, lblUpdate,
                                                      lblUpdate2, lblFormore, lblWebsite})
        lay->addWidget(c);
    lay->addWidget(cmdClose, 0, Qt::AlignHCenter);
    QObject::connect(cmdClose.get(), &QPushButton::clicked, w, [this] { cmdClose_Click(); });
}

void frmHelp::Form_Load() {
    paintBackground({window(), lblHelp1, lblHelp2, lblHelp3, lblHelp4, lblhelp5, lblUpdate, lblUpdate2, lblFormore,
                     lblWebsite, cmdClose});
    QFont f = lblWebsite->font();
    f.setUnderline(true);
    lblWebsite->setFont(f);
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

bool frmHelp::eventFilter(QObject* watched, QEvent* event) {
    if (lblWebsite.exists() && watched == lblWebsite.get() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        lblWebsite_Click();
        return true;
    }
    return Form::eventFilter(watched, event);
}
