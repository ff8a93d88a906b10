// The main window's creation and destruction, the simulation commands (Run,
// Stop, Trace, Rewind, the speed), the dialogs, Enter and the mouse over the
// form.
#include "app/window/va1main.h"
#include "app/window/va1main_runto.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include "app/cluster.h"
#include "app/window/va1about.h"
#include "app/window/va1info.h"
#include "app/window/va1info_pictures.h"
#include "app/window/va1main_boxes.h"
#include "app/window/va1main_convert.h"
#include "app/window/va1main_history.h"
#include "app/window/va1main_results.h"
#include "app/window/va1main_scenario.h"
#include "app/window/va1main_widgets.h"
#include "platform/services.h"

// The stepping thread of this window: its waits keep the window's event loop
// turning, so that a "Dorval Error" box raised meanwhile can be shown and
// closed (see app/window/va1main_boxes.h).
class TMainForm::TWindowThread : public TTolvaneThread {
public:
    TWindowThread(AssemblyFailure on_failure, const ScenarioScript *scenario)
        : TTolvaneThread(true, on_failure, scenario) {}

protected:
    void PollSleep() override
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        sleep_ms(1);
    }
};

namespace {

constexpr double DAY_SECONDS = 86400.0;

double steady_days()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count() / DAY_SECONDS;
}

} // namespace

QFont form_font(int pixel_size)
{
    QFont font;
    font.setFamilies({QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixel_size);
    return font;
}

TMainForm::TMainForm(QWidget *parent) : QWidget(parent), FSnapshot(std::make_unique<EmulationSnapshot>())
{
    setWindowTitle(QStringLiteral("Tolvane"));
    setWindowIcon(QIcon(tolvane_icon_pixmap(64)));
    setFont(form_font(FORM_FONT_PIXELS));
    setFixedSize(FORM_WIDTH, FORM_HEIGHT);
    setMouseTracking(true);
    MakeCanvas();
    FCanvasBrush = palette().color(QPalette::Window);
    FWallClock = steady_days;
    FAskRecovery = [this](const QString &text) { return ask_recovery(this, text); };
    FChooseFolder = [this](const QString &current) {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("Choose the cluster's folder"), current);
    };

    BuildControls();
    FormCreate();
    ConnectHandlers();
    new TRunToTime(this); // "Run to time…" (app/window/va1main_runto.h); the window owns it
    FScenarioCommand = std::make_unique<TScenarioCommand>(this);
    FResults = new TResultsCommands(this);
    BuildHistoryCommands();
    RunButton->setFocus();
}

TMainForm::~TMainForm()
{
    Timer1->stop();
    // A stepping thread that waits for a box would never see its
    // termination: free it first, then end the run.
    FBoxes->Release();
    FResults->RunEnds(true);
    FThread.reset();
}

TTolvaneThread *TMainForm::EmulationThread() const { return FThread.get(); }

void TMainForm::SetWallClock(std::function<double()> clock) { FWallClock = std::move(clock); }

// The canvas has as many pixels as the screen gives the form (150 %: 1.5
// per logical pixel), so the strip and the band are drawn crisp; it is
// drawn in the form's logical coordinates all the same.
void TMainForm::MakeCanvas()
{
    const qreal ratio = devicePixelRatioF();
    FCanvas = QImage(int(FORM_WIDTH * ratio + 0.5), int(FORM_HEIGHT * ratio + 0.5), QImage::Format_ARGB32_Premultiplied);
    FCanvas.setDevicePixelRatio(ratio);
    FCanvas.fill(Qt::transparent);
}

void TMainForm::RedrawCanvas()
{
    if (!FThread) return;
    DrawNodeStrip();
    DrawHistoryBand();
    if (FBusLinesDrawn) DrawBusLines();
    update();
}

void TMainForm::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Another palette (a dark theme): the canvas's lines and texts follow.
    if (event->type() == QEvent::PaletteChange) RedrawCanvas();
}

