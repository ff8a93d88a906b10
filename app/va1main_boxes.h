// The window's error-box service: every show_error_box of the program
// becomes a real modal message box (error icon, no owner window) on the
// window's thread.
//
// From the window's own thread the box is shown at once and the call
// returns when it has been closed. From any other thread (the stepping
// thread reports kernel errors as "Dorval Error") the box is handed to the
// window's event loop and the caller waits until the user has closed it. The
// window's thread never blocks on such a box: it opens it without a nested
// event loop and goes on serving events, so a window that waits for the
// stepping thread (Stop, Trace, Rewind) keeps the box working as long as it
// serves events while it waits. The user closes the box, the stepping thread
// goes on, suspends, and the wait ends.
//
// `Release` (also run by the destructor) closes every open box, frees every
// waiting caller and sends later boxes to stderr as "<caption>: <text>";
// the window calls it before it ends the stepping thread. The destructor
// puts the previous handler back.
#pragma once

#include <memory>
#include <string>

#include <QObject>

#include "platform/error_box.h"

class TErrorBoxBridge : public QObject {
public:
    TErrorBoxBridge();
    ~TErrorBoxBridge() override;

    void Release();
    // Boxes handed to the window's thread and not yet closed.
    int PendingBoxes() const;

    struct State;

private:
    std::shared_ptr<State> FState;
    ErrorBoxHandler FPrevious;
};
