// The window's "Save results…" and "Record waveform…" (app/window/va1main_results.h).
#include "app/window/va1main_results.h"

#include <cstdio>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMessageBox>
#include <QSaveFile>

#include "app/cluster.h"
#include "app/recorders/recorder.h"
#include "app/window/va1main.h"
#include "app/window/va1main_canvas.h"
#include "app/window/va1main_history.h"
#include "app/window/va1main_runto.h"
#include "batch/report.h"
#include "fi/sl1fault.h"

namespace {

// Simulation time is counted in microseconds, and the report wants seconds: a snapshot time of
// 2,500,000 becomes 2.5.
constexpr double MICROSECONDS_PER_SECOND = 1e6;
// The ellipsis lies outside ASCII, so both captions pass through QString::fromUtf8 wherever they
// are shown.
const char *const RECORD_CAPTION = "Record waveform\u2026";
const char *const STOP_RECORD_CAPTION = "Stop recording";

} // namespace

// The form becomes the QObject parent and so owns this object.
TResultsCommands::TResultsCommands(TMainForm *form) : QObject(form), FForm(form)
{
    setObjectName(QStringLiteral("ResultsCommands"));
    SaveResultsAction = form->AddCommand(QStringLiteral("Save results\u2026"), QKeySequence(Qt::CTRL | Qt::Key_S),
                                         [this] { SaveResultsClick(); });
    RecordWaveformAction = form->AddCommand(QString::fromUtf8(RECORD_CAPTION), QKeySequence(Qt::CTRL | Qt::Key_W),
                                            [this] { RecordWaveformClick(); });
}

// A recording still going on is finished here, so that its file is completed and the recorder
// released.
TResultsCommands::~TResultsCommands() { RunEnds(true); }

// `act` gets the suspended thread, and its result is handed back once the run goes on. The deduced
// return type means this definition has to stay above its callers in the file.
template <typename Act> auto TResultsCommands::Paused(Act act)
{
    TTolvaneThread *thread = FForm->EmulationThread();
    const TRunToTime *run_to = TRunToTime::Of(FForm);
    // A run to a time stops at its own step: it ends here as Stop ends it.
    const bool resume = !thread->Suspended() && !(run_to != nullptr && run_to->Running());
    // `resume` is worked out before this line, because stopping changes the very state it is read
    // from. A thread that was already suspended stays so afterwards.
    if (!thread->Suspended()) FForm->StopButtonClick();
    auto result = act(thread);
    if (resume) FForm->RunButtonClick();
    return result;
}

// Gathers the form's settings into the batch's options, collects the result from the thread and
// turns both into text. It writes no file: `path` only goes into the settings.
std::string TResultsCommands::ResultJson(const std::string &path)
{
    TTolvaneThread *thread = FForm->EmulationThread();
    BatchOptions o;
    double seconds = 0.0;
    const TRunToTime *run_to = TRunToTime::Of(FForm);
    // ReachedTime fills `seconds` only when it applies, and the null test in front of it guards a
    // form without a run to a time.
    o.time_s = run_to != nullptr && run_to->ReachedTime(&seconds) ? seconds : FForm->Snapshot().now / MICROSECONDS_PER_SECOND;
    o.faults = FForm->EnableFICheck->isChecked();
    o.target = target_node.load();
    o.areas = TargetAreas{FForm->CNIStatusCheck->isChecked(), FForm->CNIControlCheck->isChecked(),
                          FForm->CNIMessageCheck->isChecked(), FForm->InternalDataCheck->isChecked()};
    o.period_rounds = FForm->StreamPeriodValue();
    o.deviance_rounds = FForm->StreamDevianceValue();
    o.burst_length_slots = FForm->BurstLengthValue();
    o.burst_size = FForm->BurstSizeValue();
    o.effect = uint8_t(FForm->FaultTypeGroup->checkedId());
    o.limit = int32_t(FForm->FaultLimitValue());
    o.seed = FAULT_INJECTOR_SEED;
    o.json = path;
    o.scenario = FForm->RunScenarioPath();
    if (FRecorder != nullptr) {
        o.vcd = FRecordPath;
        o.vcd_from_s = FRecordFrom / MICROSECONDS_PER_SECOND;
    }
    // Every part of the snapshot from the model, whatever the switches show.
    std::atomic<bool> *switches[] = {&thread->chb_vis_graph, &thread->chb_vis_membnull, &thread->chb_vis_state,
                                     &thread->chb_vis_data, &thread->chb_vis_results};
    bool kept[5];
    // exchange sets each switch and returns its old value in one step. The second loop puts the
    // values back by the same index, so the display keeps the parts the user had switched off.
    for (int i = 0; i < 5; ++i) kept[i] = switches[i]->exchange(true);
    auto result = std::make_unique<BatchResult>();
    collect_result(thread, o, result.get());
    for (int i = 0; i < 5; ++i) *switches[i] = kept[i];
    // Cleared after collect_result and before the text is made, so that no other value reaches the
    // JSON.
    result->wall_seconds = 0.0;
    return result_json(*result, o);
}

// QSaveFile writes beside the target and replaces it only in commit. After a short write commit is
// not called, and an earlier file of that name stays as it was.
std::string TResultsCommands::SaveResults(const std::string &path)
{
    return Paused([&](TTolvaneThread *) {
        const std::string json = ResultJson(path);
        QSaveFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
        if (file.write(json.data(), qint64(json.size())) != qint64(json.size()) || !file.commit())
            return file.errorString().toStdString();
        // An explicit std::string, since all returns of the lambda must have one type.
        return std::string();
    });
}

