// The main window's fault-injection controls and display switches: what
// each hands to the emulation thread, and the treatment of bad text.
//
// Every edit keeps its value in force in the window (FStreamPeriod, ...,
// in the edit's units). A text that is a value for the edit becomes the
// value in force; any other text leaves it and marks the edit red with a
// tooltip that says what is wrong and which value stays. Either way the
// value in force goes to the thread, so a Rewind hands it to the new run.
#include "app/window/va1main.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>

#include "app/cluster.h"
#include "app/window/va1main_convert.h"
#include "app/window/va1main_widgets.h"
#include "fi/faulteval.h"

namespace {

// What is wrong with a text that is not a (whole) number.
QString not_a_number(const QLineEdit *edit, bool whole)
{
    if (edit->text().trimmed().isEmpty()) return QStringLiteral("No value");
    return QStringLiteral("'%1' is not a %2").arg(edit->text(), whole ? QStringLiteral("whole number") : QStringLiteral("number"));
}

QString number_text(double value) { return text_of(float_text(value)); }

// Reads a real number setting: true with *value updated when the text is
// one; otherwise marks the edit, naming the setting and its value in force
// with its unit. A value the fault injector takes as another one (as
// tolvane-batch warns) is used, and the edit is marked with `warning`'s
// word on it.
bool read_real(QLineEdit *edit, double *value, const char *setting, const char *unit,
               QString (*warning)(double value) = nullptr)
{
    double read = 0.0;
    if (text_to_float(text_of(edit), &read)) {
        *value = read;
        mark_edit(edit, warning != nullptr ? warning(read) : QString());
        return true;
    }
    mark_edit(edit, QStringLiteral("%1: the %2 stays %3 %4.")
                        .arg(not_a_number(edit, false), QString::fromUtf8(setting), number_text(*value),
                             QString::fromUtf8(unit)));
    return false;
}

// The words of tolvane-batch's notes on values the injector reads as others.
QString period_warning(double rounds)
{
    if (rounds >= 0.0) return QString();
    return QStringLiteral("A negative period: every burst interval drawn below 0 is taken as 0 (the next burst "
                          "follows at once).");
}

QString deviance_warning(double rounds)
{
    if (rounds >= 0.0) return QString();
    return QStringLiteral("A negative deviance spreads the burst intervals as %1 does (each draw mirrored about the "
                          "period).")
        .arg(number_text(-rounds));
}

QString burst_length_warning(double length)
{
    if (length >= 0.0) return QString();
    return QStringLiteral("A negative burst length is taken as 0 (all injections of a burst at one time).");
}

QString burst_size_warning(int32_t size, uint32_t used)
{
    if (size < 0) return QStringLiteral("A negative burst size: the window's rule takes it as %1, which is used.").arg(used);
    if (uint32_t(size) != used)
        return QStringLiteral("%1 lies above the cap of 1000 injections per burst: %2 is used.").arg(size).arg(used);
    return QString();
}

} // namespace

void TMainForm::FITargetCheckClick()
{
    if (!FThread) return;
    set_target_weights(FTargets, TargetAreas{CNIStatusCheck->isChecked(), CNIControlCheck->isChecked(),
                                             CNIMessageCheck->isChecked(), InternalDataCheck->isChecked()});
    FThread->SetFaultTargets(FTargets, TARGET_TABLE_SIZE);
}

void TMainForm::FaultTypeRadiosClick()
{
    // No item selected is item -1, which as an effect changes nothing.
    if (FThread) FThread->effect = uint8_t(FaultTypeGroup->checkedId());
}

void TMainForm::EnableFICheckClick()
{
    if (FThread) FThread->enabled = EnableFICheck->isChecked() ? 1u : 0u;
}

void TMainForm::StreamPeriodEditChange()
{
    read_real(StreamPeriodEdit, &FStreamPeriod, "stream period", "rounds", period_warning);
    if (FThread) FThread->stream_period = FStreamPeriod * node_count() * TIME_UNITS_PER_SLOT;
}

void TMainForm::StreamDevianceEditChange()
{
    read_real(StreamDevianceEdit, &FStreamDeviance, "stream deviance", "rounds", deviance_warning);
    if (FThread) FThread->stream_deviance = FStreamDeviance * node_count() * TIME_UNITS_PER_SLOT;
}

void TMainForm::BurstLengthEditChange()
{
    read_real(BurstLengthEdit, &FBurstLength, "burst length", "slots", burst_length_warning);
    if (FThread) FThread->burst_length = FBurstLength * TIME_UNITS_PER_SLOT;
}

