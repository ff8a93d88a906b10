// The window's "Load scenario…" command: it reads a scenario file
// (app/scenario_file.h) that the next Rewind builds into the run.
//
// The command lives in the window's context menu and on Ctrl+L; it adds no
// control, so the window's layout stays as it is. It opens a file dialog
// (not blocking the event loop); the file chosen is checked at once against
// the cluster's node count. A valid file replaces the loaded scenario and is
// confirmed in a box; every Rewind from then on starts the run with it,
// until "Clear scenario" or another file. A file with faults is refused in
// a box listing every bad line ("FILE:LINE: what is wrong"), and the loaded
// scenario stays. The run that is going on is never changed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/scenario_file.h"

class QAction;
class QWidget;

class TScenarioCommand {
public:
    // Adds the two commands to `form`'s context menu and shortcuts.
    explicit TScenarioCommand(QWidget *form);
    ~TScenarioCommand();

    // Reads and checks `path`: empty on success (the file becomes the
    // scenario of the next Rewind), else the messages of its faults.
    std::vector<std::string> LoadScenarioFile(const std::string &path);
    // No scenario from the next Rewind on.
    void ClearScenario();
    // The scenario the next Rewind uses; null when none is loaded.
    const ScenarioScript *Scenario() const { return FScenario.get(); }
    // The file it came from ("" when none is loaded).
    const std::string &Path() const { return FPath; }

    // The handlers: the file dialog, and the box after a choice.
    void LoadScenarioClick();
    void ScenarioChosen(const std::string &path);

    QAction *LoadScenarioAction; // "Load scenario…", Ctrl+L
    QAction *ClearScenarioAction; // "Clear scenario", enabled while one is loaded

private:
    QWidget *FForm;
    std::unique_ptr<ScenarioScript> FScenario;
    std::string FPath;
};
