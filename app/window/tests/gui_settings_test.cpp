// The window's control handlers and their conversions: what each control
// hands to the emulation thread, the burst-size rule and its cap, the fault
// limit, the target node with its binding and its refusal, the target
// weights and the visualisation switches.
#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include "app/window/tests/gui_support.h"
#include "app/window/va1main.h"
#include "app/window/va1main_convert.h"
#include "fi/faulteval.h"
#include "fi/sl1fault.h"
#include "ttpc/fp1ctrl.h"

namespace {

// ---- conversions --------------------------------------------------------------------
TEST(Conversion, Integers)
{
    // Blanks before and after a number are accepted, a blank between sign and digits or between
    // two digits is not. Both ends of the int32_t range convert; 2147483648, one above INT32_MAX,
    // is refused instead of wrapping round to a negative number.
    const struct {
        const char *text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"12", true, 12},          {"  7", true, 7},           {"-3", true, -3},        {"+4", true, 4},
        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0},
        {"abc", false, 0},         {"", false, 0},             {"1.5", false, 0},       {" 7 ", true, 7},
        {"-", false, 0},           {"0x10", false, 0},       {"- 1", false, 0},        {"1 2", false, 0},
    };
    for (const auto &c : cases) {
        // No row expects -99, so it shows whether the function wrote at all: a refused text must
        // leave the caller's variable as it was. The handlers' rule that bad text keeps the old
        // value has the same form.
        int32_t value = -99;
        EXPECT_EQ(text_to_integer(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -99) << c.text;
    }
}

TEST(Conversion, Reals)
{
    // "inf" and "nan" are refused although C's strtod would take them, and "1e999", too large for
    // a double, is refused instead of becoming infinity. A text must convert to its end: "1e" and
    // "0,5" do not pass as 1 and 0.
    const struct {
        const char *text;
        bool ok;
        double value;
    } cases[] = {
        {"0.5", true, 0.5}, {" 2 ", true, 2.0},   {"1e3", true, 1000.0}, {".5", true, 0.5},
        {"-4", true, -4.0}, {"+1.25", true, 1.25}, {"0,5", false, 0},    {"inf", false, 0},
        {"nan", false, 0},  {"1e999", false, 0},  {"abc", false, 0},     {"", false, 0},
        {"1e", false, 0},   {"- 1", false, 0},
    };
    for (const auto &c : cases) {
        double value = -99.0;
        EXPECT_EQ(text_to_float(c.text, &value), c.ok) << c.text;
        // Exact comparison is right here: the accepted values, such as 0.5, 1.25 and 1000, have
        // exact binary forms, and so has -99.
        EXPECT_EQ(value, c.ok ? c.value : -99.0) << c.text;
    }
}

TEST(Conversion, NumberTexts)
{
    EXPECT_EQ(float_text(0.0), "0");
    // Fifteen significant digits, about what a double holds reliably: the text must keep them all
    // and must not change to exponent form. The neighbouring rows show that no zeros are added
    // behind the last digit that counts.
    EXPECT_EQ(float_text(1000011.40049748), "1000011.40049748");
    EXPECT_EQ(float_text(250.5), "250.5");
    EXPECT_EQ(fixed_text(96.1702, 2), "96.17");
    // The second argument is the number of decimals, and here zeros do fill them up: 100 becomes
    // "100.00", where float_text would stop after the whole number.
    EXPECT_EQ(fixed_text(100.0, 2), "100.00");
}

// ---- the window's handlers ----------------------------------------------------------------
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TMainForm>();
        thread = form->EmulationThread();
    }

    // Declared before the form because members are destroyed in reverse order: the window is gone
    // before its working directory is.
    DemoDir dir;
    std::unique_ptr<TMainForm> form;
    // Borrowed from the form, so not deleted here. A test that rewinds asks the form for its
    // thread again instead of relying on this pointer.
    TTolvaneThread *thread = nullptr;
};