std::string TResultsCommands::StartRecording(const std::string &path)
{
    // Tested before Paused, so a refused request does not interrupt the run.
    if (FRecorder != nullptr) return "a recording is going on already (" + FRecordPath + ")";
    return Paused([&](TTolvaneThread *thread) {
        RecorderOptions options;
        options.vcd_path = path;
        // Read while the thread is suspended, so the start time belongs to the state in which the
        // observer is attached.
        options.vcd_from_us = sim_time();
        std::string error;
        FRecorder = recorder_create(&thread->ClusterRecord(), node_count(), options, &error);
        // On failure FRecorder stays null, and the path, the start time, the observer and the
        // caption are left untouched.
        if (FRecorder == nullptr) return error;
        FRecordPath = path;
        FRecordFrom = options.vcd_from_us;
        // The recorder's observer is passed through the history's, so the state history stays
        // connected while recording.
        thread->SetObserver(FForm->History().Observer(recorder_observer(FRecorder)));
        UpdateRecordCaption();
        return std::string();
    });
}

// With no recording this does nothing and reports success, so a repeated call is harmless.
std::string TResultsCommands::StopRecording()
{
    if (FRecorder == nullptr) return "";
    return Paused([&](TTolvaneThread *thread) {
        std::string error;
        const bool written = recorder_finish(FRecorder, &error);
        // The observer and the injection hook are detached before the recorder is destroyed;
        // otherwise the next step could call into freed memory. The history's observer goes back
        // with an empty one inside.
        thread->SetObserver(FForm->History().Observer(StepObserver{}));
        set_injection_hook(thread->ClusterRecord().fault_injector, nullptr, nullptr);
        recorder_destroy(FRecorder);
        FRecorder = nullptr;
        UpdateRecordCaption();
        // The recorder is gone even when finishing failed, so a failure is reported once and a new
        // recording can start.
        return written ? std::string() : error;
    });
}

void TResultsCommands::RunEnds(bool closing)
{
    // Paused uses the thread without a null test, so a missing one has to be caught here.
    if (FRecorder == nullptr || FForm->EmulationThread() == nullptr) return;
    // Through Paused, a run that was going on is running again when this returns.
    const std::string problem = StopRecording();
    if (problem.empty()) return;
    if (closing) std::fprintf(stderr, "Tolvane: %s\n", problem.c_str());
    else ShowOutcome(QString::fromUtf8(RECORD_CAPTION), QString(), problem);
}

// An empty `problem` means success and selects `done`. The box is opened without blocking and
// deletes itself when closed.
void TResultsCommands::ShowOutcome(const QString &caption, const QString &done, const std::string &problem)
{
    const bool failed = !problem.empty();
    auto *box = new QMessageBox(failed ? QMessageBox::Warning : QMessageBox::Information, caption,
                                failed ? QString::fromStdString(problem) : done, QMessageBox::Ok, FForm);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Reads the state from FRecorder, so it has to be called after each change of that pointer.
void TResultsCommands::UpdateRecordCaption()
{
    RecordWaveformAction->setText(QString::fromUtf8(FRecorder != nullptr ? STOP_RECORD_CAPTION : RECORD_CAPTION));
}

void TResultsCommands::SaveResultsClick()
{
    if (FForm->Waiting()) return;
    auto *dialog = new QFileDialog(FForm, QStringLiteral("Save results as"), QDir::current().filePath("results.json"),
                                   QStringLiteral("JSON files (*.json);;All files (*)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("json"));
    // The name arrives later through this signal; a cancelled dialog sends none, and nothing is
    // written. With `this` as context the connection ends with this object.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &file) {
        const std::string problem = SaveResults(file.toStdString());
        ShowOutcome(QStringLiteral("Save results"), QStringLiteral("Results written to %1 (fingerprint %2).")
                        .arg(QDir::toNativeSeparators(file))
                        .arg(fingerprint_text(FForm->Snapshot().fingerprint)),
                    problem.empty() ? problem : "Nothing was written to " + file.toStdString() + ": " + problem);
    });
    dialog->open();
}

void TResultsCommands::RecordWaveformClick()
{
    if (FForm->Waiting()) return;
    // The same command starts and stops: while a recorder exists, a click ends the recording
    // without asking for a file.
    if (FRecorder != nullptr) {
        const QString path = QString::fromStdString(FRecordPath);
        const std::string problem = StopRecording();
        ShowOutcome(QString::fromUtf8(RECORD_CAPTION), QStringLiteral("Waveform written to %1.").arg(QDir::toNativeSeparators(path)),
                    problem);
        return;
    }
    auto *dialog = new QFileDialog(FForm, QStringLiteral("Record the waveform into"), QDir::current().filePath("run.vcd"),
                                   QStringLiteral("Waveforms (*.vcd);;All files (*)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("vcd"));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &file) {
        const std::string problem = StartRecording(file.toStdString());
        // A successful start shows no box; the changed caption is the sign of it.
        if (!problem.empty()) ShowOutcome(QString::fromUtf8(RECORD_CAPTION), QString(), "No waveform is recorded: " + problem);
    });
    dialog->open();
}
