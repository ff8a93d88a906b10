// The window's start-up: the controls with their defaults, what it hands to
// the emulation thread for the demo cluster (n = 4, data size 4), the masks
// and the target table it builds and binds, the files it touches, and that
// nothing is simulated before Run or Trace.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>

#include "app/window/tests/gui_support.h"
#include "app/window/va1main.h"
#include "fi/faulteval.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1ctrl.h"

namespace {

class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A trace log of an earlier run: the window starts it afresh. The
        // assertion log "#ttpc.log" is not the window's to delete.
        dir.dir().put("ttpc.log", "old\n");
        dir.dir().put("#ttpc.log", "kept\n");
        // Built after both logs are in place, because the constructor is what deals with the old
        // trace log.
        form = std::make_unique<TMainForm>();
    }

    // Declared before the form, so that it is destroyed after it and the window does not outlive
    // its directory.
    DemoDir dir;
    std::unique_ptr<TMainForm> form;
};

TEST_F(StartUp, WindowAndControlDefaults)
{
    EXPECT_EQ(form->windowTitle(), "Tolvane");
    EXPECT_EQ(form->size(), QSize(785, 510));
    EXPECT_FALSE(form->windowIcon().isNull());

    // These texts are the source of the numbers HandsTheControlsToTheThread expects, such as "4"
    // rounds for 4000 time units: a changed default has to be changed in both tests.
    const struct {
        QLineEdit *edit;
        const char *text;
    } edits[] = {
        {form->Edit2, "0"},           {form->StreamPeriodEdit, "4"}, {form->StreamDevianceEdit, "0.5"},
        {form->BurstLengthEdit, "1"}, {form->BurstSizeEdit, "100"},  {form->FaultLimit, "100000"},
    };
    for (const auto &e : edits) EXPECT_EQ(e.edit->text(), e.text) << e.text;

    const struct {
        QCheckBox *check;
        const char *caption;
        bool checked;
    } checks[] = {
        {form->CNIStatusCheck, "CNI - Status Area", true},   {form->CNIControlCheck, "CNI - Control Area", true},
        {form->CNIMessageCheck, "CNI - Message Area", true}, {form->InternalDataCheck, "Internal Registers", false},
        {form->EnableFICheck, "Enable Fault Injection", true}, {form->chb_vis_graph, "Nodes", true},
        {form->chb_vis_state, "Node State", true},           {form->chb_vis_membnull, "Effec.faults", true},
        {form->chb_vis_data, "Reintegration", true},         {form->chb_vis_results, "Info", true},
    };
    for (const auto &c : checks) {
        EXPECT_EQ(c.check->text(), c.caption);
        EXPECT_EQ(c.check->isChecked(), c.checked) << c.caption;
    }

    EXPECT_EQ(form->FaultTypeRadios->title(), "Bit-Fault Effect");
    // The button's id in the group is also the effect number the thread gets: 2 for Flip.
    EXPECT_EQ(form->FaultTypeGroup->checkedId(), 2);
    EXPECT_EQ(form->FlipRadio->text(), "Flip");

    EXPECT_EQ(form->SlowTrackBar->orientation(), Qt::Horizontal);
    EXPECT_EQ(form->SlowTrackBar->minimum(), 0);
    EXPECT_EQ(form->SlowTrackBar->maximum(), 1000);
    EXPECT_EQ(form->SlowTrackBar->value(), 500);
    EXPECT_EQ(form->SlowTrackBar->pageStep(), 100);
    EXPECT_EQ(form->SlowTrackBar->tickInterval(), 100);
    EXPECT_EQ(form->SlowTrackBar->geometry(), QRect(664, 219, 89, 45));

    // An assertion that ends the test, since the lines after it use the pointer. The range is even
    // on both sides of 0, with ten steps of 50 from end to end.
    ASSERT_NE(form->DetailTrackBar, nullptr);
    EXPECT_EQ(form->DetailTrackBar->parentWidget(), form->Node);
    EXPECT_EQ(form->DetailTrackBar->orientation(), Qt::Vertical);
    EXPECT_FALSE(form->DetailTrackBar->isEnabled());
    EXPECT_EQ(form->DetailTrackBar->minimum(), -250);
    EXPECT_EQ(form->DetailTrackBar->maximum(), 250);
    EXPECT_EQ(form->DetailTrackBar->tickInterval(), 50);
    EXPECT_EQ(form->DetailTrackBar->value(), 0);
    EXPECT_EQ(form->DetailTrackBar->geometry(), QRect(110, 4, 33, 60));

    // The listed positions and sizes.
    const struct {
        QWidget *control;
        QRect geometry;
    } places[] = {
        {form->Node, {16, 188, 145, 85}},       {form->Panel10, {48, 273, 81, 20}},
        {form->GroupBox4, {168, 168, 161, 121}}, {form->GroupBox5, {336, 168, 161, 121}},
        {form->GroupBox6, {504, 168, 145, 121}}, {form->Panel3, {8, 298, 641, 167}},
        {form->Edit1, {672, 24, 73, 21}},        {form->RunButton, {672, 51, 75, 25}},
        {form->StopButton, {672, 80, 75, 25}},   {form->TraceButton, {672, 109, 75, 25}},
        {form->RewindButton, {672, 138, 75, 25}}, {form->SpeedEdit, {672, 184, 73, 21}},
        {form->Button5, {672, 256, 75, 25}},     {form->Button6, {672, 288, 75, 25}},
        {form->GroupBox7, {656, 319, 105, 143}}, {form->ColorPanel, {8, 8, 97, 51}},
        {form->BG_Label, {4, 3, 73, 13}},
    };
    for (const auto &p : places) EXPECT_EQ(p.control->geometry(), p.geometry) << p.control->metaObject()->className();

    EXPECT_TRUE(form->RunButton->isDefault());
    for (QPushButton *b : {form->RunButton, form->StopButton, form->TraceButton, form->RewindButton}) {
        // These four buttons carry a picture and no caption, so without an icon nothing would tell
        // them apart.
        EXPECT_TRUE(b->text().isEmpty());
        EXPECT_FALSE(b->icon().isNull());
    }
    EXPECT_EQ(form->Label21->text(), "0");
    EXPECT_EQ(form->StateLabel->text(), "Freeze");
    EXPECT_EQ(form->BG_Label->text(), "Bus Guardian");
    EXPECT_TRUE(form->Timer1->isActive());
    // Five refreshes a second once the event loop runs. The tests call Timer1Timer themselves and
    // so need not wait for it.
    EXPECT_EQ(form->Timer1->interval(), 200);
}

