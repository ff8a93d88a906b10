// The 200 ms refresh: the speed display, the node strip and its colours,
// the detail panel and the mouse that picks its node, the result groups and
// their "-", the bus lines drawn by Run, and the stop at the fault limit.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTest>

#include "app/tests/gui_support.h"
#include "app/va1main.h"
#include "app/va1main_convert.h"
#include "app/va1main_states.h"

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
    // `time` (or the step at which `falls` falls have been counted).
    void run_to(double time, uint32_t falls = 0)
    {
        thread->SetStopCondition(time, falls);
        const double pace = thread->FStepLength;
        thread->FStepLength = 0.0;
        thread->StartRunning();
        ASSERT_TRUE(serve_until([&] { return thread->Suspended(); }, 240000));
        thread->FStepLength = pace;
        thread->SetStopCondition(NEVER, 0);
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

TEST_F(Refresh, StopsAtTheFaultLimit)
{
    run_to(NEVER, 3); // up to the third fall, as fast as it goes
    form->Timer1Timer();
    ASSERT_EQ(form->Snapshot().evaluation_counters[COUNTER_FALL], 3u);

    // Below the limit, or no limit: the run goes on. At the speed slider's
    // default every pass waits 31.25 ms, so nothing falls in between.
    for (const char *limit : {"4", "abc", "0"}) {
        form->FaultLimit->setText(limit);
        form->RunButtonClick();
        form->Timer1Timer();
        EXPECT_FALSE(thread->Suspended()) << limit;
        form->StopButtonClick();
    }
    form->FaultLimit->setText("3");
    form->RunButtonClick();
    EXPECT_FALSE(thread->Suspended());
    form->Timer1Timer();
    EXPECT_TRUE(thread->Suspended());
    EXPECT_EQ(form->Edit3->text(), "3");
}

} // namespace
