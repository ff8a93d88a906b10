// The error-box service: a modal message box without owner window, with the
// error icon, that the caller waits on until the user has closed it.
//
// One handler serves the whole program. Without an installed handler (the
// headless default) the box is "<caption>: <text>" plus a line end on
// stderr, and is closed at once. A window installs a handler that shows a
// real modal box on its own thread; the handler must return only when the
// box has been closed, and may be called from any thread (the stepping
// thread reports kernel errors through it).
#pragma once

#include <functional>
#include <string>

using ErrorBoxHandler = std::function<void(const std::string &caption, const std::string &text)>;

// Shows the box through the installed handler and returns when it is closed.
// The handler runs without any lock of this service held, so it may itself
// install another handler.
void show_error_box(const std::string &caption, const std::string &text);

// Installs `handler` (empty: the headless default) and returns the previous
// one (empty if it was the default). Safe against concurrent show_error_box:
// a box already being shown finishes with the handler it started with.
ErrorBoxHandler set_error_box_handler(ErrorBoxHandler handler);
