// The state history band's view: zoom (the mouse wheel), scrolling (a drag,
// which pauses the view), pause ("Pause history", Ctrl+P; a double click
// follows the newest sample again), the time cursor with its readout, and
// the band's tooltip.
#include "app/window/va1main.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QWheelEvent>

#include "app/cluster.h"
#include "app/window/va1main_canvas.h"
#include "app/window/va1main_history.h"

namespace {

// Both limits are the sample interval times a power of two, as is the starting width, so the
// wheel's halving and doubling lands on them exactly: from the start, two steps in reach the
// narrowest column and 40 steps out the widest.
constexpr double NARROWEST_COLUMN = HISTORY_SAMPLE_INTERVAL / 4.0;
constexpr double WIDEST_COLUMN = HISTORY_SAMPLE_INTERVAL * 1099511627776.0; // 2^40 samples

const char *const BAND_TIP = "State history of nodes 0-3: one row per node, coloured by protocol state "
                             "(legend below the rows).\n"
                             "Wheel: zoom; drag: scroll back (pauses); double click: follow the newest; "
                             "Ctrl+P: pause or follow.\n"
                             "The line above reads the time and the states under the pointer.";

} // namespace

void TMainForm::CreateHistory()
{
    // The recorder keeps to one run's cluster record, so `FThread` must already hold the new run's
    // thread object here.
    FHistory = std::make_unique<TStateHistory>(&FThread->ClusterRecord(), node_count());
    // The states at the present moment (time 0), as the snapshot's ring has them.
    FHistory->Sample(sim_time());
    FThread->SetObserver(FHistory->Observer(StepObserver{}));
    // Reset directly, because `SetHistoryPaused` uses the action without a null check and the
    // action is null until `BuildHistoryCommands` has run. The zoom width carries over to the new
    // run.
    FHistoryPaused = false;
    if (PauseHistoryAction != nullptr) PauseHistoryAction->setChecked(false);
}

void TMainForm::BuildHistoryCommands()
{
    // The handler goes by `FHistoryPaused`, not by the check mark; `SetHistoryPaused` then sets
    // the mark to match.
    PauseHistoryAction = AddCommand(QStringLiteral("Pause history"), QKeySequence(Qt::CTRL | Qt::Key_P),
                                    [this] { SetHistoryPaused(!FHistoryPaused); });
    PauseHistoryAction->setCheckable(true);
}

HistoryView TMainForm::CurrentHistoryView() const
{
    HistoryView view;
    view.width = FHistoryWidth;
    view.rows = FHistory->Nodes();
    view.cursor = FHistoryCursor;
    view.paused = FHistoryPaused;
    const double right = FHistoryPaused ? FHistoryEnd : std::max(0.0, FHistory->NewestTime());
    // `right` is the last column's time, so the first lies HISTORY_COLUMNS - 1 widths earlier.
    // Early in a run this is negative.
    view.from = right - double(HISTORY_COLUMNS - 1) * view.width;
    FHistory->Columns(view.from, view.width, HISTORY_COLUMNS, &view.states);
    return view;
}

void TMainForm::SetHistoryWidth(double width)
{
    width = std::clamp(width, NARROWEST_COLUMN, WIDEST_COLUMN);
    if (FHistoryPaused) {
        // The time in the middle stays in the middle.
        const double middle = FHistoryEnd - double(HISTORY_COLUMNS / 2) * FHistoryWidth;
        FHistoryEnd = middle + double(HISTORY_COLUMNS / 2) * width;
    }
    FHistoryWidth = width;
    DrawHistoryBand();
    update();
}

void TMainForm::SetHistoryPaused(bool paused)
{
    // Only the change from running to paused takes the newest time; pausing again keeps the
    // scrolled position, which `ScrollHistory` relies on.
    if (paused && !FHistoryPaused) FHistoryEnd = std::max(0.0, FHistory->NewestTime());
    FHistoryPaused = paused;
    PauseHistoryAction->setChecked(paused);
    DrawHistoryBand();
    update();
}

void TMainForm::ScrollHistory(int columns)
{
    SetHistoryPaused(true);
    // Not past the newest sample, not before the start.
    const double newest = std::max(0.0, FHistory->NewestTime());
    const double shown = double(HISTORY_COLUMNS - 1) * FHistoryWidth;
    // The lower bound keeps the left column at or after time 0. With `shown` 1000 and `newest`
    // 5000 the end stays within 1000 to 5000; with `newest` 300 both bounds are 300, so the view
    // cannot move and the bounds stay in the order `std::clamp` requires.
    FHistoryEnd = std::clamp(FHistoryEnd + double(columns) * FHistoryWidth, std::min(shown, newest), newest);
    DrawHistoryBand();
    update();
}

int TMainForm::HistoryColumnAt(QPoint at) const
{
    // The part of the band above HISTORY_TOP shows the tooltip but has no columns, so it takes no
    // drag, zoom or double click.
    if (!HISTORY_BAND.contains(at) || at.y() < HISTORY_TOP) return -1;
    const int column = at.x() - HISTORY_LEFT;
    return column >= 0 && column < HISTORY_COLUMNS ? column : -1;
}

void TMainForm::mousePressEvent(QMouseEvent *event)
{
    const int column = HistoryColumnAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && column >= 0) FHistoryDragFrom = column;
    QWidget::mousePressEvent(event);
}

void TMainForm::mouseReleaseEvent(QMouseEvent *event)
{
    FHistoryDragFrom = -1;
    QWidget::mouseReleaseEvent(event);
}

void TMainForm::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (HistoryColumnAt(event->position().toPoint()) >= 0) SetHistoryPaused(false);
    // Qt's base handler passes a double click on to `mousePressEvent`, so a left one also sets
    // `FHistoryDragFrom` until the release.
    QWidget::mouseDoubleClickEvent(event);
}

void TMainForm::wheelEvent(QWheelEvent *event)
{
    if (HistoryColumnAt(event->position().toPoint()) < 0 || event->angleDelta().y() == 0)
        return QWidget::wheelEvent(event);
    // Each event changes the width by one factor of two, whatever the size of its delta.
    SetHistoryWidth(event->angleDelta().y() > 0 ? FHistoryWidth / 2.0 : FHistoryWidth * 2.0);
    event->accept();
}

void TMainForm::leaveEvent(QEvent *event)
{
    if (FHistoryCursor >= 0) {
        FHistoryCursor = -1;
        DrawHistoryBand();
        update();
    }
    QWidget::leaveEvent(event);
}

bool TMainForm::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (HISTORY_BAND.contains(help->pos())) {
            QToolTip::showText(help->globalPos(), QString::fromUtf8(BAND_TIP), this, HISTORY_BAND);
            return true;
        }
    }
    return QWidget::event(event);
}
