// The window's error-box service: every show_error_box of the program
// becomes a real message box with the error icon on the window's thread,
// owned by the main window (the owner given at construction), so that the
// window manager keeps it above the main window; it takes the focus when
// it opens.
//
// From the window's own thread the box is shown at once, application-modal,
// and the call returns when it has been closed (a failed assembly at
// start-up, before the main window is shown, has no owner: the box is then
// the program's only window). From any other thread (the stepping thread
// reports kernel errors as "Dorval Error") the box is handed to the
// window's event loop and the caller waits until the user has closed it.
// Such a box is modal for its caller only, as a box of a worker thread is:
// the main window stays usable, so Stop can be pressed while it is open.
// The window's thread never blocks on it and goes on serving events, so a
// window that waits for the stepping thread (Stop, Trace, Rewind) keeps the
// box working as long as it serves events while it waits; `RaiseBoxes`
// brings the open boxes to the front and gives them the focus when such a
// wait begins. The user closes the box, the stepping thread goes on,
// suspends, and the wait ends.
//
// `Release` (also run by the destructor) closes every open box, frees every
// waiting caller and sends later boxes to stderr as "<caption>: <text>";
// the window calls it before it ends the stepping thread. The destructor
// puts the previous handler back.
#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "platform/error_box.h"

class QWidget;
enum class RecoveryChoice;

// The box of an assembly that failed after the window is up ("Tolvane
// initialization error"): the reason, the working folder, and the buttons
// "Retry" (the default, also Escape), "Choose folder…" and "Quit". Owned
// by `owner`, in front with the focus; returns the choice when closed.
RecoveryChoice ask_recovery(QWidget *owner, const QString &text);
// Its text: the fixed text's reason without the end of the program, the
// assembly's report, the folder and what the buttons do.
QString recovery_text(const std::string &report, const QString &folder);

class TErrorBoxBridge : public QObject {
public:
    // `owner` (the main window) must outlive the bridge.
    explicit TErrorBoxBridge(QWidget *owner);
    ~TErrorBoxBridge() override;

    void Release();
    // Raises the open boxes of other threads above every window of the
    // program and gives the last one the focus.
    void RaiseBoxes();
    // Boxes handed to the window's thread and not yet closed.
    int PendingBoxes() const;

    struct State;

private:
    std::shared_ptr<State> FState;
    ErrorBoxHandler FPrevious;
};
