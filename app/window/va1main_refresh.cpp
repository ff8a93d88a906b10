// The main window's refresh, every 200 ms and after Rewind: the snapshot
// copied out of the emulation thread, the simulated time, the results, the
// speed, the node strip, the state history, the detail panel, and the word
// on a run that stopped by itself.
#include "app/window/va1main.h"

#include <cmath>

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>

#include "app/cluster.h"
#include "app/window/va1main_canvas.h"
#include "app/window/va1main_history.h"
#include "app/window/va1main_convert.h"
#include "app/window/va1main_widgets.h"
#include "fi/faulteval.h"

namespace {

constexpr double SPEED_DISPLAY_INTERVAL_DAYS = 5.787037037037037e-6; // 0.5 s
constexpr int TIME_FONT_PIXELS_MIN = 6;  // the smallest font the time is shown in

} // namespace

void TMainForm::Timer1Timer()
{
    if (!FThread) return;
    // Looked at before the copy, so that the copy is the run's last state.
    const bool stopped_by_itself = FRunning && FThread->Suspended();
    FThread->CopySnapshot(FSnapshot.get());
    ShowTime();
    if (stopped_by_itself) NoticeRunStop();
    ShowFingerprint();
    ShowResults();
    ShowSpeed();
    DrawNodeStrip();
    DrawHistoryBand();
    ShowDetailNode();
    update();
}

void TMainForm::ShowTime()
{
    const QString text = seconds_text(FSnapshot->now);
    show_text(Edit1, text);
    Edit1->setToolTip(QStringLiteral("Simulation time: %1 \u00b5s").arg(text_of(float_text(FSnapshot->now))));
    // The whole text in the edit's place: a smaller font for a long run.
    const int room = text_room(Edit1);
    int pixels = FORM_FONT_PIXELS;
    while (pixels > TIME_FONT_PIXELS_MIN && QFontMetrics(form_font(pixels)).horizontalAdvance(text) > room) --pixels;
    if (Edit1->font().pixelSize() != pixels) Edit1->setFont(form_font(pixels));
}

// While the run stands (Stop, Trace, a stop of its own) the line above the
// state history shows where: the run's fingerprint after its steps, as
// tolvane-batch's JSON gives it; a line that says more (why the run
// stopped, why there are no nodes) keeps it in its tooltip.
void TMainForm::ShowFingerprint()
{
    const bool standing = FThread->Suspended() && !FRunning && FSnapshot->steps > 0;
    const QString where = QStringLiteral("Fingerprint %1 after %2 steps")
                              .arg(fingerprint_text(FSnapshot->fingerprint))
                              .arg(FSnapshot->steps);
    RunStateLabel->setToolTip(standing ? where : QString());
    if (standing && (RunStateLabel->text().isEmpty() || RunStateLabel->text().startsWith("Fingerprint ")))
        RunStateLabel->setText(where);
}

// The run stopped without Stop: the stepping thread said why.
void TMainForm::NoticeRunStop()
{
    FRunning = false;
    switch (FThread->LastStop()) {
    case RunStop::FallLimit:
        ShowRunState(QStringLiteral("effective faults limit reached (%1 falls)")
                         .arg(FSnapshot->evaluation_counters[COUNTER_FALL]));
        break;
    case RunStop::Time: ShowRunState(QStringLiteral("stop time reached")); break;
    case RunStop::Scenario: ShowRunState(QStringLiteral("the scenario's \"stop\"")); break;
    // Only the stepping thread's stall check stops a run without a reason
    // of AfterStep's; its box says where.
    case RunStop::None: ShowRunState(QStringLiteral("simulated time stood still")); break;
    }
}

void TMainForm::ShowRunState(const QString &stopped)
{
    if (stopped.isEmpty()) {
        setWindowTitle(QStringLiteral("Tolvane"));
        // A cluster without nodes runs nothing: the line says why it has none.
        const std::string problem = configuration_problem();
        RunStateLabel->setText(node_count() == 0 && !problem.empty()
                                   ? QStringLiteral("No nodes: %1").arg(QString::fromStdString(problem))
                                   : QString());
        return;
    }
    setWindowTitle(QStringLiteral("Tolvane - stopped: %1").arg(stopped));
    RunStateLabel->setText(QStringLiteral("Stopped at %1: %2").arg(seconds_text(FSnapshot->now), stopped));
}