TEST_F(Settings, SpeedSlider)
{
    // (1000 - position)^5 / 10^12 ms, worked out by hand.
    const struct {
        int position;
        // For position 250: 750^5 is 2.373046875 x 10^14, divided by 10^12 gives 237.3046875 ms.
        // The fifth power leaves fine control at the fast end: position 900 already gives 0.01 ms,
        // and 1000 no delay at all.
        double ms;
    } cases[] = {{0, 1000.0}, {250, 237.3046875}, {500, 31.25}, {900, 0.01}, {1000, 0.0}};
    for (const auto &c : cases) {
        // QSlider signals only a changed value. The slider starts at 500, so the rows are ordered
        // such that each one moves it and the handler really runs.
        form->SlowTrackBar->setValue(c.position);
        EXPECT_DOUBLE_EQ(thread->FStepLength.load(), c.ms) << c.position;
    }
}

TEST_F(Settings, BurstSizeRuleAndCap)
{
    const struct {
        const char *text;
        uint32_t burst_size;
    } cases[] = {
        {"5000", 1000}, {"-3", 1000}, {"0", 0}, {"999", 999}, {"1000", 1000}, {"1001", 1000},
        {"42", 42},     {"abc", 42},  {"", 42}, // a text that does not convert changes nothing
    };
    // The rows share one window and depend on their order: "abc" and the empty text expect 42
    // because the row before them set it. A negative size ends at the cap of 1000, not at 0, while
    // 0 itself is accepted.
    for (const auto &c : cases) {
        form->BurstSizeEdit->setText(c.text);
        EXPECT_EQ(thread->burst_size.load(), c.burst_size) << c.text;
    }
    EXPECT_EQ(burst_size_cap(5000), 1000u);
    EXPECT_EQ(burst_size_cap(-3), 1000u);
    EXPECT_EQ(burst_size_cap(7), 7u);
    // The product of both arguments is what may not pass 1000, and the division drops the
    // remainder: 333.3 becomes 333. With 334 the product would be 1002, above the cap again.
    EXPECT_EQ(burst_size_rule(400, 3), 333u); // 1200 > 1000: 1000 / 3
}

TEST_F(Settings, FaultLimit)
{
    // A negative limit, like any text that is no whole number, is refused:
    // the limit in force stays.
    const struct {
        const char *text;
        double limit;
        bool refused;
    } cases[] = {{"3", 3.0, false},  {"abc", 3.0, true},  {"12", 12.0, false}, {"", 12.0, true},
                 {"2.5", 12.0, true}, {"-2", 12.0, true}, {"0", 0.0, false},  {"x", 0.0, true}};
    // Order matters: a refused row expects the limit of the last accepted one, so "2.5" and "-2"
    // both leave 12. Zero is accepted, as it stands for no limit.
    for (const auto &c : cases) {
        form->FaultLimit->setText(c.text);
        // setText does not emit editingFinished, so the handler for a confirmed edit is called
        // directly.
        form->FaultLimitChange();
        EXPECT_EQ(form->FaultLimitValue(), c.limit) << c.text;
        EXPECT_EQ(form->FaultLimit->toolTip().isEmpty(), !c.refused) << c.text;
    }
    EXPECT_EQ(form->FaultLimit->toolTip(), "'x' is not a whole number: the limit stays 0 (no limit).");
    form->FaultLimit->setText("7");
    form->FaultLimitChange();
    form->FaultLimit->setText("-1");
    // FaultLimitChange is not called after "-1": the refusal shows as soon as the text changes,
    // before any confirmation, and names the 7 confirmed just before.
    EXPECT_EQ(form->FaultLimit->toolTip(), "A limit cannot be negative (0: no limit): the limit stays 7 falls.");
}

