// TMainForm: the simulator's main window "Tolvane".
//
// The window owns the emulation thread object (one simulation run, replaced
// by Rewind), the four fault masks and the six-entry target table of the
// fault injector. It reads the simulation only through CopySnapshot, every
// 200 ms, and writes the thread's parameter mirror, display switches,
// FStepLength, `target_node` and the target table entries as whole values.
//
// Creation (`FormCreate`, run by the constructor) is the program's start-up:
// '.' as decimal separator, "ttpc.log" deleted, the configuration read, the
// thread object built suspended (it assembles the cluster), the detail track
// bar, the timer, the target table bound, the masks built and every control
// applied. Nothing is simulated until Run or Trace.
//
// Waiting. Stop, Trace and Rewind wait until the stepping thread has
// suspended; while they wait the window keeps serving its events, so that a
// "Dorval Error" box that the stepping thread shows in the meantime is
// opened and can be closed (app/window/va1main_boxes.h). Window handlers that would
// start another wait, or replace the thread object, do nothing while a wait
// is in progress.
//
// Keys and commands. Enter anywhere in the form presses `RunButton`, the
// default button, except on another push button that has the focus (which
// takes Enter itself, as Space). The form's actions are its context menu:
// Run, Stop, Trace, Rewind, a separator, then the commands added later;
// `AddCommand` adds one, with an optional shortcut that works anywhere in
// the window.
//
// Bad text. A fault-injection edit whose text is not a value for it turns
// red, and its tooltip says what is wrong and which value stays in force;
// the value in force is also what a Rewind hands to the new run. Nothing
// pops up while the user types.
//
// A run that stops by itself (the effective faults limit, a stop time)
// says so in the window's caption and in the line above the state history.
//
// The window's code is split by concern: va1main.cpp (creation, the
// simulation commands, keys), va1main_layout.cpp (the controls),
// va1main_settings.cpp (the fault-injection edits and switches),
// va1main_refresh.cpp (the 200 ms refresh) and va1main_canvas.* (drawing).
//
// Controls carry the window's own names and are public, as the form's
// fields are, so that tests can drive them. Handlers are public for the same
// reason; a handler does what the matching control event does.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <string>

#include <QKeySequence>

#include <QFont>
#include <QImage>
#include <QWidget>

#include "app/va1emthr.h"
#include "fi/faultmask.h"
#include "fi/targets.h"

#include <QString>

class QAction;
class QButtonGroup;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;
class TErrorBoxBridge;
class TStateHistory;
struct HistoryView;
class TResultsCommands;
class TScenarioCommand;

// Window geometry and the node strip's metrics.
constexpr int FORM_WIDTH = 785;
constexpr int FORM_HEIGHT = 510;
constexpr int STRIP_COLUMNS = 65;     // node cells per row of the strip
constexpr int TIME_UNITS_PER_SLOT = 250;
// The form's font: "MS Sans Serif" 8 pt is 11 pixels at 96 dpi; the
// platform's default sans-serif stands in for it.
constexpr int FORM_FONT_PIXELS = 11;

// The platform's default sans-serif at `pixel_size` pixels.
QFont form_font(int pixel_size);

// The answer to the box of a failed Rewind (app/window/va1main_boxes.h).
enum class RecoveryChoice { Retry, ChooseFolder, Quit };

class TMainForm : public QWidget {
public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // ---- handlers (the form's events) ------------------------------------
    void Timer1Timer();
    void RunButtonClick();
    void StopButtonClick();
    void TraceButtonClick();
    void RewindButtonClick();
    void SlowTrackBarChange();
    void Button5Click();
    void Button6Click();
    void FormMouseMove(int x, int y);
    void FITargetCheckClick();
    void FaultTypeRadiosClick();
    void EnableFICheckClick();
    void StreamPeriodEditChange();
    void StreamDevianceEditChange();
    void BurstLengthEditChange();
    void BurstSizeEditChange();
    // Applies the limit's text (Enter, the focus leaving the edit, Rewind).
    void FaultLimitChange();
    // Every keystroke: marks bad text, applies nothing.
    void FaultLimitEdited();
    void Edit2Change();
    void chb_vis_graphClick();
    void chb_vis_stateClick();
    void chb_vis_membnullClick();
    void chb_vis_dataClick();
    void chb_vis_resultsClick();
    void all_on_buttonClick();
    void all_off_buttonClick();

