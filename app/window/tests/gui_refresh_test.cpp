// The 200 ms refresh: the speed display, the node strip and its colours,
// the detail panel and the mouse that picks its node, the result groups and
// their "-", the bus lines drawn by Run, the stop at the fault limit, Enter,
// the simulated time and the state history band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include <QPushButton>
#include <QRadioButton>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTest>

#include "app/window/tests/gui_support.h"
#include "app/window/va1main.h"
#include "app/window/va1main_canvas.h"
#include "app/window/va1main_history.h"
#include "app/window/va1main_convert.h"
#include "app/window/va1main_states.h"
#include "app/window/va1main_widgets.h"

namespace {

constexpr double DAY_US = 86400e6; // time units in a day
constexpr double NEVER = std::numeric_limits<double>::infinity();

QColor colour_of(const StateLook &look) { return QColor(look.red, look.green, look.blue); }

class Refresh : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TMainForm>();
        thread = form->EmulationThread();
        form->SetWallClock([this] { return clock_days; });
    }

    // Runs the simulation as fast as it goes up to the first step at
    // `time`.
    void run_to(double time)
    {
        thread->SetStopTime(time);
        const double pace = thread->FStepLength;
        thread->FStepLength = 0.0;
        thread->StartRunning();
        ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
        thread->FStepLength = pace;
        thread->SetStopTime(NEVER);
    }

    QRgb pixel(int x, int y) const { return form->Canvas().pixel(x, y); }

    DemoDir dir;
    std::unique_ptr<TMainForm> form;
    TTolvaneThread *thread = nullptr;
    double clock_days = 100.0;
};