void TMainForm::ShowResults()
{
    const EmulationSnapshot &s = *FSnapshot;
    const uint32_t *counters = s.evaluation_counters;
    const QString dash = QStringLiteral("-");
    if (FThread->chb_vis_membnull) {
        show_text(Edit3, QString::number(counters[COUNTER_FALL]));
        show_text(Edit4, QString::number(counters[COUNTER_NO_FALL]));
        show_text(Edit5, text_of(fixed_text(s.fault_effect_ratio * 100.0, 2)));
        show_text(Edit6, QString::number(counters[COUNTER_INJECTIONS]));
    } else {
        for (QLineEdit *edit : {Edit3, Edit4, Edit5, Edit6}) show_text(edit, dash);
    }
    const uint32_t count = counters[COUNTER_REINT];
    if (count != 0 && FThread->chb_vis_data) {
        const auto share = [count](uint32_t part) { return text_of(fixed_text(double(part) / count * 100.0, 2)); };
        show_text(Edit7, share(counters[COUNTER_REINT_HALF]));
        show_text(Edit8, share(counters[COUNTER_REINT_ROUND]));
        show_text(Edit9, share(counters[COUNTER_REINT_LATE]));
        show_text(Edit10, QString::number(count));
    } else {
        for (QLineEdit *edit : {Edit7, Edit8, Edit9, Edit10}) show_text(edit, dash);
    }
    if (FThread->chb_vis_results) {
        show_text(FPEdit, QString::number(s.further_counters[COUNTER_FP]));
        show_text(CFEdit, QString::number(s.further_counters[COUNTER_CF]));
    } else {
        show_text(FPEdit, dash);
        show_text(CFEdit, dash);
    }
}

void TMainForm::ShowSpeed()
{
    const double t = WallClock();
    if (t - FWallReference > SPEED_DISPLAY_INTERVAL_DAYS) {
        const double percent = speed_percent(FSnapshot->now - FSimReference, t - FWallReference);
        show_text(SpeedEdit, text_of(speed_text(percent)));
        FWallReference = t;
        FSimReference = FSnapshot->now;
    }
}

void TMainForm::DrawNodeStrip()
{
    QPainter painter(&FCanvas);
    painter.setPen(QPen(Qt::black, 1));
    painter.setFont(font());
    const int n = int(node_count());
    if (!FThread->chb_vis_graph) {
        painter.setBrush(FCanvasBrush);
        canvas_rectangle(painter, 5, 25, 10 * n + 5, 75);
        return;
    }
    for (int i = 0; i < n; ++i)
        draw_node_cell(painter, i, FSnapshot->node_states[i], FSnapshot->bus_guardian_states[i]);
    if (n > 0) FCanvasBrush = painter.brush().color();
}

void TMainForm::DrawHistoryBand()
{
    // No run while a failed Rewind asks what to do.
    if (!FThread) return;
    QPainter painter(&FCanvas);
    if (!FThread->chb_vis_graph) {
        clear_history_band(painter);
        return;
    }
    painter.setFont(font());
    draw_history_band(painter, CurrentHistoryView(), palette().color(QPalette::WindowText));
}

void TMainForm::ShowDetailNode()
{
    if (!FThread->chb_vis_state) return;
    const int d = FDetailNode;
    Label21->setText(QString::number(unsigned(d)));
    const StateLook &state = protocol_state_look(FSnapshot->node_states[d]);
    set_background(ColorPanel, look_colour(state));
    StateLabel->setText(QString::fromUtf8(state.text));
    // The node value is 0.0 in this system; a value whose tenfold does not
    // fit into the track bar's integer position shows as 0.
    const double scaled = std::trunc(FSnapshot->node_values[d] * 10.0);
    DetailTrackBar->setValue(std::isfinite(scaled) && std::fabs(scaled) < 2147483647.0 ? int(scaled) : 0);
    const StateLook &guardian = bus_guardian_state_look(FSnapshot->bus_guardian_states[d]);
    set_background(BG_Label, look_colour(guardian));
    BG_Label->setText(QString::fromUtf8(guardian.text));
}

void TMainForm::DrawBusLines()
{
    QPainter painter(&FCanvas);
    painter.setPen(QPen(palette().color(QPalette::WindowText), 1));
    canvas_line(painter, 5, 85, 660, 85);
    canvas_line(painter, 5, 95, 660, 95);
    for (int k = 0; k < int(node_count()); ++k) {
        canvas_line(painter, 10 * k + 8, 75, 10 * k + 8, 85);
        canvas_line(painter, 10 * k + 11, 75, 10 * k + 11, 95);
    }
    update();
}

void TMainForm::paintEvent(QPaintEvent *)
{
    // Moved to a screen of another scale: a canvas of its pixels.
    if (FCanvas.devicePixelRatio() != devicePixelRatioF()) {
        MakeCanvas();
        RedrawCanvas();
    }
    QPainter painter(this);
    painter.drawImage(0, 0, FCanvas);
}
