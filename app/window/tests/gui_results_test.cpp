// "Save results…" and "Record waveform…" against tolvane-batch: the same
// run gives the same JSON (every member but the wall time and the file's
// own name) and the same waveform, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

#include "app/window/tests/gui_support.h"
#include "app/window/va1main.h"
#include "app/window/va1main_results.h"
#include "app/window/va1main_runto.h"

namespace {

void run_to(TMainForm &form, double seconds)
{
    TRunToTime *run_to = TRunToTime::Of(&form);
    ASSERT_TRUE(run_to->Start(seconds));
    ASSERT_TRUE(serve_until([&] { return !run_to->Running(); }, 240000));
}

// The number of the time line "\n#N" that begins at `at` of a VCD text.
std::string time_mark(const std::string &vcd, size_t at)
{
    if (at == std::string::npos) return "";
    return vcd.substr(at + 2, vcd.find('\n', at + 1) - at - 2);
}

TEST(SaveResults, WritesTolvaneBatchsJson)
{
    if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build";
    DemoDir dir;
    TMainForm form;
    form.StreamPeriodEdit->setText("3");
    form.BurstSizeEdit->setText("50");
    form.SetRadio->setChecked(true);
    form.chb_vis_results->setChecked(false); // the JSON does not depend on the display
    // Stopped by the limit, then without a limit by the time; the stops
    // leave the trajectory as it is.
    const struct {
        double seconds;
        const char *time, *limit;
    } cases[] = {{0.4, "0.4", "2"}, {0.05, "0.05", "0"}};
    for (const auto &c : cases) {
        form.FaultLimit->setText(c.limit);
        form.FaultLimitChange();
        run_to(form, c.seconds);
        EXPECT_EQ(form.ResultsCommands().SaveResults("window.json"), "");
        batch(std::string("--time ") + c.time + " --period 3 --burst-size 50 --effect set --limit " + c.limit +
              " --json batch.json");
        const std::string saved = read_text("window.json"), expected = read_text("batch.json");
        EXPECT_NE(saved.find("\"fingerprint\""), std::string::npos);
        EXPECT_EQ(comparable_json(saved), comparable_json(expected)) << c.time;
    }
}

TEST(RecordWaveform, FromTheStartAfterARewindAsTolvaneBatchWritesIt)
{
    if (!WorkDir::have_generator()) GTEST_SKIP() << "medlforge is not part of this build";
    DemoDir dir;
    TMainForm form;
    run_to(form, 0.01);
    form.RewindButtonClick();
    TResultsCommands &results = form.ResultsCommands();
    EXPECT_EQ(results.RecordWaveformAction->text().toStdString(), "Record waveform\u2026");
    ASSERT_EQ(results.StartRecording("window.vcd"), "");
    EXPECT_TRUE(results.Recording());
    EXPECT_EQ(results.RecordWaveformAction->text(), "Stop recording");
    run_to(form, 0.2);
    // Rewind ends the recording with the run.
    form.RewindButtonClick();
    EXPECT_FALSE(results.Recording());
    batch("--time 0.2 --vcd batch.vcd");
    const std::string recorded = read_text("window.vcd");
    EXPECT_GT(recorded.size(), 1000u);
    EXPECT_TRUE(recorded == read_text("batch.vcd"));

    // From now on: the file's first moment is the present (what happened
    // before it is not known to it), its last the batch's.
    run_to(form, 0.1);
    const double started = form.Snapshot().now;
    ASSERT_EQ(results.StartRecording("later.vcd"), "");
    run_to(form, 0.15);
    EXPECT_EQ(results.StopRecording(), "");
    batch("--time 0.15 --vcd-from 0.1 --vcd batch-later.vcd");
    const std::string later = read_text("later.vcd"), expected = read_text("batch-later.vcd");
    EXPECT_EQ(time_mark(later, later.find("\n#")), std::to_string(std::llround(started * 1000.0)));
    EXPECT_EQ(time_mark(later, later.rfind("\n#")), time_mark(expected, expected.rfind("\n#")));
}

} // namespace