// Typing a larger limit goes through its first digits: none of them may
// become the limit before the edit is confirmed.
TEST_F(Settings, TheLimitIsAppliedWhenConfirmed)
{
    form->FaultLimit->clear();
    QTest::keyClicks(form->FaultLimit, "25");
    // Still the default. Had the first key counted, the limit would have been 2 for a moment, and
    // a run with more falls than that could have stopped.
    EXPECT_EQ(form->FaultLimitValue(), 100000.0);
    EXPECT_TRUE(form->FaultLimit->toolTip().startsWith("Enter (or leaving the edit) makes 25 the limit"))
        << form->FaultLimit->toolTip().toStdString();
    // A number waiting for confirmation is no error, so the text keeps the window's ordinary
    // colour and only the tooltip speaks of it.
    EXPECT_EQ(form->FaultLimit->palette().color(QPalette::Text), form->palette().color(QPalette::Text));
    // Emitted by hand in place of Enter or leaving the edit. The tooltip then empties, since text
    // and limit agree.
    emit form->FaultLimit->editingFinished();
    EXPECT_EQ(form->FaultLimitValue(), 25.0);
    EXPECT_TRUE(form->FaultLimit->toolTip().isEmpty());
}

// The values tolvane-batch warns about are used, and the edit says what
// becomes of them, as the batch's note does.
TEST_F(Settings, ValuesTheInjectorReadsOtherwiseAreUsedWithAWarning)
{
    const struct {
        QLineEdit *edit;
        const char *text;
        // A function instead of a pointer to the field, because the burst size is an integer and
        // the others are doubles. It reads what the thread holds, so the value is checked after
        // conversion: -2 rounds x 4 slots x 250 = -2000, and -1 slot = -250.
        std::function<double()> used;
        double value;
        const char *warning; // the tooltip's beginning; "" for none
    } cases[] = {
        {form->StreamPeriodEdit, "-2", [&] { return thread->stream_period.load(); }, -2000.0, "A negative period"},
        {form->StreamDevianceEdit, "-0.5", [&] { return thread->stream_deviance.load(); }, -500.0,
         "A negative deviance spreads the burst intervals as 0.5 does"},
        {form->BurstLengthEdit, "-1", [&] { return thread->burst_length.load(); }, -250.0, "A negative burst length"},
        {form->BurstSizeEdit, "5000", [&] { return double(thread->burst_size.load()); }, 1000.0,
         "5000 lies above the cap of 1000"},
        {form->BurstSizeEdit, "-3", [&] { return double(thread->burst_size.load()); }, 1000.0,
         "A negative burst size: the window's rule takes it as 1000"},
        {form->BurstSizeEdit, " 7 ", [&] { return double(thread->burst_size.load()); }, 7.0, ""},
        {form->StreamPeriodEdit, " 3 ", [&] { return thread->stream_period.load(); }, 3000.0, ""},
    };
    // The last two rows return to edits that an earlier row left with a warning. They show that a
    // good text clears it, and that blanks around a number are no reason for one.
    for (const auto &c : cases) {
        c.edit->setText(c.text);
        EXPECT_EQ(c.used(), c.value) << c.text;
        // Any text starts with the empty string, so this check would prove nothing for a row
        // without a warning; the comparison of isEmpty below covers those.
        if (*c.warning) {
            EXPECT_TRUE(c.edit->toolTip().startsWith(c.warning)) << c.text << ": " << c.edit->toolTip().toStdString();
        }
        EXPECT_EQ(c.edit->toolTip().isEmpty(), *c.warning == '\0') << c.text;
        // A value that is used with a warning gets the same dark red text as one that is refused;
        // only the tooltip tells the two apart.
        const QColor text = *c.warning ? QColor(192, 0, 0) : form->palette().color(QPalette::Text);
        EXPECT_EQ(c.edit->palette().color(QPalette::Text), text) << c.text;
    }
}

