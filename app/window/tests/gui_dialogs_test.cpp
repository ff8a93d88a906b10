// The About and Help dialogs: captions, sizes, the build stamp, the close
// buttons and keys, the links, the four help pages with their wrap-around,
// and the legend picture against the window's colour tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include <QApplication>
#include <QFileInfo>
#include <QUrl>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "app/window/tests/gui_support.h"
#include "app/window/va1about.h"
#include "app/window/va1info.h"
#include "app/window/va1main.h"
#include "app/window/va1main_states.h"

namespace {

TEST(BuildStamp, Format)
{
    EXPECT_EQ(build_stamp("Oct 25 2002", "16:49:32"), "(Built Oct 25 2002, 16:49:32)");
    // `__DATE__` pads a one-digit day with a space, so "Jan  5 2024" has to come out as "Jan 05
    // 2024".
    EXPECT_EQ(build_stamp("Jan  5 2024", "09:03:07"), "(Built Jan 05 2024, 09:03:07)");
}

TEST(AboutDialog, LayoutAndStamp)
{
    TAboutForm about;
    EXPECT_EQ(about.windowTitle(), "About Tolvane");
    EXPECT_EQ(about.size(), QSize(443, 504));
    EXPECT_EQ(about.Panel1->geometry(), QRect(8, 8, 427, 457));
    EXPECT_EQ(about.Panel2->geometry(), QRect(8, 8, 145, 113));
    EXPECT_EQ(about.Panel3->geometry(), QRect(8, 128, 145, 113));
    EXPECT_EQ(about.Label4->text(), "TTP/C Cluster - Tolvane");
    EXPECT_EQ(about.Label4->geometry(), QRect(56, 250, 284, 24));
    EXPECT_EQ(about.BuildDateLabel->geometry(), QRect(56, 274, 321, 13));
    // The real stamp changes with the build, so its form alone is checked. `\d{2}` for the day
    // also demands the leading zero: a space-padded day would not match.
    const QRegularExpression stamp(R"(^\(Built [A-Z][a-z]{2} \d{2} \d{4}, \d{2}:\d{2}:\d{2}\)$)");
    EXPECT_TRUE(stamp.match(about.BuildDateLabel->text()).hasMatch()) << about.BuildDateLabel->text().toStdString();
    EXPECT_EQ(about.Button1->text(), "Close");
    EXPECT_EQ(about.Button1->geometry(), QRect(187, 472, 75, 25));
    EXPECT_TRUE(about.Button1->isDefault());
    EXPECT_FALSE(about.Image1->pixmap().isNull());
    EXPECT_FALSE(about.Image2->pixmap().isNull());
    for (QLabel *link : {about.Label1, about.Label7}) {
        EXPECT_TRUE(link->font().underline());
        EXPECT_EQ(link->font().pixelSize(), 16);
        EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
        // The tooltip depends on where the documents are found, so here it only has to be there;
        // LinksOpenTheDocuments compares the path.
        EXPECT_FALSE(link->toolTip().isEmpty());
    }
}

TEST(AboutDialog, EnterAndEscapeClose)
{
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        TAboutForm about;
        about.show();
        QTest::keyClick(&about, key);
        // This is the check that proves the closing: a dialog's result is 0, which equals
        // Rejected, even before it has been closed.
        EXPECT_FALSE(about.isVisible()) << key;
        EXPECT_EQ(about.result(), QDialog::Rejected);
    }
}

// The documents for a program in a folder laid out as installed or as a
// build tree.
TEST(AboutDocuments, FoundBesideOrAboveTheProgram)
{
    // Two rules show in the cases. Without a guide the README stands in for it, so both expected
    // paths are the same. A README counts by its first line, not by its nearness: from
    // "src/build/app" the search passes "src/build/README.md", which starts with "# Something
    // else", and goes on up to "src/README.md".
    const struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> files; // path, first line
        const char *program;
        const char *readme, *guide; // relative paths expected; "" none
    } cases[] = {
        {"installed",
         {{"usr/share/doc/tolvane/README.md", "# Tolvane"}, {"usr/share/doc/tolvane/guide.md", "# Guide"}},
         "usr/bin", "usr/share/doc/tolvane/README.md", "usr/share/doc/tolvane/guide.md"},
        {"installed without a guide", {{"opt/share/doc/tolvane/README.md", "# Tolvane"}}, "opt/bin",
         "opt/share/doc/tolvane/README.md", "opt/share/doc/tolvane/README.md"},
        {"build tree", {{"src/README.md", "# Tolvane"}}, "src/build/app", "src/README.md", "src/README.md"},
        {"build tree with a guide", {{"src/README.md", "# Tolvane"}, {"src/docs/guide.md", "# Guide"}},
         "src/build/app", "src/README.md", "src/docs/guide.md"},
        {"another project's README on the way up",
         {{"src/README.md", "# Tolvane"}, {"src/build/README.md", "# Something else"}}, "src/build/app",
         "src/README.md", "src/README.md"},
        {"nothing", {{"elsewhere/README.md", "# Tolvane"}}, "prefix/bin", "", ""},
    };
    for (const auto &c : cases) {
        WorkDir root;
        for (const auto &[path, line] : c.files) {
            std::filesystem::create_directories((root.path() / path).parent_path());
            root.put(path, std::string(line) + "\n\ntext\n");
        }
        // None of the cases puts a file into the program's own folder, so the loop above has not
        // created it.
        std::filesystem::create_directories(root.path() / c.program);
        const QString program = QString::fromStdString((root.path() / c.program).string());
        // "" has to become an empty string here; joined to the root it would give the root
        // folder's path instead of "none".
        const auto expected = [&](const char *relative) {
            return *relative == '\0' ? QString()
                                      : QFileInfo(QString::fromStdString((root.path() / relative).string()))
                                            .absoluteFilePath();
        };
        EXPECT_EQ(find_document(AboutDocument::Readme, program), expected(c.readme)) << c.name;
        EXPECT_EQ(find_document(AboutDocument::Guide, program), expected(c.guide)) << c.name;
    }
}