TEST_F(StartUp, HandsTheControlsToTheThread)
{
    TTolvaneThread *thread = form->EmulationThread();
    ASSERT_NE(thread, nullptr);
    // No control has been touched yet: the constructor itself must hand over the defaults, not
    // just the handlers that react to a change.
    EXPECT_EQ(thread->stream_period.load(), 4000.0);  // 4 rounds x 4 nodes x 250
    EXPECT_EQ(thread->stream_deviance.load(), 500.0); // 0.5 x 4 x 250
    EXPECT_EQ(thread->burst_length.load(), 250.0);    // 1 slot
    EXPECT_EQ(thread->burst_size.load(), 100u);
    EXPECT_EQ(thread->effect.load(), 2u);             // "Flip"
    EXPECT_EQ(thread->enabled.load(), 1u);
    EXPECT_EQ(thread->FStepLength.load(), 31.25);     // 500^5 / 10^12
    EXPECT_EQ(form->FaultLimitValue(), 100000.0);
    for (bool on : {thread->chb_vis_graph.load(), thread->chb_vis_state.load(), thread->chb_vis_membnull.load(),
                    thread->chb_vis_data.load(), thread->chb_vis_results.load()})
        EXPECT_TRUE(on);
    EXPECT_TRUE(thread->Suspended());
    EXPECT_EQ(thread->SimTime(), 0.0);
}