    // Adds a command to the end of the context menu and, with a shortcut,
    // to the window's keys; returns the action (owned by the window).
    QAction *AddCommand(const QString &caption, const QKeySequence &shortcut, std::function<void()> handler);

    // ---- what tests and the help pictures look at -------------------------
    TTolvaneThread *EmulationThread() const;
    // Counts the runs (thread objects) of the window: 1 for the first.
    uint64_t RunNumber() const { return FRunNumber; }
    // The scenario file the present run started with ("" for none).
    const std::string &RunScenarioPath() const { return FRunScenarioPath; }
    // The values in force of the fault-injection edits (their units).
    double StreamPeriodValue() const { return FStreamPeriod; }
    double StreamDevianceValue() const { return FStreamDeviance; }
    double BurstLengthValue() const { return FBurstLength; }
    int32_t BurstSizeValue() const { return FBurstSize; }
    const EmulationSnapshot &Snapshot() const { return *FSnapshot; }
    double FaultLimitValue() const { return FFaultLimit; }
    int DetailNode() const { return FDetailNode; }
    TargetEntry *TargetTable() { return FTargets; }
    const FaultMask &StatusMask() const { return FStatusMask; }
    const FaultMask &ControlMask() const { return FControlMask; }
    const FaultMask &MessageMask() const { return FMessageMask; }
    const FaultMask &RegisterMask() const { return FRegisterMask; }
    TErrorBoxBridge &ErrorBoxes() { return *FBoxes; }
    // "Load scenario…": the scenario the next Rewind starts with.
    TScenarioCommand &ScenarioCommand() { return *FScenarioCommand; }
    // The run's long state history (app/window/va1main_history.h).
    TStateHistory &History() { return *FHistory; }
    // The band's view: what it shows now (app/window/va1main_canvas.h), its
    // column width in time units (zoom), the pause and the time of the
    // right-hand column while paused.
    HistoryView CurrentHistoryView() const;
    void SetHistoryWidth(double width);
    void SetHistoryPaused(bool paused);
    // Moves the paused view by `columns` columns (negative: back in time).
    void ScrollHistory(int columns);
    QAction *PauseHistoryAction = nullptr; // "Pause history", Ctrl+P
    // "Save results…" and "Record waveform…" (app/window/va1main_results.h).
    TResultsCommands &ResultsCommands() { return *FResults; }
    // True while Stop, Trace or Rewind waits for the stepping thread.
    bool Waiting() const { return FWaitDepth > 0; }
    // True from Run until Stop, Trace or Rewind, or until the refresh has
    // seen the run stop by itself.
    bool Running() const { return FRunning; }
    // The drawing surface of the node strip and the bus lines.
    const QImage &Canvas() const { return FCanvas; }
    // Replaces the wall clock of the speed display (days, any origin).
    void SetWallClock(std::function<double()> clock);
    // Replace how a failed Rewind asks the user (the box's text in, the
    // choice out) and how a folder is chosen (the current folder in, the
    // folder chosen out, empty when none); the defaults open the real box
    // and the folder dialog.
    void SetRecoveryAsker(std::function<RecoveryChoice(const QString &text)> ask);
    void SetFolderChooser(std::function<QString(const QString &current)> choose);

