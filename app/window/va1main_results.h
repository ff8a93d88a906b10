// What a run leaves behind from the window: "Save results…" writes the
// JSON object of tolvane-batch --json for the run as it stands (the
// batch's own report code, batch/report.h), and "Record waveform…" writes
// the run's VCD (app/recorders/recorder.h) from the present moment on, so
// from the start right after a Rewind, until "Stop recording", the next
// Rewind or the end of the program.
//
// Both need the stepping thread suspended: a running simulation is
// stopped for the moment and goes on afterwards. The file dialogs do not
// block the event loop; a file is written whole or not at all (the JSON
// through a temporary file, the waveform as the recorder does), and a box
// says what was written or why nothing was.
//
// Settings in the JSON are the window's values in force when it is saved,
// under tolvane-batch's names: `time` the time asked of "Run to time…" while
// the run stands where that stopped, else the present time in seconds;
// `json` the saved file; `vcd` and `vcd_from` the recording, if one is
// going on; `scenario` the file the run started with; `wall_seconds` 0 (a
// window's run is paced and paused by its user). With the same settings
// every other member equals the batch's, the fingerprint too.
#pragma once

#include <string>

#include <QObject>

class QAction;
class TMainForm;
struct Recorder;

class TResultsCommands : public QObject {
public:
    explicit TResultsCommands(TMainForm *form);
    ~TResultsCommands() override;

    // The JSON text of the run as it stands (the thread suspended), with
    // `path` as its `json` setting.
    std::string ResultJson(const std::string &path);
    // Writes it to `path`: "" when written, else why not.
    std::string SaveResults(const std::string &path);
    // Starts recording into `path`: "" when started, else why not.
    std::string StartRecording(const std::string &path);
    // Ends the recording (the file complete): "" when written, else why not.
    std::string StopRecording();
    bool Recording() const { return FRecorder != nullptr; }
    // The window is about to destroy its run (Rewind; `closing`: the end of
    // the program): a recording ends with it; a failure is shown in a box
    // (on stderr when closing).
    void RunEnds(bool closing = false);

    QAction *SaveResultsAction;    // "Save results…", Ctrl+S
    QAction *RecordWaveformAction; // "Record waveform…", Ctrl+W; "Stop recording" while recording

private:
    // Runs `act` with the stepping thread suspended, then lets a run that
    // was going on go on.
    template <typename Act> auto Paused(Act act);
    void SaveResultsClick();
    void RecordWaveformClick();
    // A box captioned `caption`: `done`, or `problem` when there is one.
    void ShowOutcome(const QString &caption, const QString &done, const std::string &problem);
    void UpdateRecordCaption();

    TMainForm *FForm;
    Recorder *FRecorder = nullptr;
    std::string FRecordPath;
    double FRecordFrom = 0.0; // time units
};