// The About links find the README beside or above the program: in a build
// folder inside the source tree, the project's own.
bool build_folder_in_source_tree()
{
    const QString root = QFileInfo(QStringLiteral(TOLVANE_DEMO_DIR "/..")).canonicalFilePath();
    const QString program = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    // The added slash keeps a sibling folder from matching: with the root "/work/tolvane", a
    // program in "/work/tolvane-build" is outside the tree.
    return program.startsWith(root + "/");
}

TEST(AboutDialog, LinksOpenTheDocuments)
{
    if (!build_folder_in_source_tree())
        GTEST_SKIP() << "the build folder lies outside the source tree: no README above the test program";
    std::vector<QUrl> opened;
    // The opener records each URL and reports success, so nothing is really opened. It holds a
    // reference to `opened` and therefore must not stay installed after this test returns.
    UrlOpener previous = set_url_opener([&](const QUrl &url) {
        opened.push_back(url);
        return true;
    });
    TAboutForm about;
    about.show();
    // The click order fixes the indices checked below: the first two targets lead to the README,
    // the last two to the guide.
    for (QLabel *target : {about.Label1, about.Image2, about.Label7, about.Image1})
        QTest::mouseClick(target, Qt::LeftButton);
    set_url_opener(previous);

    // The test programs live in the build tree: the project's README.
    const QString readme =
        QFileInfo(QStringLiteral(TOLVANE_DEMO_DIR "/../README.md")).canonicalFilePath();
    EXPECT_EQ(document_url(AboutDocument::Readme), QUrl::fromLocalFile(readme));
    // Fatal on a wrong count, since the lines below index up to 3.
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0], document_url(AboutDocument::Readme));
    EXPECT_EQ(opened[1], document_url(AboutDocument::Readme));
    // Compared with the lookup's own answer rather than a fixed path, so the check holds with a
    // separate guide and with the README in its place.
    EXPECT_EQ(opened[2], document_url(AboutDocument::Guide));
    EXPECT_EQ(opened[3], document_url(AboutDocument::Guide));
    EXPECT_EQ(about.Label1->toolTip(), readme);
    EXPECT_EQ(about.findChild<QMessageBox *>(), nullptr);
}

TEST(AboutDialog, ABoxSaysWhenNothingOpensTheDocument)
{
    if (!build_folder_in_source_tree())
        GTEST_SKIP() << "the build folder lies outside the source tree: no README above the test program";
    // Reporting failure is what makes the dialog put up its box.
    UrlOpener previous = set_url_opener([](const QUrl &) { return false; });
    TAboutForm about;
    about.show();
    QTest::mouseClick(about.Label1, Qt::LeftButton);
    // Restored ahead of the fatal assertion, which would leave the test early and keep the failing
    // opener installed.
    set_url_opener(previous);
    // The box can be found here because the click has already returned: it is shown without a
    // nested event loop, which would have held the test at the click.
    auto *box = about.findChild<QMessageBox *>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->parentWidget(), &about);
    EXPECT_EQ(box->text(), "No program could open " + document_url(AboutDocument::Readme).toLocalFile() + ".");
    box->button(QMessageBox::Ok)->click();
}

class HelpDialog : public ::testing::Test {
protected:
    // Declared before `form`, so it is constructed first and destroyed last; the form lives
    // entirely within its lifetime.
    DemoDir dir;
    TMainForm form;
};