TEST_F(StartUp, MasksAndTargetTable)
{
    EXPECT_EQ(form->StatusMask().total, 386u);
    EXPECT_EQ(form->ControlMask().total, 123u);
    EXPECT_EQ(form->MessageMask().total, 320u); // 16 x 4 nodes x (4 + 1)
    // One register mask serves both channels: entries 3 and 4 below point to the same mask and
    // differ by their base.
    EXPECT_EQ(form->RegisterMask().total, 16u);

    TargetEntry *table = form->TargetTable();
    // The table points to the form's masks and does not hold copies, so the form must keep them as
    // long as the table is in use. The last entry has no mask, and its weight stays 0.
    EXPECT_EQ(table[0].mask, &form->StatusMask());
    EXPECT_EQ(table[1].mask, &form->ControlMask());
    EXPECT_EQ(table[2].mask, &form->MessageMask());
    EXPECT_EQ(table[3].mask, &form->RegisterMask());
    EXPECT_EQ(table[4].mask, &form->RegisterMask());
    EXPECT_EQ(table[5].mask, nullptr);

    // Three CNI areas selected: each total over 4 x (386 + 123 + 320).
    EXPECT_DOUBLE_EQ(table[0].weight, 386.0 / 3316.0);
    EXPECT_DOUBLE_EQ(table[1].weight, 123.0 / 3316.0);
    EXPECT_DOUBLE_EQ(table[2].weight, 320.0 / 3316.0);
    for (int i : {3, 4, 5}) EXPECT_EQ(table[i].weight, 0.0);

    // Bound to node 0 and the two channels of the thread's cluster.
    Cluster &cluster = form->EmulationThread()->ClusterRecord();
    for (int i : {0, 1, 2}) EXPECT_EQ(table[i].base, cluster.controllers[0]->cni.words);
    EXPECT_EQ(table[3].base, channel_word(cluster.channels[0], 0));
    EXPECT_EQ(table[4].base, channel_word(cluster.channels[1], 0));
    // target_node belongs to no window, so a new one must set it to its own default, whatever a
    // window before it left there.
    EXPECT_EQ(target_node.load(), 0);
}

TEST_F(StartUp, FilesAndDecimalSeparator)
{
    EXPECT_FALSE(std::filesystem::exists(dir.dir().path() / "ttpc.log"));
    EXPECT_TRUE(std::filesystem::exists(dir.dir().path() / "#ttpc.log"));
    // Two separate settings: QLocale() is Qt's default, localeconv() the C library's, which printf
    // and strtod follow. A comma in either could change how numbers are read or written.
    EXPECT_EQ(QLocale().decimalPoint(), ".");
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");
    // A comma is no decimal separator here: the setting stays.
    form->StreamDevianceEdit->setText("0,75");
    // Still the default, 0.5 x 1000. Reading "0,75" as far as the comma would have given 0; with
    // the point it gives 0.75 x 1000 = 750 below.
    EXPECT_EQ(form->EmulationThread()->stream_deviance.load(), 500.0);
    form->StreamDevianceEdit->setText("0.75");
    EXPECT_EQ(form->EmulationThread()->stream_deviance.load(), 750.0);
}

TEST_F(StartUp, FirstRefreshShowsTimeZero)
{
    form->Timer1Timer();
    // Six decimals, because a time unit is a microsecond: a single unit still shows in the last
    // digit.
    EXPECT_EQ(form->Edit1->text(), "0.000000 s");
    EXPECT_EQ(form->Snapshot().now, 0.0);
    EXPECT_EQ(form->Edit3->text(), "0");
    EXPECT_EQ(form->Edit5->text(), "100.00"); // the tally's mean starts at 1
    EXPECT_EQ(form->Edit7->text(), "-");      // no reintegration counted yet
}

} // namespace

namespace {

// A configuration that sets no node count makes a cluster of no nodes: the
// window says why it shows none (tolvane-batch refuses to run it).
TEST(StartUpWithoutNodes, TheLineAboveTheHistorySaysWhy)
{
    // Two different reasons: the first ends with the system's own text for a file that does not
    // exist, the second is about a file that opens but lacks the one setting.
    const struct {
        const char *configuration; // null: no file
        const char *shown;
    } cases[] = {
        {nullptr, "No nodes: tolvaneconf.txt: the file cannot be opened: No such file or directory"},
        {"data_size 4\n", "No nodes: tolvaneconf.txt: the file sets no node_count"},
    };
    for (const auto &c : cases) {
        // A fresh directory for each row, and not a DemoDir, whose configuration would give the
        // cluster its nodes.
        WorkDir dir;
        // The drift file is there in both rows, so the configuration is the only thing that can be
        // reported.
        dir.put("clkdrift.txt", "\n");
        if (c.configuration != nullptr) dir.put("tolvaneconf.txt", c.configuration);
        // Entered before the form is built, because the constructor already looks for the
        // configuration in the current directory.
        dir.enter();
        TMainForm form;
        EXPECT_EQ(form.RunStateLabel->text().toStdString(), c.shown);
        form.RunButtonClick(); // Run clears a stop's word, not this one
        EXPECT_EQ(form.RunStateLabel->text().toStdString(), c.shown);
        // Ends the run started above before the form goes out of scope at the end of the row.
        form.StopButtonClick();
    }
}

} // namespace
