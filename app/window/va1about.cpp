/*
 * Builds the About dialog and finds the documents its links open. The constructor lays out two
 * logo-and-link groups, the notes and the build stamp at fixed positions; a click on a logo or its
 * link ends in OpenDocument. That looks the document up afresh, first in the installed folder and
 * then in the folders above the program, and hands its local URL to a replaceable opener. A lookup
 * or an opening that fails is reported in a message box over the dialog.
 */
#include "app/window/va1about.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>

#include "app/window/va1info_pictures.h"
#include "app/window/va1main.h"

namespace {

// The loop in project_readme counts from 0 to 8 inclusive, so it looks at up to nine folders: the
// program's own and eight above it.
constexpr int PROJECT_DEPTH = 8; // folders above the program looked at for the project's README

// Appended directly to the program's folder, hence the leading slash: a program in /usr/bin looks
// in /usr/bin/../share/doc/tolvane/.
const char *const INSTALLED_DOCUMENTS = "/../share/doc/tolvane/";

// Returns a reference to the one opener, so an assignment through it in set_url_opener changes
// what OpenDocument calls next.
UrlOpener &url_opener()
{
    static UrlOpener opener = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return opener;
}

// An empty result means that there is no such file; a folder of that name counts as missing too.
QString existing_file(const QString &path)
{
    const QFileInfo file(path);
    return file.isFile() ? file.absoluteFilePath() : QString();
}

// Only the first line decides, so the README of some other project on the way up is passed over.
// Trimming drops the line ending, LF or CRLF.
bool is_project_readme(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    return file.readLine().trimmed() == "# Tolvane";
}

QString project_readme(const QString &program_dir)
{
    QDir dir(program_dir);
    for (int depth = 0; depth <= PROJECT_DEPTH; ++depth) {
        const QString readme = dir.filePath(QStringLiteral("README.md"));
        if (is_project_readme(readme)) return QFileInfo(readme).absoluteFilePath();
        // At the root there is no parent to enter, which ends the search before the depth limit.
        if (!dir.cdUp()) break;
    }
    return QString();
}

// applicationDirPath needs an application object; without one the current folder stands in.
QString program_dir()
{
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
}

// A label that reports a click (the pictures and the link lines).
class TClickLabel : public QLabel {
public:
    TClickLabel(QWidget *parent, std::function<void()> click) : QLabel(parent), FClick(std::move(click))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Qt sends the release to the label that was pressed even when the pointer has left it, so
        // dragging off before letting go cancels the click. The base class still uses the label
        // afterwards, so FClick must not delete it.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) FClick();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> FClick;
};

QFrame *logo_panel(QWidget *parent, int x, int y)
{
    auto *panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Box | QFrame::Sunken); // a lowered outer and a raised inner bevel
    panel->setGeometry(x, y, 145, 113);
    return panel;
}

QLabel *logo(QFrame *panel, const QPixmap &picture, std::function<void()> click)
{
    auto *image = new TClickLabel(panel, std::move(click));
    image->setPixmap(picture);
    image->setAlignment(Qt::AlignCenter);
    // Leaves the panel's two-pixel frame visible on each side: 145 - 4 = 141 and 113 - 4 = 109.
    image->setGeometry(2, 2, 141, 109);
    return image;
}

// `url` only feeds the tooltip; the click goes through `click`, which does its own lookup.
QLabel *link(QWidget *parent, const QString &caption, const QUrl &url, int x, int y, std::function<void()> click)
{
    auto *label = new TClickLabel(parent, std::move(click));
    label->setText(caption);
    QFont font = form_font(16);
    font.setUnderline(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    label->setPalette(palette);
    label->setToolTip(url.isEmpty() ? QStringLiteral("(no documentation found beside the program)") : url.toLocalFile());
    label->setGeometry(x, y, 250, 20);
    return label;
}

// `count` must not exceed the length of `lines`. Rows are 16 pixels apart, so with y = 36 the
// fifth starts at 100; an empty string leaves a blank row.
void credit_lines(QWidget *parent, const char *const *lines, int count, int x, int y, int width)
{
    for (int i = 0; i < count; ++i) {
        auto *label = new QLabel(QString::fromUtf8(lines[i]), parent);
        label->setGeometry(x, y + 16 * i, width, 15);
    }
}

} // namespace

QString build_stamp(const char *date, const char *time)
{
    QString day = QString::fromLatin1(date);
    // __DATE__ pads a one-digit day with a space, so "Mar  7" becomes "Mar 07". The size check
    // keeps the index valid for shorter text.
    if (day.size() > 4 && day[4] == QLatin1Char(' ')) day[4] = QLatin1Char('0');
    return QStringLiteral("(Built %1, %2)").arg(day, QString::fromLatin1(time));
}

// Returns the replaced opener so that the caller can put it back. An empty opener is accepted:
// OpenDocument then reports that nothing could open the file.
UrlOpener set_url_opener(UrlOpener opener)
{
    UrlOpener previous = std::move(url_opener());
    url_opener() = std::move(opener);
    return previous;
}