TEST_F(HelpDialog, PagesAndWrapAround)
{
    TInfoForm help(help_pictures(form));
    EXPECT_EQ(help.windowTitle(), "Pellidor Help");
    EXPECT_EQ(help.size(), QSize(482, 399));
    EXPECT_EQ(help.PageControl->geometry(), QRect(8, 8, 465, 345));
    EXPECT_EQ(help.PrevButton->text(), "<< Previous");
    EXPECT_EQ(help.NextButton->text(), "Next >>");
    EXPECT_EQ(help.Button3->text(), "Close");
    EXPECT_EQ(help.PrevButton->geometry(), QRect(208, 368, 75, 25));
    EXPECT_EQ(help.NextButton->geometry(), QRect(288, 368, 75, 25));
    EXPECT_EQ(help.Button3->geometry(), QRect(398, 368, 75, 25));
    const char *const pages[] = {"Node Legend", "Simulation Control", "Commands and Keys", "Fault Injection",
                                 "Results"};
    ASSERT_EQ(help.PageControl->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(help.PageControl->tabText(i), pages[i]);
        auto *picture = qobject_cast<QLabel *>(help.PageControl->widget(i));
        // Fatal, as the next line dereferences the pointer; the cast gives null for a page that is
        // not a QLabel.
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->pixmap().size(), QSize(HELP_PICTURE_WIDTH, HELP_PICTURE_HEIGHT));
    }
    EXPECT_EQ(help.PageControl->currentIndex(), 4); // "Results" first
    // The page control has the focus (it hands it to its tab bar).
    ASSERT_NE(help.focusWidget(), nullptr);
    EXPECT_TRUE(help.focusWidget() == help.PageControl || help.PageControl->isAncestorOf(help.focusWidget()));

    // Wraps forward from the last page, 4, to 0; the Previous after it wraps back from 0 to 4, and
    // the second one is a plain step to 3.
    help.NextButtonClick();
    EXPECT_EQ(help.PageControl->tabText(help.PageControl->currentIndex()), "Node Legend");
    help.PrevButtonClick();
    EXPECT_EQ(help.PageControl->tabText(help.PageControl->currentIndex()), "Results");
    help.PrevButtonClick();
    EXPECT_EQ(help.PageControl->tabText(help.PageControl->currentIndex()), "Fault Injection");
    // Real clicks this time, which also prove that the button is connected. Five steps over five
    // pages come back to the start: 3, 4, 0, 1, 2, 3.
    for (int i = 0; i < 5; ++i) QTest::mouseClick(help.NextButton, Qt::LeftButton);
    EXPECT_EQ(help.PageControl->tabText(help.PageControl->currentIndex()), "Fault Injection");

    help.show();
    QTest::keyClick(&help, Qt::Key_Escape);
    EXPECT_FALSE(help.isVisible());
}

TEST_F(HelpDialog, ButtonsShowTheDialogsModally)
{
    QString seen;
    // Runs inside the modal dialog's event loop. With no modal dialog up it adds nothing to
    // `seen`, so the final comparison fails instead of a null pointer being used.
    const auto close_modal = [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal == nullptr) return;
        seen += modal->windowTitle() + ";";
        static_cast<QDialog *>(modal)->reject();
    };
    // Armed before the call, which returns only once the dialog has been closed; the test serves
    // no events of its own, so a timer set afterwards would come too late.
    QTimer::singleShot(50, close_modal);
    form.Button6Click();
    QTimer::singleShot(50, close_modal);
    form.Button5Click();
    EXPECT_EQ(seen, "Pellidor Help;About Tolvane;");
}

TEST(NodeLegend, DrawnFromTheWindowsColourTables)
{
    const QImage legend = node_legend_picture().toImage();
    // The swatch of each state, as the legend lays its rows out.
    for (uint32_t state = 0; state < PROTOCOL_STATE_LOOKS; ++state) {
        const StateLook &look = protocol_state_look(state);
        // Samples one pixel inside each swatch: rows start at y 24 and are 17 apart, and 7 more
        // goes down into the swatch. State 2 is thus read at y 24 + 34 + 7 = 65. A change to the
        // legend's layout has to be repeated here.
        EXPECT_EQ(QColor(legend.pixel(14, 24 + 17 * int(state) + 7)), QColor(look.red, look.green, look.blue))
            << state;
    }
    for (uint32_t state = 0; state < BUS_GUARDIAN_STATE_LOOKS; ++state) {
        const StateLook &look = bus_guardian_state_look(state);
        // The guardian states form a second column at x 242 with the same row spacing, starting
        // again from the top: state 0 is read at y 31.
        EXPECT_EQ(QColor(legend.pixel(242, 24 + 17 * int(state) + 7)), QColor(look.red, look.green, look.blue))
            << state;
    }
}

} // namespace