TEST(SpeedText, DecimalsByMagnitude)
{
    const struct {
        double sim_us, wall_s;
        const char *text;
    } cases[] = {
        {1e6, 1.0, " 100%"},   {2e6, 4.0, " 50%"},      {25000.0, 1.0, " 2.5%"}, {5000.0, 1.0, " 0.50%"},
        {500.0, 1.0, " 0.050%"}, {1e5, 1.0, " 10.0%"},  {2e5, 1.0, " 20%"},      {1000.0, 1.0, " 0.100%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(speed_text(speed_percent(c.sim_us, c.wall_s / 86400.0)), c.text) << c.sim_us << " / " << c.wall_s;
}

TEST_F(Refresh, SpeedDisplayAgainstTheWallClock)
{
    form->Timer1Timer(); // references: time 0 at clock 100 days
    const struct {
        double until;   // simulated time to run to
        double percent; // of real time, for which the wall clock is moved on
        const char *text;
    } stages[] = {{1e6, 100.0, " 100%"}, {1.1e6, 2.5, " 2.5%"}, {1.11e6, 0.5, " 0.50%"}};
    double shown_at = 0.0;
    for (const auto &s : stages) {
        run_to(s.until);
        form->Timer1Timer(); // copies the new time
        const double delta = form->Snapshot().now - shown_at;
        // Less than half a second later the display stays as it is.
        const QString before = form->SpeedEdit->text();
        clock_days += 0.4 / 86400.0;
        form->Timer1Timer();
        EXPECT_EQ(form->SpeedEdit->text(), before);
        clock_days += delta / DAY_US / (s.percent / 100.0) - 0.4 / 86400.0;
        form->Timer1Timer();
        EXPECT_EQ(form->SpeedEdit->text(), s.text);
        shown_at = form->Snapshot().now;
    }
}

TEST_F(Refresh, MouseSelectsTheDetailNode)
{
    form->show();
    const struct {
        QPoint at;
        int node;
    } moves[] = {
        {{27, 30}, 2}, {{5, 30}, 2}, {{27, 50}, 2}, {{27, 25}, 2}, {{45, 30}, 2}, {{44, 30}, 3}, {{6, 49}, 0},
    };
    for (const auto &m : moves) {
        QTest::mouseMove(form.get(), m.at);
        EXPECT_EQ(form->DetailNode(), m.node) << m.at.x() << "," << m.at.y();
    }
    QTest::mouseMove(form.get(), QPoint(27, 30));
    form->Timer1Timer();
    EXPECT_EQ(form->Label21->text(), "2");
}

TEST_F(Refresh, NodeStripAndDetailPanel)
{
    run_to(100000.0);
    form->Timer1Timer();
    const EmulationSnapshot &s = form->Snapshot();
    for (int i = 0; i < 4; ++i) {
        const int x = 10 * i;
        EXPECT_EQ(QColor(pixel(x + 5, 40)), QColor(Qt::black)) << i; // the outline
        EXPECT_EQ(QColor(pixel(x + 8, 55)), colour_of(protocol_state_look(s.node_states[i]))) << i;
        EXPECT_EQ(QColor(pixel(x + 10, 66)), colour_of(bus_guardian_state_look(s.bus_guardian_states[i]))) << i;
    }
    // Node 0 in the detail panel.
    const StateLook &state = protocol_state_look(s.node_states[0]);
    EXPECT_EQ(form->Label21->text(), "0");
    EXPECT_EQ(form->StateLabel->text(), state.text);
    EXPECT_EQ(form->ColorPanel->palette().color(QPalette::Window), colour_of(state));
    const StateLook &guardian = bus_guardian_state_look(s.bus_guardian_states[0]);
    EXPECT_EQ(form->BG_Label->text(), guardian.text);
    EXPECT_EQ(form->BG_Label->palette().color(QPalette::Window), colour_of(guardian));
    EXPECT_EQ(form->DetailTrackBar->value(), 0);

    // "Nodes" off: one rectangle in the canvas's current colours covers the
    // strip; the last colour drawn was node 3's guardian.
    form->chb_vis_graph->setChecked(false);
    form->Timer1Timer();
    const QColor cover = colour_of(bus_guardian_state_look(s.bus_guardian_states[3]));
    for (QPoint p : {QPoint(8, 30), QPoint(16, 42), QPoint(27, 55), QPoint(43, 73)})
        EXPECT_EQ(QColor(pixel(p.x(), p.y())), cover) << p.x() << "," << p.y();
    EXPECT_EQ(QColor(pixel(5, 40)), QColor(Qt::black));
    EXPECT_EQ(QColor(pixel(44, 40)), QColor(Qt::black));
}

TEST_F(Refresh, ResultGroupsShowDashWhenSwitchedOff)
{
    run_to(200000.0);
    form->Timer1Timer();
    ASSERT_NE(form->Snapshot().evaluation_counters[COUNTER_REINT], 0u);
    const EmulationSnapshot &s = form->Snapshot();
    EXPECT_EQ(form->Edit3->text(), QString::number(s.evaluation_counters[COUNTER_FALL]));
    EXPECT_EQ(form->Edit6->text(), QString::number(s.evaluation_counters[COUNTER_INJECTIONS]));
    EXPECT_EQ(form->Edit10->text(), QString::number(s.evaluation_counters[COUNTER_REINT]));
    EXPECT_EQ(form->FPEdit->text(), QString::number(s.further_counters[COUNTER_FP]));

    const struct {
        QCheckBox *check;
        std::vector<QLineEdit *> edits;
    } groups[] = {
        {form->chb_vis_membnull, {form->Edit3, form->Edit4, form->Edit5, form->Edit6}},
        {form->chb_vis_data, {form->Edit7, form->Edit8, form->Edit9, form->Edit10}},
        {form->chb_vis_results, {form->FPEdit, form->CFEdit}},
    };
    for (const auto &g : groups) {
        g.check->setChecked(false);
        form->Timer1Timer();
        for (QLineEdit *edit : g.edits) EXPECT_EQ(edit->text(), "-");
        g.check->setChecked(true);
        form->Timer1Timer();
        for (QLineEdit *edit : g.edits) EXPECT_NE(edit->text(), "-");
    }
    // The reintegration shares add up to 100 %.
    const double sum = form->Edit7->text().toDouble() + form->Edit8->text().toDouble() + form->Edit9->text().toDouble();
    EXPECT_NEAR(sum, 100.0, 0.02);
}

TEST_F(Refresh, RunDrawsTheBusLines)
{
    form->Timer1Timer();
    EXPECT_EQ(qAlpha(pixel(300, 85)), 0);
    form->RunButtonClick();
    for (QPoint p : {QPoint(5, 85), QPoint(659, 85), QPoint(300, 95), QPoint(8, 75), QPoint(8, 84), QPoint(38, 80),
                     QPoint(11, 75), QPoint(41, 94)})
        EXPECT_EQ(QColor(pixel(p.x(), p.y())), QColor(Qt::black)) << p.x() << "," << p.y();
    EXPECT_EQ(qAlpha(pixel(660, 85)), 0); // a line ends before its end point
    EXPECT_EQ(qAlpha(pixel(48, 80)), 0);  // four nodes only
    form->StopButtonClick();
}

// The run as tolvane-batch makes it with the window's defaults and
// `options`: its simulated time and kernel steps at the end.
struct BatchEnd {
    double sim_time_us = -1.0;
    uint64_t steps = 0;
};

BatchEnd batch_run(const std::string &options)
{
    BatchEnd end;
#ifdef TOLVANE_BATCH
    const std::string command = "'" TOLVANE_BATCH "' --no-progress " + options + " --json batch.json >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return end;
    const std::string json = read_text("batch.json");
    // The number after a top-level key of the batch's JSON.
    const auto number_after = [&json](const char *key) -> const char * {
        const size_t at = json.find(std::string("\"") + key + "\": ");
        return at == std::string::npos ? nullptr : json.c_str() + at + std::strlen(key) + 4;
    };
    if (const char *text = number_after("sim_time_us")) end.sim_time_us = std::strtod(text, nullptr);
    if (const char *text = number_after("steps")) end.steps = std::strtoull(text, nullptr, 10);
#else
    (void)options;
#endif
    return end;
}

// At full speed the stepping thread stops at the step whose fall reaches
// the limit, as tolvane-batch --limit does, and the window says why.
TEST_F(Refresh, StopsAtTheStepThatReachesTheFaultLimit)
{
    form->SlowTrackBar->setValue(1000);
    form->FaultLimit->setText("3");
    form->FaultLimitChange(); // confirmed
    form->RunButtonClick();
    EXPECT_TRUE(form->Running());
    ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
    form->Timer1Timer();
    const EmulationSnapshot &s = form->Snapshot();
    EXPECT_EQ(s.evaluation_counters[COUNTER_FALL], 3u);
    EXPECT_FALSE(form->Running());
    EXPECT_EQ(form->Edit3->text(), "3");
    const QString reason = "effective faults limit reached (3 falls)";
    EXPECT_EQ(form->windowTitle(), "Tolvane - stopped: " + reason);
    EXPECT_EQ(form->RunStateLabel->text(), "Stopped at " + form->Edit1->text() + ": " + reason);

#ifdef TOLVANE_BATCH
    const BatchEnd batch = batch_run("--time 100 --limit 3");
    EXPECT_EQ(s.now, batch.sim_time_us);
    EXPECT_EQ(s.steps, batch.steps);
#endif

    // A higher limit lets the run go on to it; Run clears the word.
    form->FaultLimit->setText("5");
    form->FaultLimitChange(); // confirmed
    form->RunButtonClick();
    EXPECT_EQ(form->windowTitle(), "Tolvane");
    EXPECT_TRUE(form->RunStateLabel->text().isEmpty());
    ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
    form->Timer1Timer();
    EXPECT_EQ(form->Snapshot().evaluation_counters[COUNTER_FALL], 5u);
    EXPECT_TRUE(form->windowTitle().endsWith("(5 falls)"));

    // No limit: the run goes on until Stop, which stops it without a word
    // on why; the line shows where it stands (the batch's fingerprint).
    form->FaultLimit->setText("0");
    form->FaultLimitChange(); // confirmed
    form->SlowTrackBar->setValue(500);
    form->RunButtonClick();
    serve_until([] { return false; }, 300);
    EXPECT_FALSE(thread->Suspended());
    EXPECT_TRUE(form->RunStateLabel->text().isEmpty());
    form->StopButtonClick();
    form->Timer1Timer();
    EXPECT_EQ(form->windowTitle(), "Tolvane");
    const EmulationSnapshot &stopped = form->Snapshot();
    EXPECT_EQ(form->RunStateLabel->text(),
              QStringLiteral("Fingerprint %1 after %2 steps").arg(stopped.fingerprint, 16, 16, QLatin1Char('0')).arg(stopped.steps));
}

// Enter anywhere in the form presses Run, except on a push button with the
// focus, which presses itself.
TEST_F(Refresh, EnterPressesRun)
{
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QWidget *const places[] = {form->StreamPeriodEdit, form->FaultLimit, form->EnableFICheck, form->FlipRadio,
                               form->SlowTrackBar,     form->chb_vis_data, form->RunButton,  form.get()};
    for (QWidget *place : places) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            place->setFocus();
            QTest::keyClick(QApplication::focusWidget(), key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            EXPECT_TRUE(form->Running()) << place->metaObject()->className() << " " << key;
            EXPECT_FALSE(thread->Suspended());
            form->StopButtonClick();
            EXPECT_FALSE(form->Running());
        }
    }
    EXPECT_EQ(form->StreamPeriodEdit->text(), "4");
    // Stop with the focus takes Enter itself: nothing runs.
    form->StopButton->setFocus();
    QTest::keyClick(form->StopButton, Qt::Key_Return);
    EXPECT_FALSE(form->Running());
    EXPECT_TRUE(thread->Suspended());
}

// Simulation Time: seconds with six decimals and the unit, in a font small
// enough for the whole text to fit its place; the full value in the
// tooltip. The display-only edits cannot be typed into.
TEST_F(Refresh, SimulationTimeFitsItsPlace)
{
    run_to(12e6); // past 10^7 time units
    form->Timer1Timer();
    const double now = form->Snapshot().now;
    EXPECT_EQ(form->Edit1->text(), QString::fromStdString(fixed_text(now / 1e6, 6)) + " s");
    EXPECT_TRUE(form->Edit1->text().startsWith("12.000"));
    EXPECT_EQ(form->Edit1->toolTip(), QString::fromStdString("Simulation time: " + float_text(now) + " \u00b5s"));
    EXPECT_EQ(form->Edit1->geometry(), QRect(672, 24, 73, 21));
    // The whole text fits the room the edit gives it.
    const QFontMetrics metrics(form->Edit1->font());
    EXPECT_LE(metrics.horizontalAdvance(form->Edit1->text()), text_room(form->Edit1));
    EXPECT_LT(form->Edit1->font().pixelSize(), 11); // "12.000000 s" needs a smaller font
    for (QLineEdit *display : {form->Edit1, form->SpeedEdit, form->Edit3, form->Edit4, form->Edit5, form->Edit6,
                               form->Edit7, form->Edit8, form->Edit9, form->Edit10, form->FPEdit, form->CFEdit})
        EXPECT_TRUE(display->isReadOnly());
}

TEST(SecondsText, SixDecimalsAndTheUnit)
{
    const struct {
        double time_units;
        const char *text;
    } cases[] = {{0.0, "0.000000 s"},         {1000016.0, "1.000016 s"}, {12000000.298043877, "12.000000 s"},
                 {3.6e9, "3600.000000 s"},     {250.0, "0.000250 s"},    {86400e6 + 1.0, "86400.000001 s"}};
    for (const auto &c : cases) EXPECT_EQ(seconds_text(c.time_units), c.text) << c.time_units;
}

// The state history band at its finest grain but one (a column per 250 µs,
// following the newest): one row per node 0..3, the newest at x 659, in
// the colours of the states the snapshot's ring recorded, which the
// window's long history samples the same way.
TEST_F(Refresh, HistoryBandShowsTheSnapshotsStates)
{
    const struct {
        double until;
        uint32_t samples; // at the step that reaches `until`
    } stages[] = {{50000.0, 201}, {300000.0, 640}};
    for (const auto &stage : stages) {
        run_to(stage.until);
        form->Timer1Timer();
        const EmulationSnapshot &s = form->Snapshot();
        ASSERT_EQ(history_samples(s), stage.samples);
        // Read from the ring directly: entry (position - 1 - age) mod 640.
        for (int node = 0; node < 4; ++node) {
            const int y = HISTORY_TOP + HISTORY_ROW_PITCH * node + HISTORY_ROW_HEIGHT / 2;
            for (int age = 0; age < 640; ++age) {
                const int x = 659 - age;
                if (age >= int(stage.samples)) {
                    ASSERT_EQ(qAlpha(pixel(x, y)), 0) << "empty column " << x;
                    continue;
                }
                const uint8_t state = s.state_history[(s.history_position + 640 - 1 - age) % 640][node];
                ASSERT_EQ(QColor(pixel(x, y)), colour_of(history_look(state)))
                    << "node " << node << " age " << age << " state " << int(state);
            }
        }
    }
    // The band shows more than one state of the start-up.
    std::set<QRgb> colours;
    for (int x = 20; x < 660; ++x) colours.insert(pixel(x, HISTORY_TOP + 4));
    EXPECT_GT(colours.size(), 1u);

    // "Nodes" off: the band is empty; on again: drawn again.
    form->chb_vis_graph->setChecked(false);
    form->Timer1Timer();
    for (int x = 20; x < 660; x += 7) EXPECT_EQ(qAlpha(pixel(x, HISTORY_TOP + 4)), 0);
    form->chb_vis_graph->setChecked(true);
    form->Timer1Timer();
    EXPECT_NE(qAlpha(pixel(659, HISTORY_TOP + 4)), 0);

    // Rewind clears it: only the sample at time 0 is left.
    form->RewindButtonClick();
    EXPECT_EQ(history_samples(form->Snapshot()), 1u);
    EXPECT_NE(qAlpha(pixel(659, HISTORY_TOP + 4)), 0);
    for (int x = 20; x < 659; ++x) ASSERT_EQ(qAlpha(pixel(x, HISTORY_TOP + 4)), 0) << x;
}

// Beyond the ring: the band holds the whole run, zoomed out, and a store
// that fills up goes on at a doubled grain, from time 0 to the present.
TEST_F(Refresh, HistoryBandHoldsTheWholeRun)
{
    run_to(1e6);
    form->Timer1Timer();
    const EmulationSnapshot &s = form->Snapshot();
    form->SetHistoryWidth(2000.0); // 1.28 s in the band
    const HistoryView view = form->CurrentHistoryView();
    const int start = int(std::ceil(-view.from / view.width)); // the column of time 0
    ASSERT_GT(start, 0);
    EXPECT_EQ(view.states[size_t(start - 1) * VIEW_NODES], HISTORY_NO_SAMPLE);
    const int y = HISTORY_TOP + HISTORY_ROW_PITCH / 2;
    EXPECT_EQ(qAlpha(pixel(HISTORY_LEFT + start - 1, y)), 0);
    for (int column = start; column < HISTORY_COLUMNS; ++column)
        ASSERT_EQ(QColor(pixel(HISTORY_LEFT + column, y)), colour_of(history_look(view.states[size_t(column) * VIEW_NODES])))
            << column;
    // The newest column shows the present states.
    for (uint32_t node = 0; node < 4; ++node)
        EXPECT_EQ(view.states[size_t(HISTORY_COLUMNS - 1) * VIEW_NODES + node], s.node_states[node]) << node;

    // A store of 64 entries for 4001 samples: the grain doubles six times.
    TStateHistory small(&thread->ClusterRecord(), 4, 64);
    for (double t = 0.0; t <= s.now; t += 250.0) small.Sample(t);
    EXPECT_EQ(small.Grain(), 250.0 * 64);
    std::vector<uint8_t> columns;
    small.Columns(0.0, small.Grain(), 70, &columns);
    EXPECT_NE(columns[0], HISTORY_NO_SAMPLE);
    EXPECT_LE(small.NewestTime(), s.now);
    EXPECT_GT(small.NewestTime() + small.Grain(), s.now);
}

// A dark theme: the canvas's lines and texts take the palette's colour; the
// canvas has the form's device pixels.
TEST_F(Refresh, CanvasFollowsThePaletteAndTheScale)
{
    EXPECT_EQ(form->Canvas().devicePixelRatio(), form->devicePixelRatioF());
    EXPECT_EQ(form->Canvas().width(), int(FORM_WIDTH * form->devicePixelRatioF() + 0.5));
    form->RunButtonClick();
    form->StopButtonClick();
    EXPECT_EQ(QColor(pixel(100, 85)), QColor(form->palette().color(QPalette::WindowText)));
    QPalette dark = form->palette();
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    form->setPalette(dark);
    EXPECT_EQ(QColor(pixel(100, 85)), QColor(230, 230, 230));
    // The band's title in the same colour.
    bool text = false;
    for (int x = HISTORY_LEFT; x < HISTORY_LEFT + 100 && !text; ++x)
        for (int y = 97; y < 110 && !text; ++y) text = QColor(pixel(x, y)) == QColor(230, 230, 230);
    EXPECT_TRUE(text);
}

} // namespace
