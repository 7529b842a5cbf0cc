// tarvex-demo: helpers for the demo and its screenshots.
//   tarvex-demo content DIR      writes the maker's demo pictures: the update banner (JPEG) and the
//                                user manual (PDF), at the paths the program asks for below DIR
//   tarvex-demo grab WINDOW FILE saves what an X window shows as a PNG (WINDOW: decimal id)
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPdfWriter>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

namespace {
// Either draws a banner and a manual into a folder or saves the picture of one X window, depending
// on the first argument. main checks the arguments before it creates the application, because the
// choice decides which Qt platform is loaded. The two drawing functions create the folders they
// need and report failure as false, which main turns into a message and exit code 1.
int usage() {
    std::fputs("usage: tarvex-demo content DIR | tarvex-demo grab WINDOW FILE\n", stderr);
    return 1;
}

bool ensureFolder(const QString& file) { return QDir().mkpath(QFileInfo(file).path()); }

bool writeBanner(const QString& file) {
    // A new QImage has undefined pixels, so the gradient has to fill all of it before the text is
    // drawn.
    QImage image(460, 64, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, image.width(), 0);
    g.setColorAt(0, QColor(196, 18, 48));
    g.setColorAt(1, QColor(240, 110, 20));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    QFont big(QStringLiteral("DejaVu Sans"), 15, QFont::Bold);
    p.setFont(big);
    // The box starts at 12 and is 436 wide, ending at 448, which leaves the same margin of 12 on
    // the right of the 460 pixels.
    p.drawText(QRect(12, 4, 436, 32), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Scale update available!"));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    p.drawText(QRect(12, 34, 436, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("New postage rates and services: click Update Scale to install them."));
    p.end();
    // image.save does not create folders, so the folder comes first.
    return ensureFolder(file) && image.save(file, "JPG", 90);
}

bool writeManual(const QString& file) {
    if (!ensureFolder(file)) return false;
    QPdfWriter pdf(file);
    pdf.setTitle(QStringLiteral("Tarvex UK PC Program - User Manual"));
    pdf.setPageSize(QPageSize(QPageSize::A4));
    QPainter p(&pdf);
    // The painter opens the PDF file when it starts, so a file that cannot be written shows up
    // here.
    if (!p.isActive()) return false;
    const int w = pdf.width();
    int y = 0;
    // Draws one paragraph at y and moves y below it by half a line: a bottom of 199 and a font
    // height of 40 give 219. The font is set first because boundingRect measures with it. No new
    // page is started, so the paragraphs must fit on one.
    auto line = [&](const QString& text, int points, bool bold) {
        QFont f(QStringLiteral("DejaVu Sans"), points, bold ? QFont::Bold : QFont::Normal);
        p.setFont(f);
        const QRect r = p.boundingRect(QRect(0, y, w, 100000), Qt::TextWordWrap, text);
        p.drawText(r, Qt::TextWordWrap, text);
        y = r.bottom() + p.fontMetrics().height() / 2;
    };
    line(QStringLiteral("Tarvex UK PC Program"), 20, true);
    line(QStringLiteral("User Manual (demo)"), 12, false);
    line(QStringLiteral("1. Connect your scale to your computer and turn it on. Start the PC Program and click "
                        "Continue: it finds the port your scale is connected to."),
         11, false);
    line(QStringLiteral("2. Click Update Scale. The serial number of your scale appears."), 11, false);
    line(QStringLiteral("3. Paste the link you were sent for the scale update and click Continue. The file is "
                        "downloaded; then click Update."),
         11, false);
    line(QStringLiteral("4. Wait for the confirmation that your scale has been updated. It is then ready to use "
                        "with its latest postage rates and services."),
         11, false);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    const bool content = argc == 3 && qstrcmp(argv[1], "content") == 0;
    const bool grab = argc == 4 && qstrcmp(argv[1], "grab") == 0;
    if (!content && !grab) return usage();
    // Drawing pictures needs no display; grabbing one needs the X server's.
    if (content) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt reads QT_QPA_PLATFORM while this object is constructed, so setting it later would have no
    // effect.
    QGuiApplication app(argc, argv);
    if (content) {
        const QDir dir(QString::fromLocal8Bit(argv[2]));
        const bool ok = writeBanner(dir.filePath(QStringLiteral("TarvexDownload/ukupdatebanner.jpg"))) &&
                        writeManual(dir.filePath(QStringLiteral("UserManuals/TarvexUK_Manual.pdf")));
        if (!ok) std::fputs("tarvex-demo: the demo pictures could not be written\n", stderr);
        return ok ? 0 : 1;
    }
    bool isNumber = false;
    // Read in base 10, so an id such as "0x1a" leaves isNumber false and ends in the usage text.
    const WId window = QString::fromLocal8Bit(argv[2]).toULongLong(&isNumber);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!isNumber || !screen) return usage();
    const QPixmap shot = screen->grabWindow(window);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fputs("tarvex-demo: the window could not be grabbed\n", stderr);
        return 1;
    }
    return 0;
}