TEST_F(Settings, RoundsAndSlots)
{
    // One slot is 250 time units, one round n = 4 slots.
    const struct {
        QLineEdit *edit;
        const char *text;
        std::atomic<double> *field;
        double value;
    } cases[] = {
        {form->StreamPeriodEdit, "2", &thread->stream_period, 2000.0},
        {form->StreamPeriodEdit, "x", &thread->stream_period, 2000.0},
        {form->StreamPeriodEdit, "0.25", &thread->stream_period, 250.0},
        {form->StreamDevianceEdit, "1.5", &thread->stream_deviance, 1500.0},
        {form->StreamDevianceEdit, "1.5.", &thread->stream_deviance, 1500.0},
        {form->BurstLengthEdit, "2.5", &thread->burst_length, 625.0},
        {form->BurstLengthEdit, "0", &thread->burst_length, 0.0},
        {form->BurstLengthEdit, "", &thread->burst_length, 0.0},
    };
    // Rounds are multiplied by 4 x 250 = 1000 and slots by 250: 0.25 rounds give 250, 2.5 slots
    // give 625. A text that does not convert expects the value of the row above it, so the rows
    // must stay in order.
    for (const auto &c : cases) {
        c.edit->setText(c.text);
        EXPECT_EQ(c.field->load(), c.value) << c.text;
    }
}

TEST_F(Settings, EffectAndEnable)
{
    const struct {
        QRadioButton *radio;
        uint8_t effect;
    } cases[] = {{form->ClearRadio, 0}, {form->SetRadio, 1}, {form->FlipRadio, 2}};
    // The window starts with Flip selected. Clear comes first so that every click changes the
    // selection; a click on the radio button already selected would prove nothing.
    for (const auto &c : cases) {
        QTest::mouseClick(c.radio, Qt::LeftButton);
        EXPECT_EQ(thread->effect.load(), c.effect) << c.radio->text().toStdString();
    }
    QTest::mouseClick(form->EnableFICheck, Qt::LeftButton);
    EXPECT_FALSE(form->EnableFICheck->isChecked());
    EXPECT_EQ(thread->enabled.load(), 0u);
    // setChecked does not emit clicked(), so this step also shows that the thread follows the
    // state of the box and not just the mouse.
    form->EnableFICheck->setChecked(true);
    EXPECT_EQ(thread->enabled.load(), 1u);
}

TEST_F(Settings, TargetAreasReachTheInjector)
{
    TargetEntry *table = form->TargetTable();
    form->CNIStatusCheck->setChecked(false);
    form->CNIControlCheck->setChecked(false);
    form->CNIMessageCheck->setChecked(false);
    // With no area ticked the selected total is 0. The weights must come out as 0 and not as the
    // NaN of a division 0 / 0, which would fail this comparison.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(table[i].weight, 0.0) << i;
    form->InternalDataCheck->setChecked(true);
    // Only the registers: 16 / (2 x 16) for each channel's CRC.
    EXPECT_EQ(table[3].weight, 0.5);
    EXPECT_EQ(table[4].weight, 0.5);
    for (int i : {0, 1, 2, 5}) EXPECT_EQ(table[i].weight, 0.0) << i;
    // The table reaches the injector with the next step.
    form->TraceButtonClick();
    const FaultInjector *injector = thread->ClusterRecord().fault_injector;
    // The same address, not a copy: the injector reads the form's own table, so the table has to
    // stay in place as long as the thread steps. The count of 6 includes the last entry, whose
    // weight is 0 here.
    EXPECT_EQ(injector->targets, table);
    EXPECT_EQ(injector->target_count, 6u);
}