void TMainForm::BurstSizeEditChange()
{
    const uint32_t bits = FThread ? FThread->bits_per_injection.load() : 1u;
    int32_t size = 0;
    if (text_to_integer(text_of(BurstSizeEdit), &size)) {
        FBurstSize = size;
        mark_edit(BurstSizeEdit, burst_size_warning(size, burst_size_rule(size, bits)));
    } else {
        mark_edit(BurstSizeEdit, QStringLiteral("%1: the burst size stays %2 bits.")
                                     .arg(not_a_number(BurstSizeEdit, true))
                                     .arg(burst_size_rule(FBurstSize, bits)));
    }
    if (FThread) FThread->burst_size = burst_size_rule(FBurstSize, FThread->bits_per_injection);
}

// The limit stops a run at once when it lies at or below the falls so far,
// so it is taken only when the edit is confirmed (Enter, or the focus
// leaves it): the first digits of a larger number must not stop the run.
// While the user types the edit only says whether the text is a limit.
void TMainForm::FaultLimitEdited() { ReadFaultLimit(false); }

void TMainForm::FaultLimitChange() { ReadFaultLimit(true); }

void TMainForm::ReadFaultLimit(bool apply)
{
    const QString in_force = FFaultLimit == 0.0 ? QStringLiteral("0 (no limit)")
                                                : QStringLiteral("%1 falls").arg(number_text(FFaultLimit));
    int32_t limit = 0;
    if (!text_to_integer(text_of(FaultLimit), &limit))
        mark_edit(FaultLimit, QStringLiteral("%1: the limit stays %2.").arg(not_a_number(FaultLimit, true), in_force));
    else if (limit < 0)
        mark_edit(FaultLimit, QStringLiteral("A limit cannot be negative (0: no limit): the limit stays %1.").arg(in_force));
    else if (apply || double(limit) == FFaultLimit) {
        FFaultLimit = double(limit);
        mark_edit(FaultLimit, QString());
    } else {
        mark_edit(FaultLimit, QString());
        FaultLimit->setToolTip(QStringLiteral("Enter (or leaving the edit) makes %1 the limit; until then it stays %2.")
                                   .arg(limit)
                                   .arg(in_force));
    }
    // The stepping thread stops at the step whose fall reaches the limit.
    if (apply && FThread) FThread->SetFallLimit(uint32_t(FFaultLimit));
}

void TMainForm::Edit2Change()
{
    if (!FThread) return;
    const QString stays = QStringLiteral("node %1 stays the target.").arg(target_node.load());
    int32_t node = 0;
    if (!text_to_integer(text_of(Edit2), &node)) {
        mark_edit(Edit2, QStringLiteral("%1: %2").arg(not_a_number(Edit2, true), stays));
        return;
    }
    const int32_t n = int32_t(node_count());
    if (node < 0 || node >= n) {
        // Binding would take a controller the cluster does not have.
        const QString nodes =
            n == 0 ? QStringLiteral("the cluster has no nodes") : QStringLiteral("nodes 0 to %1").arg(n - 1);
        mark_edit(Edit2, QStringLiteral("Node %1 does not exist (%2): %3").arg(node).arg(nodes, stays));
        return;
    }
    target_node = node;
    BindTargetTable();
    mark_edit(Edit2, QString());
}

// ---- display switches ---------------------------------------------------------------

void TMainForm::chb_vis_graphClick()
{
    if (FThread) FThread->chb_vis_graph = chb_vis_graph->isChecked();
}

void TMainForm::chb_vis_stateClick()
{
    if (FThread) FThread->chb_vis_state = chb_vis_state->isChecked();
}

void TMainForm::chb_vis_membnullClick()
{
    if (FThread) FThread->chb_vis_membnull = chb_vis_membnull->isChecked();
}

void TMainForm::chb_vis_dataClick()
{
    if (FThread) FThread->chb_vis_data = chb_vis_data->isChecked();
}

void TMainForm::chb_vis_resultsClick()
{
    if (FThread) FThread->chb_vis_results = chb_vis_results->isChecked();
}

void TMainForm::all_on_buttonClick()
{
    for (QCheckBox *check : {chb_vis_graph, chb_vis_state, chb_vis_membnull, chb_vis_data, chb_vis_results})
        check->setChecked(true);
}

void TMainForm::all_off_buttonClick()
{
    for (QCheckBox *check : {chb_vis_graph, chb_vis_state, chb_vis_membnull, chb_vis_data, chb_vis_results})
        check->setChecked(false);
}