void TMainForm::SetRecoveryAsker(std::function<RecoveryChoice(const QString &)> ask) { FAskRecovery = std::move(ask); }

void TMainForm::SetFolderChooser(std::function<QString(const QString &)> choose) { FChooseFolder = std::move(choose); }

double TMainForm::WallClock() const { return FWallClock(); }

// ---- start-up -----------------------------------------------------------------

void TMainForm::FormCreate()
{
    // The window parses and prints its numbers itself with '.'; the model's
    // C library conversions get the same separator here.
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());
    delete_file("ttpc.log");
    read_configuration();
    target_node = 0;
    FBoxes = std::make_unique<TErrorBoxBridge>(this);
    CreateEmulationThread();

    DetailTrackBar = new QSlider(Qt::Vertical, Node);
    DetailTrackBar->setTickPosition(QSlider::TicksRight);
    DetailTrackBar->setEnabled(false);
    DetailTrackBar->setRange(-250, 250);
    DetailTrackBar->setTickInterval(50);
    DetailTrackBar->setValue(0);
    DetailTrackBar->setInvertedAppearance(true); // the minimum at the top
    DetailTrackBar->setGeometry(110, 4, 33, 60);

    Timer1->start();
    BindTargetTable();

    build_status_mask(&FStatusMask);
    build_control_mask(&FControlMask);
    build_message_mask(&FMessageMask, node_count(), data_size());
    build_register_mask(&FRegisterMask);
    // The stepping thread has not run yet, so the masks go in as they are;
    // the bases bound above stay.
    FTargets[TARGET_STATUS].mask = &FStatusMask;
    FTargets[TARGET_CONTROL].mask = &FControlMask;
    FTargets[TARGET_MESSAGE].mask = &FMessageMask;
    FTargets[TARGET_CH1_CRC].mask = &FRegisterMask;
    FTargets[TARGET_CH2_CRC].mask = &FRegisterMask;

    ApplySettings();
    ShowRunState(QString());
}

// At start-up a failed assembly ends the program (the box says so).
void TMainForm::CreateEmulationThread()
{
    FThread = std::make_unique<TWindowThread>(AssemblyFailure::EndProgram,
                                              FScenarioCommand ? FScenarioCommand->Scenario() : nullptr);
    ++FRunNumber;
    FRunScenarioPath = FScenarioCommand ? FScenarioCommand->Path() : std::string();
    CreateHistory();
}

// Once the window is up the user has settings to lose: a failed assembly
// asks what to do until one succeeds or the user quits.
void TMainForm::CreateRecoverableThread()
{
    for (;;) {
        auto thread = std::make_unique<TWindowThread>(AssemblyFailure::Report,
                                                      FScenarioCommand ? FScenarioCommand->Scenario() : nullptr);
        if (thread->AssemblyResult() == ASSEMBLY_BUILT) {
            FThread = std::move(thread);
            ++FRunNumber;
            FRunScenarioPath = FScenarioCommand->Path();
            CreateHistory();
            return;
        }
        const std::string report = thread->AssemblyReport();
        thread.reset(); // the kernel is torn down before the next attempt
        std::fprintf(stderr, "Tolvane: the cluster cannot be assembled: %s\n", report.c_str());
        const QString folder = QDir::currentPath();
        switch (FAskRecovery(recovery_text(report, folder))) {
        case RecoveryChoice::Retry: break;
        case RecoveryChoice::ChooseFolder: {
            const QString chosen = FChooseFolder(folder);
            if (!chosen.isEmpty() && QDir::setCurrent(chosen)) ReadFolderConfiguration();
            break;
        }
        case RecoveryChoice::Quit: std::exit(TTolvaneThread::INIT_ERROR_EXIT_STATUS);
        }
    }
}

void TMainForm::ReadFolderConfiguration()
{
    const uint32_t nodes = node_count();
    read_configuration();
    build_message_mask(&FMessageMask, node_count(), data_size());
    if (uint32_t(target_node.load()) >= node_count()) target_node = 0;
    // A scenario names nodes, checked against the node count it was
    // loaded for.
    if (node_count() != nodes) FScenarioCommand->ClearScenario();
    FCanvas.fill(Qt::transparent);
}

