// "Load scenario…" in the window: the command on Ctrl+L and in the context
// menu, a bad file refused with its lines listed, a good one applied at the
// next Rewind (not to the run in progress), and the layout untouched.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include "app/window/tests/gui_support.h"
#include "app/window/va1main.h"
#include "app/window/va1main_scenario.h"

namespace {

std::map<QWidget *, QRect> geometries(TMainForm &form)
{
    std::map<QWidget *, QRect> list;
    for (QWidget *child : form.findChildren<QWidget *>(Qt::FindChildrenRecursively))
        if (!child->isWindow()) list[child] = child->geometry();
    return list;
}

// The box the command opened last (owned by the form), closed after reading.
QString take_box_text(TMainForm &form)
{
    QString text;
    for (QMessageBox *box : form.findChildren<QMessageBox *>()) {
        text = box->text();
        box->close();
    }
    QCoreApplication::processEvents();
    return text;
}

TEST(LoadScenario, AppliesAtTheNextRewind)
{
    DemoDir dir;
    TMainForm form;
    const std::map<QWidget *, QRect> layout = geometries(form);
    TScenarioCommand &command = form.ScenarioCommand();

    // Ctrl+L and the context menu carry the command.
    ASSERT_TRUE(form.actions().contains(command.LoadScenarioAction));
    EXPECT_EQ(form.contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_EQ(command.LoadScenarioAction->text(), QStringLiteral("Load scenario…"));
    EXPECT_EQ(command.LoadScenarioAction->shortcut(), QKeySequence(QStringLiteral("Ctrl+L")));
    EXPECT_FALSE(command.ClearScenarioAction->isEnabled());

    // A bad file: every bad line in the box, nothing loaded.
    dir.dir().put("bad.txt", "at 1 ms off 9\nat 2 ms off 1\nat 3 ms jump\n");
    command.ScenarioChosen((dir.dir().path() / "bad.txt").string());
    const QString refusal = take_box_text(form);
    EXPECT_TRUE(refusal.contains(QStringLiteral("bad.txt:1: node 9 does not exist"))) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QStringLiteral("bad.txt:3: unknown command 'jump'"))) << refusal.toStdString();
    EXPECT_EQ(command.Scenario(), nullptr);

    // A good one, chosen in the file dialog that Ctrl+L opens.
    dir.dir().put("plan.txt", "at 1 ms off 2\nat 2 ms stop\n");
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_L, Qt::ControlModifier);
    QFileDialog *dialog = form.findChild<QFileDialog *>();
    ASSERT_NE(dialog, nullptr) << "Ctrl+L opened no file dialog";
    emit dialog->fileSelected(QString::fromStdString((dir.dir().path() / "plan.txt").string()));
    dialog->close();
    EXPECT_TRUE(take_box_text(form).contains(QStringLiteral("It applies from the next Rewind.")));
    ASSERT_NE(command.Scenario(), nullptr);
    EXPECT_EQ(command.Scenario()->commands.size(), 2u);
    EXPECT_TRUE(command.ClearScenarioAction->isEnabled());
    EXPECT_EQ(form.EmulationThread()->Scenario(), nullptr) << "the run in progress is not changed";

    // Rewind: the new run has it, and its stop ends the run at 2 ms.
    form.RewindButtonClick();
    TTolvaneThread *thread = form.EmulationThread();
    ASSERT_NE(thread->Scenario(), nullptr);
    thread->FStepLength = 0.0;
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }));
    EXPECT_TRUE(thread->ScenarioStopped());
    form.Timer1Timer(); // the window says why the run stopped
    EXPECT_EQ(form.RunStateLabel->text(), QStringLiteral("Stopped at 0.002000 s: the scenario's \"stop\""));
    EmulationSnapshot snapshot;
    thread->CopySnapshot(&snapshot);
    EXPECT_EQ(snapshot.now, 2000.0);
    EXPECT_EQ(snapshot.node_states[2], 10u) << "node 2 switched off";
    EXPECT_EQ(thread->Scenario()->effect_times[0], 1000.0);

    // Cleared: the next Rewind runs without it.
    command.ClearScenario();
    form.RewindButtonClick();
    EXPECT_EQ(form.EmulationThread()->Scenario(), nullptr);
    EXPECT_EQ(geometries(form), layout) << "the layout changed";
}

} // namespace