TEST_F(Settings, TargetNodeBindsOrIsRefused)
{
    Cluster &cluster = thread->ClusterRecord();
    TargetEntry *table = form->TargetTable();
    // The three CNI areas share one base, the words of the node's controller, and differ by their
    // masks. Entries 3 and 4 belong to the channels and do not move with the target node, so they
    // are left out.
    const auto bound_to = [&](int node) {
        for (int i : {0, 1, 2})
            if (table[i].base != cluster.controllers[node]->cni.words) return false;
        return true;
    };

    form->Edit2->setText("2");
    EXPECT_EQ(target_node.load(), 2);
    EXPECT_TRUE(bound_to(2));
    EXPECT_TRUE(form->Edit2->toolTip().isEmpty());

    // Outside 0 .. n - 1: the previous target stays, and the edit says so.
    for (const char *refused : {"4", "-1", "64"}) {
        form->Edit2->setText(refused);
        EXPECT_EQ(target_node.load(), 2) << refused;
        // Number and table must stay a pair: a refused node that changed just one of them would
        // show one target and inject into another. 4 is the first number past the last node, 3.
        EXPECT_TRUE(bound_to(2)) << refused;
        EXPECT_TRUE(form->Edit2->toolTip().contains(QString("Node %1 does not exist").arg(refused)))
            << form->Edit2->toolTip().toStdString();
        EXPECT_TRUE(form->Edit2->toolTip().contains("node 2 stays the target"));
    }

    // Not a number: no box, the edit says so, and nothing changes.
    form->Edit2->setText("abc");
    EXPECT_EQ(target_node.load(), 2);
    EXPECT_EQ(form->findChild<QMessageBox *>(), nullptr);
    EXPECT_EQ(form->Edit2->toolTip(), "'abc' is not a whole number: node 2 stays the target.");

    form->Edit2->setText("1");
    EXPECT_EQ(target_node.load(), 1);
    EXPECT_TRUE(bound_to(1));
    EXPECT_TRUE(form->Edit2->toolTip().isEmpty());
}

// Every fault-injection edit treats bad text alike: typed key by key,
// nothing pops up, the edit turns red and its tooltip says what is wrong
// and which value stays in force; the value in force stays with the
// thread, and a Rewind hands it to the new run.
TEST_F(Settings, BadTextInEveryFaultInjectionEdit)
{
    form->show();
    // Gives the value in the unit of the edit, so that it can be compared with what was typed: 2.5
    // rounds are stored as 2500 and come back as 2.5. The thread is fetched at each call because
    // the last check runs after a Rewind.
    const auto in_force = [this](int edit) -> double {
        TTolvaneThread *t = form->EmulationThread();
        switch (edit) {
        case 0: return target_node.load();
        case 1: return t->stream_period.load() / 1000.0;   // rounds of 4 slots
        case 2: return t->stream_deviance.load() / 1000.0;
        case 3: return t->burst_length.load() / 250.0;     // slots
        case 4: return t->burst_size.load();
        default: return form->FaultLimitValue();
        }
    };
    // The position in this table is the number in_force switches on, so both must keep the same
    // order.
    const struct {
        QLineEdit *edit;
        const char *good;
        double value;
        const char *stays; // the end of the tooltip
    } edits[] = {
        {form->Edit2, "3", 3.0, "node 3 stays the target."},
        {form->StreamPeriodEdit, "2.5", 2.5, "the stream period stays 2.5 rounds."},
        {form->StreamDevianceEdit, "0.25", 0.25, "the stream deviance stays 0.25 rounds."},
        {form->BurstLengthEdit, "3", 3.0, "the burst length stays 3 slots."},
        {form->BurstSizeEdit, "40", 40.0, "the burst size stays 40 bits."},
        {form->FaultLimit, "9", 9.0, "the limit stays 9 falls."},
    };
    // "x1" shows that digits further on do not rescue a text. For the empty text no key is sent:
    // clear() itself is the change.
    const struct {
        const char *typed;
        const char *wrong;
    } bad[] = {{"a", "'a' is not a"}, {"nan", "'nan' is not a"}, {"x1", "'x1' is not a"}, {"", "No value"}};
    for (int e = 0; e < 6; ++e) {
        QLineEdit *edit = edits[e].edit;
        edit->clear();
        QTest::keyClicks(edit, edits[e].good);
        emit edit->editingFinished(); // the limit is applied when confirmed
        ASSERT_EQ(in_force(e), edits[e].value) << edits[e].good;
        EXPECT_TRUE(edit->toolTip().isEmpty());
        // Taken while the edit holds a good text, as the reference for the changed background
        // below.
        const QColor plain = edit->palette().color(QPalette::Base);
        for (const auto &b : bad) {
            edit->clear();
            QTest::keyClicks(edit, b.typed);
            emit edit->editingFinished();
            // The bad text stays for the user to correct: the window neither puts the old number
            // back nor swallows keys.
            EXPECT_EQ(edit->text(), b.typed);
            EXPECT_EQ(in_force(e), edits[e].value) << e << " " << b.typed;
            EXPECT_TRUE(edit->toolTip().startsWith(b.wrong)) << edit->toolTip().toStdString();
            EXPECT_TRUE(edit->toolTip().endsWith(edits[e].stays)) << edit->toolTip().toStdString();
            EXPECT_NE(edit->palette().color(QPalette::Base), plain);
            EXPECT_EQ(edit->palette().color(QPalette::Text), QColor(192, 0, 0));
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
            // activeModalWidget finds modal boxes alone; this loop also catches a message box that
            // does not block the window.
            for (QWidget *window : QApplication::topLevelWidgets())
                EXPECT_FALSE(window->isVisible() && qobject_cast<QMessageBox *>(window)) << b.typed;
        }
    }
    // "-1" can be typed into "Target Node": refused once it is complete.
    form->Edit2->clear();
    // On the way the text is "-", which is no number; "-1" is one, but no node has it. Hence the
    // tooltip about nodes and not the one about whole numbers.
    QTest::keyClicks(form->Edit2, "-1");
    EXPECT_EQ(form->Edit2->text(), "-1");
    EXPECT_EQ(form->Edit2->toolTip(), "Node -1 does not exist (nodes 0 to 3): node 3 stays the target.");

    // Every edit holds bad text now; the new run gets the values in force.
    form->RewindButtonClick();
    for (int e = 0; e < 6; ++e) EXPECT_EQ(in_force(e), edits[e].value) << e;
    // A good text again: the edit is plain.
    form->StreamPeriodEdit->setText("4");
    EXPECT_TRUE(form->StreamPeriodEdit->toolTip().isEmpty());
    EXPECT_EQ(form->StreamPeriodEdit->palette().color(QPalette::Text), form->palette().color(QPalette::Text));
}