void TMainForm::BindTargetTable()
{
    bind_cluster_targets(FTargets, &FThread->ClusterRecord(), target_node.load());
}

void TMainForm::ApplySettings()
{
    SlowTrackBarChange();
    FITargetCheckClick();
    FaultTypeRadiosClick();
    FThread->burst_size = burst_size_cap(FBurstSize);
    StreamPeriodEditChange();
    StreamDevianceEditChange();
    EnableFICheckClick();
    BurstSizeEditChange();
    BurstLengthEditChange();
    FaultLimitChange();
}

// ---- simulation control ---------------------------------------------------------

void TMainForm::WaitFor(const std::function<void()> &wait)
{
    ++FWaitDepth;
    FRunning = false;
    ShowRunState(QString());
    // A box that holds the stepping thread up is what the user must answer
    // now: in front, with the focus.
    FBoxes->RaiseBoxes();
    wait();
    --FWaitDepth;
}

void TMainForm::RunButtonClick()
{
    if (Waiting() || !FThread) return;
    ShowRunState(QString());
    FRunning = true;
    FThread->ClearLastStop();
    FThread->StartRunning();
    DrawBusLines();
    FBusLinesDrawn = true;
}

void TMainForm::StopButtonClick()
{
    if (Waiting() || !FThread) return;
    WaitFor([this] { FThread->StopAndWait(); });
}

void TMainForm::TraceButtonClick()
{
    if (Waiting() || !FThread) return;
    WaitFor([this] { FThread->SinglePass(true); });
}

void TMainForm::RewindButtonClick()
{
    if (Waiting() || !FThread) return;
    WaitFor([this] { FThread->StopAndWait(); });
    FResults->RunEnds();
    FThread.reset();
    CreateRecoverableThread();
    BindTargetTable();
    ApplySettings();
    FWallReference = WallClock();
    FSimReference = 0.0;
    Timer1Timer();
}

void TMainForm::SlowTrackBarChange()
{
    if (FThread) FThread->FStepLength = step_length_ms(SlowTrackBar->value());
}

void TMainForm::Button5Click()
{
    // A dialog opened over a box of the stepping thread would block it:
    // the box is what needs an answer first.
    if (FBoxes->PendingBoxes() > 0) return FBoxes->RaiseBoxes();
    if (Waiting()) return;
    TAboutForm about(this);
    about.exec();
}

void TMainForm::Button6Click()
{
    if (FBoxes->PendingBoxes() > 0) return FBoxes->RaiseBoxes();
    if (Waiting()) return;
    TInfoForm help(help_pictures(*this), this);
    help.exec();
}

void TMainForm::FormMouseMove(int x, int y)
{
    const int n = int(node_count());
    if (y > 25 && y < 50 && x > 5 && x < 10 * n + 5) FDetailNode = (x - 5) / 10;
}

void TMainForm::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    FormMouseMove(at.x(), at.y());
    // Over the state history: the time cursor, and a drag scrolls it.
    const int column = HistoryColumnAt(at);
    if (FHistoryDragFrom >= 0 && column >= 0 && column != FHistoryDragFrom) {
        ScrollHistory(FHistoryDragFrom - column);
        FHistoryDragFrom = column;
    }
    if (column != FHistoryCursor) {
        FHistoryCursor = column;
        if (FThread) DrawHistoryBand();
        update();
    }
    QWidget::mouseMoveEvent(event);
}

// Enter reaches the form when the control with the focus does not take it
// itself (edits, check boxes, radio buttons and sliders pass it on; a push
// button presses itself): it presses the default button.
void TMainForm::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers others = event->modifiers() & ~Qt::KeypadModifier;
    if (enter && others == Qt::NoModifier && RunButton->isEnabled()) {
        RunButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}


