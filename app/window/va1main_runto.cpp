#include "app/window/va1main_runto.h"

#include <cmath>
#include <limits>
#include <memory>

#include <QAction>
#include <QInputDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>

#include "app/window/va1main.h"

namespace {

constexpr int POLL_MS = 20;
constexpr double MICROSECONDS_PER_SECOND = 1e6;
constexpr double LONGEST_SECONDS = 1e9;
constexpr int DECIMALS = 6;
const QKeySequence SHORTCUT(Qt::CTRL | Qt::Key_T);

} // namespace

TRunToTime::TRunToTime(TMainForm *form) : QObject(form), FForm(form), FPoll(new QTimer(this))
{
    setObjectName(QStringLiteral("RunToTime"));
    FPoll->setInterval(POLL_MS);
    connect(FPoll, &QTimer::timeout, this, [this] { Check(); });

    // In the window's context menu, with its shortcut.
    form->AddCommand(QString::fromUtf8(CAPTION), SHORTCUT, [this] { Ask(); });

    QLineEdit *display = form->Edit1;
    display->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(display, &QLineEdit::customContextMenuRequested, this, [this, display](const QPoint &at) {
        QMenu *menu = display->createStandardContextMenu();
        QAction *run = new QAction(QString::fromUtf8(CAPTION), menu);
        run->setShortcut(SHORTCUT);
        connect(run, &QAction::triggered, this, [this] { Ask(); });
        menu->insertAction(menu->actions().isEmpty() ? nullptr : menu->actions().first(), run);
        menu->insertSeparator(menu->actions().value(1));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(display->mapToGlobal(at));
    });
}

TRunToTime *TRunToTime::Of(TMainForm *form)
{
    // No meta-object of its own (the build runs no moc): found by name.
    return static_cast<TRunToTime *>(form->findChild<QObject *>(QStringLiteral("RunToTime"), Qt::FindDirectChildrenOnly));
}

void TRunToTime::Ask()
{
    if (FForm->Waiting()) return;
    bool ok = false;
    const double now_s = FForm->Snapshot().now / MICROSECONDS_PER_SECOND;
    const double seconds = QInputDialog::getDouble(FForm, QString::fromUtf8(CAPTION),
                                                   QStringLiteral("Simulated time [s]:"), now_s, 0.0, LONGEST_SECONDS,
                                                   DECIMALS, &ok);
    if (ok) Start(seconds);
}

bool TRunToTime::Start(double seconds)
{
    if (FForm->Waiting() || !(seconds >= 0.0) || !std::isfinite(seconds)) return false;
    const double target = seconds * MICROSECONDS_PER_SECOND;
    FForm->StopButtonClick();
    // The thread is suspended now: its snapshot is the present.
    auto present = std::make_unique<EmulationSnapshot>();
    FForm->EmulationThread()->CopySnapshot(present.get());
    // At or behind the present: the step that reaches the time may already
    // lie behind, so the run starts again.
    if (target <= present->now) FForm->RewindButtonClick();

    // The fall limit is the window's already (TMainForm::FaultLimitChange).
    TTolvaneThread *thread = FForm->EmulationThread();
    thread->SetStopTime(target);
    thread->FStepLength = 0.0;
    FThread = thread;
    FSeconds = seconds;
    FStoppedRun = 0;
    FForm->RunButtonClick();
    FPoll->start();
    return true;
}

void TRunToTime::Check()
{
    TTolvaneThread *thread = FForm->EmulationThread();
    if (thread == FThread && !thread->Suspended()) return;
    FPoll->stop();
    if (thread == FThread) {
        // Stopped at the time (or by Stop): back to the window's pace.
        thread->SetStopTime(std::numeric_limits<double>::infinity());
        FForm->SlowTrackBarChange();
        FForm->Timer1Timer();
        FStoppedRun = FForm->RunNumber();
        FStoppedSteps = FForm->Snapshot().steps;
    }
    FThread = nullptr;
}

bool TRunToTime::ReachedTime(double *seconds) const
{
    if (FStoppedRun == 0 || FStoppedRun != FForm->RunNumber() || FForm->Snapshot().steps != FStoppedSteps)
        return false;
    *seconds = FSeconds;
    return true;
}
