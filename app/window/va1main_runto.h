// "Run to time…": the window runs its simulation at full speed to a chosen
// simulated time and stops there.
//
// Runs repeat exactly, so any moment can be reached again: a time behind
// the present first rebuilds the cluster as Rewind does (with the controls'
// values), a time ahead goes on from the present. The thread then runs with
// the stop condition of tolvane-batch (TTolvaneThread::SetStopTime and the
// window's fall limit: the first step at or after the time, or the one at
// which "Fall:" reaches the "Effective faults limit"), so the window stops
// at the step that
// `tolvane-batch --time S` stops at, with the same fingerprint and
// counters. Afterwards the speed and the stop condition are those of
// before, and the display shows the stopped run.
//
// Reached with Ctrl+T, from the window's context menu and from the context
// menu of the "Simulation Time" display (Edit1); the layout is unchanged. The object is a child of the
// window, which destroys it.
#pragma once

#include <cstdint>

#include <QObject>

class QTimer;
class TMainForm;
class TTolvaneThread;

class TRunToTime : public QObject {
public:
    static constexpr const char *CAPTION = "Run to time\u2026";

    explicit TRunToTime(TMainForm *form);
    // The window's object (found by its object name, "RunToTime").
    static TRunToTime *Of(TMainForm *form);

    // Asks for the time (simulated seconds) and starts; nothing when the
    // dialog is cancelled.
    void Ask();
    // Starts the run to `seconds` (the value is taken as tolvane-batch's
    // --time: seconds x 10^6 time units). False when the window is waiting
    // for the stepping thread or the time is no number >= 0.
    bool Start(double seconds);
    // True from Start until the run has stopped.
    bool Running() const { return FThread != nullptr; }
    // The time (seconds) of the last run to a time while the window's run
    // still stands where it stopped (the same run, as many steps), as
    // tolvane-batch's --time of the same run; false otherwise.
    bool ReachedTime(double *seconds) const;

private:
    void Check();

    TMainForm *FForm;
    QTimer *FPoll;
    TTolvaneThread *FThread = nullptr; // the run that is going to the time
    double FSeconds = 0.0;             // its time
    // Where the last run to a time stopped: the run and its steps.
    uint64_t FStoppedRun = 0; // TMainForm::RunNumber, 0: none
    uint64_t FStoppedSteps = 0;
};