// For the guide the order is installed guide, installed README, the project's docs/guide.md, the
// project's README. An installed README therefore wins over a guide in the source tree. The result
// is empty when none exists.
QString find_document(AboutDocument document, const QString &program_dir)
{
    const QString installed = program_dir + QString::fromUtf8(INSTALLED_DOCUMENTS);
    const QString readme = existing_file(installed + QStringLiteral("README.md"));
    if (document == AboutDocument::Guide) {
        const QString guide = existing_file(installed + QStringLiteral("guide.md"));
        if (!guide.isEmpty()) return guide;
    }
    if (!readme.isEmpty()) return readme;
    const QString tree_readme = project_readme(program_dir);
    if (document == AboutDocument::Guide && !tree_readme.isEmpty()) {
        const QString guide = existing_file(QFileInfo(tree_readme).dir().filePath(QStringLiteral("docs/guide.md")));
        if (!guide.isEmpty()) return guide;
    }
    return tree_readme;
}

QUrl document_url(AboutDocument document)
{
    const QString path = find_document(document, program_dir());
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

TAboutForm::TAboutForm(QWidget *parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("About Tolvane"));
    setFont(form_font(FORM_FONT_PIXELS));
    // The children are placed by absolute pixels, so the size is fixed to match.
    setFixedSize(443, 504);

    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setGeometry(8, 8, 427, 457);

    Panel2 = logo_panel(Panel1, 8, 8);
    Image2 = logo(Panel2, about_simulator_logo(), [this] { Image2Click(); });
    Label1 = link(Panel1, QStringLiteral("Tolvane"), document_url(AboutDocument::Readme), 162, 10,
                  [this] { Image2Click(); });
    const char *const simulator[] = {
        ("the TTP/C cluster simulator, version " TOLVANE_VERSION),
        "",
        "Dorval kernel, TTP/C node model, bus",
        "guardian, fault injector and this window:",
        "the Tolvane developers.",
    };
    credit_lines(Panel1, simulator, 5, 162, 36, 258);

    Panel3 = logo_panel(Panel1, 8, 128);
    Image1 = logo(Panel3, about_generator_logo(), [this] { Image1Click(); });
    Label7 = link(Panel1, QStringLiteral("medlforge"), document_url(AboutDocument::Guide), 162, 130,
                  [this] { Image1Click(); });
    const char *const generator[] = {
        "the MEDL generator",
        "",
        "computes the TDMA schedule and writes",
        "one MEDL file per node (medl00.txt, ...);",
        "it shares only the file formats with Tolvane.",
    };
    credit_lines(Panel1, generator, 5, 162, 156, 258);

    Label4 = new QLabel(QStringLiteral("TTP/C Cluster - Tolvane"), Panel1);
    Label4->setGeometry(56, 250, 284, 24);
    Label4->setAlignment(Qt::AlignCenter);
    Label4->setFont(form_font(21));
    BuildDateLabel = new QLabel(Panel1);
    BuildDateLabel->setGeometry(56, 274, 321, 13);
    BuildDateLabel->setAlignment(Qt::AlignCenter);

    const char *const notes[] = {
        "Every node is a TTP/C controller driven by its MEDL, a bus",
        "guardian and a host with its operating system, on two",
        "redundant channels, simulated slot by slot.",
        "",
        "Runs are exactly repeatable: the fault injector always",
        "starts its random stream from the seed 111, and Rewind",
        "starts a new run from the files in the working folder.",
        "",
        "Without a display, tolvane-batch runs the same simulation",
        "and prints what this window would show.",
    };
    credit_lines(Panel1, notes, 10, 40, 300, 360);

    Button1 = new QPushButton(QStringLiteral("Close"), this);
    Button1->setGeometry(187, 472, 75, 25);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::reject);

    // Runs after setFixedSize because rect() must already have the final size for the centring to
    // come out right.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Fills BuildDateLabel, so it has to follow that label's creation.
    FormCreate();
}

// The macros expand when this source is compiled, so the stamp is the time of that compilation,
// not of the link.
void TAboutForm::FormCreate() { BuildDateLabel->setText(build_stamp(__DATE__, __TIME__)); }

void TAboutForm::Image2Click() { OpenDocument(AboutDocument::Readme); }

void TAboutForm::Image1Click() { OpenDocument(AboutDocument::Guide); }

void TAboutForm::OpenDocument(AboutDocument document)
{
    const QUrl url = document_url(document);
    QString failure;
    // cleanPath folds the ".." away for the reader: /usr/bin/../share/doc/tolvane/ is shown as
    // /usr/share/doc/tolvane. In the other branch the opener is tested first, since calling an
    // empty std::function throws.
    if (url.isEmpty())
        failure = QStringLiteral("The documentation cannot be found: there is no %1 and no README.md of "
                                 "the project in %2 or a folder above it.")
                      .arg(QDir::cleanPath(program_dir() + QString::fromUtf8(INSTALLED_DOCUMENTS)), program_dir());
    else if (!url_opener() || !url_opener()(url))
        failure = QStringLiteral("No program could open %1.").arg(url.toLocalFile());
    if (failure.isEmpty()) return;
    // open() returns at once, so the box must outlive this call: it lives on the heap and deletes
    // itself when closed.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("About Tolvane"), failure, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