TEST_F(Settings, VisualisationSwitches)
{
    const struct {
        QCheckBox *check;
        std::atomic<bool> *field;
    } switches[] = {
        {form->chb_vis_graph, &thread->chb_vis_graph},       {form->chb_vis_state, &thread->chb_vis_state},
        {form->chb_vis_membnull, &thread->chb_vis_membnull}, {form->chb_vis_data, &thread->chb_vis_data},
        {form->chb_vis_results, &thread->chb_vis_results},
    };
    const QPoint box(6, 9); // on the check box itself, whatever the caption's length
    // All five boxes start ticked, so the first click must clear the flag in the thread and the
    // second set it again. That leaves them all on for the All Off button, whose work is then
    // undone by the other.
    for (const auto &s : switches) {
        QTest::mouseClick(s.check, Qt::LeftButton, {}, box);
        EXPECT_FALSE(s.field->load()) << s.check->text().toStdString();
        QTest::mouseClick(s.check, Qt::LeftButton, {}, box);
        EXPECT_TRUE(s.field->load()) << s.check->text().toStdString();
    }
    QTest::mouseClick(form->all_off_button, Qt::LeftButton);
    for (const auto &s : switches) {
        EXPECT_FALSE(s.check->isChecked());
        EXPECT_FALSE(s.field->load());
    }
    QTest::mouseClick(form->all_on_button, Qt::LeftButton);
    for (const auto &s : switches) {
        EXPECT_TRUE(s.check->isChecked());
        EXPECT_TRUE(s.field->load());
    }
}

} // namespace