    // ---- controls -----------------------------------------------------------
    QFrame *Node, *ColorPanel, *Panel10, *Panel3;
    QLabel *Label21, *StateLabel, *BG_Label;
    QSlider *DetailTrackBar = nullptr; // made by FormCreate
    QGroupBox *GroupBox4, *GroupBox5, *GroupBox6, *GroupBox7;
    QLineEdit *Edit3, *Edit4, *Edit5, *Edit6, *Edit7, *Edit8, *Edit9, *Edit10, *FPEdit, *CFEdit;
    QLabel *Label1, *Label2, *Label3, *Label4;
    QLineEdit *Edit1, *SpeedEdit;
    QLabel *RunStateLabel; // why the run stopped by itself, above the state history
    QPushButton *RunButton, *StopButton, *TraceButton, *RewindButton, *Button5, *Button6;
    QSlider *SlowTrackBar;
    QCheckBox *chb_vis_graph, *chb_vis_state, *chb_vis_membnull, *chb_vis_data, *chb_vis_results;
    QPushButton *all_on_button, *all_off_button;
    QGroupBox *GroupBox1, *GroupBox2, *GroupBox3, *FaultTypeRadios;
    QCheckBox *CNIStatusCheck, *CNIControlCheck, *CNIMessageCheck, *InternalDataCheck, *EnableFICheck;
    QLineEdit *Edit2, *StreamPeriodEdit, *StreamDevianceEdit, *BurstLengthEdit, *BurstSizeEdit, *FaultLimit;
    QRadioButton *ClearRadio, *SetRadio, *FlipRadio;
    QButtonGroup *FaultTypeGroup;
    QTimer *Timer1;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void leaveEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    class TWindowThread;

    void FormCreate();
    void BuildControls();
    void BuildFaultInjectionControls();
    void BuildCommands();
    void ConnectHandlers();
    void CreateEmulationThread();
    void MakeCanvas();
    // The strip, the band and the bus lines again from the snapshot copy.
    void RedrawCanvas();
    // The new run's history, fed by its thread's observer.
    void CreateHistory();
    // The band's column under (x, y), or -1.
    int HistoryColumnAt(QPoint at) const;
    void BuildHistoryCommands();
    // After the window is up: builds the run, asking the user again and
    // again while the assembly fails (Retry, another folder, or the end of
    // the program with the start-up failure's status).
    void CreateRecoverableThread();
    // Reads the configuration of the working folder again after a change
    // of folder, with the masks that depend on it.
    void ReadFolderConfiguration();
    void BindTargetTable();
    void ApplySettings();
    void ShowTime();
    void ShowResults();
    void ShowSpeed();
    void DrawNodeStrip();
    void DrawHistoryBand();
    void ShowDetailNode();
    void DrawBusLines();
    void ShowRunState(const QString &stopped);
    void ReadFaultLimit(bool apply);
    void ShowFingerprint();
    void NoticeRunStop();
    // Runs `wait` (a wait for the stepping thread) with the wait guard set.
    void WaitFor(const std::function<void()> &wait);
    double WallClock() const;

    std::unique_ptr<TErrorBoxBridge> FBoxes;
    std::unique_ptr<TScenarioCommand> FScenarioCommand;
    TResultsCommands *FResults = nullptr; // a child of the window
    std::unique_ptr<TTolvaneThread> FThread;
    std::unique_ptr<TStateHistory> FHistory; // the run's; goes after the thread
    double FHistoryWidth = HISTORY_SAMPLE_INTERVAL;
    bool FHistoryPaused = false;
    double FHistoryEnd = 0.0;  // the right-hand column's time while paused
    int FHistoryCursor = -1;   // the column under the pointer
    int FHistoryDragFrom = -1; // the column where a drag began
    std::unique_ptr<EmulationSnapshot> FSnapshot;
    double FWallReference = 0.0; // days
    double FSimReference = 0.0;  // time units
    // The fault-injection values in force, in the edits' units; a bad text
    // leaves them as they are.
    double FStreamPeriod = 4.0;   // rounds
    double FStreamDeviance = 0.5; // rounds
    double FBurstLength = 1.0;    // slots
    int32_t FBurstSize = 100;     // as entered; the burst-size rule applies when handed over
    double FFaultLimit = 100000.0;
    int FDetailNode = 0;
    int FWaitDepth = 0;
    uint64_t FRunNumber = 0;
    std::string FRunScenarioPath;
    bool FRunning = false;
    bool FBusLinesDrawn = false;
    FaultMask FStatusMask, FControlMask, FMessageMask, FRegisterMask;
    TargetEntry FTargets[TARGET_TABLE_SIZE] = {};
    QImage FCanvas;
    QColor FCanvasBrush; // the canvas's current brush colour
    std::function<double()> FWallClock;
    std::function<RecoveryChoice(const QString &)> FAskRecovery;
    std::function<QString(const QString &)> FChooseFolder;
};
