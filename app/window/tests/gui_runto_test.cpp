// "Run to time…" against tolvane-batch --time with the same settings: the
// window stops at the same step, with the same fingerprint and counters,
// whether the time lies ahead of the present or behind it (Rewind first).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSlider>
#include <QTimer>
#include <QTest>

#include "app/window/tests/gui_support.h"
#include "app/window/va1main.h"
#include "app/window/va1main_runto.h"

namespace {

// The value of `"key": value` in tolvane-batch's JSON text.
std::string json_value(const std::string &json, const std::string &key)
{
    const std::string label = "\"" + key + "\": ";
    const size_t at = json.find(label);
    if (at == std::string::npos) return "";
    const size_t start = at + label.size();
    const size_t end = json.find_first_of(",\n}", start);
    return json.substr(start, end - start);
}

std::string hex(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(value));
    return text;
}

// Runs tolvane-batch in the working directory and returns its JSON.
std::string batch_run(const std::string &seconds)
{
    const std::string command = std::string("'") + TOLVANE_BATCH + "' --no-progress --time " + seconds +
                                " --json batch.json > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_text("batch.json");
}

void expect_same_run(const EmulationSnapshot &s, const std::string &json)
{
    EXPECT_EQ(hex(s.fingerprint), json_value(json, "fingerprint"));
    EXPECT_EQ(std::to_string(s.steps), json_value(json, "steps"));
    const char *names[] = {"injections", "fall_count", "no_fall_count", "reint_half",
                           "reint_round", "reint_late", "reint_count"};
    for (int k = 0; k < EVALUATION_COUNTERS; ++k)
        EXPECT_EQ(std::to_string(s.evaluation_counters[k]), json_value(json, names[k])) << names[k];
    EXPECT_EQ(std::to_string(s.further_counters[COUNTER_FP]), json_value(json, "fp_count"));
    EXPECT_EQ(std::to_string(s.further_counters[COUNTER_CF]), json_value(json, "cf_count"));
    EXPECT_EQ(std::stod(json_value(json, "sim_time_us")), s.now);
}

TEST(RunToTime, StopsWhereTolvaneBatchStopsAheadAndBehind)
{
    if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build";
    DemoDir dir;
    TMainForm form;
    auto *run_to = TRunToTime::Of(&form);
    ASSERT_NE(run_to, nullptr);
    const double pace = form.EmulationThread()->FStepLength;

    for (const char *seconds : {"0.3", "0.5", "0.1"}) { // ahead, ahead again, behind
        ASSERT_TRUE(run_to->Start(std::stod(seconds)));
        ASSERT_TRUE(serve_until([&] { return !run_to->Running(); }, 240000));
        EXPECT_TRUE(form.EmulationThread()->Suspended());
        const std::string json = batch_run(seconds);
        expect_same_run(form.Snapshot(), json);
        EXPECT_EQ(form.Edit1->text().toStdString().empty(), false);
        EXPECT_EQ(form.EmulationThread()->FStepLength, pace); // the window's speed again
    }
    // The window goes on as before: Run moves time on past the stop.
    const double stopped = form.Snapshot().now;
    form.SlowTrackBar->setValue(1000);
    form.RunButtonClick();
    ASSERT_TRUE(serve_until([&] {
        form.Timer1Timer();
        return form.Snapshot().now > stopped + 1000.0;
    }));
    form.StopButtonClick();
}

TEST(RunToTime, ReachedFromTheSimulationTimeDisplayAndTheKeyboard)
{
    if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build";
    DemoDir dir;
    TMainForm form;
    form.show();
    // The display's context menu offers the command with its shortcut.
    QMenu *menu = nullptr;
    QTimer::singleShot(0, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<QMenu *>(w); m != nullptr && m->isVisible()) menu = m;
    });
    emit form.Edit1->customContextMenuRequested(QPoint(5, 5));
    ASSERT_TRUE(serve_until([&] { return menu != nullptr; }, 10000));
    const QList<QAction *> actions = menu->actions();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.first()->text().toStdString(), TRunToTime::CAPTION);
    EXPECT_EQ(actions.first()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_T));
    menu->close();

    // Ctrl+T asks for the time; accepting the proposed value (the present,
    // 0) runs to where tolvane-batch --time 0 stops.
    QTimer::singleShot(200, [&] {
        if (QWidget *dialog = QApplication::activeModalWidget()) {
            QTest::keyClick(dialog, Qt::Key_Return);
        }
    });
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(serve_until([&] { return QApplication::activeWindow() == &form; }, 10000));
    QTest::keyClick(&form, Qt::Key_T, Qt::ControlModifier);
    auto *run_to = TRunToTime::Of(&form);
    ASSERT_TRUE(serve_until([&] { return !run_to->Running() && form.Snapshot().steps > 0; }, 60000));
    EXPECT_TRUE(form.EmulationThread()->Suspended());
    expect_same_run(form.Snapshot(), batch_run("0"));
}

} // namespace
