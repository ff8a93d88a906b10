#include "app/window/va1main_boxes.h"

#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "app/va1emthr.h"
#include "app/window/va1main.h"

namespace {

// One box that a caller on another thread waits for.
struct Request {
    std::string caption, text;
    bool closed = false;          // under State::mutex
    QPointer<QMessageBox> box;    // window's thread only
};

} // namespace

struct TErrorBoxBridge::State {
    std::mutex mutex;
    std::condition_variable closed;
    std::list<std::shared_ptr<Request>> pending; // under mutex
    bool released = false;                       // under mutex
    QObject *context = nullptr;                  // the bridge; queued calls die with it
    QPointer<QWidget> owner;                     // window's thread only

    void finish(const std::shared_ptr<Request> &request)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            request->closed = true;
            pending.remove(request);
        }
        closed.notify_all();
    }
};

namespace {

// The window a box belongs to: the modal dialog that is open (About,
// Help, a file dialog: a box of the main window would hide behind it and
// take no input), else `owner`.
QWidget *box_owner(QWidget *owner)
{
    QWidget *modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal : owner;
}

// A box owned by `owner` (none: a window of its own), or by the modal
// dialog open above it. The owner makes it a transient window, which every
// window manager keeps above its owner.
QMessageBox *make_box(const std::string &caption, const std::string &text, QWidget *owner)
{
    return new QMessageBox(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                           QMessageBox::Ok, owner != nullptr ? box_owner(owner) : nullptr);
}

void bring_to_front(QWidget *box)
{
    box->raise();
    box->activateWindow();
}

void write_to_stderr(const std::string &caption, const std::string &text)
{
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

// On the window's thread: opens the box without a nested event loop; the
// waiting caller is freed when the box has finished.
void open_box(const std::shared_ptr<TErrorBoxBridge::State> &state, const std::shared_ptr<Request> &request)
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (request->closed) return;
    }
    QMessageBox *box = make_box(request->caption, request->text, state->owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    request->box = box;
    QObject::connect(box, &QDialog::finished, box, [state, request](int) { state->finish(request); });
    // A box owned by a dialog goes with it when the dialog closes first.
    QObject::connect(box, &QObject::destroyed, [state, request] { state->finish(request); });
    box->show();
    bring_to_front(box);
}

void show_box(const std::shared_ptr<TErrorBoxBridge::State> &state, const std::string &caption,
              const std::string &text)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() == application->thread()) {
        // The window's own thread (a failed assembly at start-up or
        // Rewind): this box is the last thing before the program ends, and
        // the caller waits for it in place.
        QWidget *owner = state->owner && state->owner->isVisible() ? state->owner.data() : nullptr;
        std::unique_ptr<QMessageBox> box(make_box(caption, text, owner));
        box->setWindowModality(Qt::ApplicationModal);
        QTimer::singleShot(0, box.get(), [box = box.get()] { bring_to_front(box); });
        box->exec();
        return;
    }
    auto request = std::make_shared<Request>();
    request->caption = caption;
    request->text = text;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->released || application == nullptr) {
        lock.unlock();
        write_to_stderr(caption, text);
        return;
    }
    state->pending.push_back(request);
    QMetaObject::invokeMethod(
        state->context, [state, request] { open_box(state, request); }, Qt::QueuedConnection);
    state->closed.wait(lock, [&] { return request->closed; });
}

} // namespace

TErrorBoxBridge::TErrorBoxBridge(QWidget *owner) : FState(std::make_shared<State>())
{
    FState->context = this;
    FState->owner = owner;
    std::shared_ptr<State> state = FState;
    FPrevious = set_error_box_handler(
        [state](const std::string &caption, const std::string &text) { show_box(state, caption, text); });
}

TErrorBoxBridge::~TErrorBoxBridge()
{
    Release();
    set_error_box_handler(FPrevious);
}

void TErrorBoxBridge::Release()
{
    std::list<std::shared_ptr<Request>> pending;
    {
        std::lock_guard<std::mutex> lock(FState->mutex);
        FState->released = true;
        pending.swap(FState->pending);
        for (const auto &request : pending) request->closed = true;
    }
    FState->closed.notify_all();
    for (const auto &request : pending)
        if (request->box) {
            request->box->hide();
            request->box->deleteLater();
        }
}

void TErrorBoxBridge::RaiseBoxes()
{
    std::list<std::shared_ptr<Request>> pending;
    {
        std::lock_guard<std::mutex> lock(FState->mutex);
        pending = FState->pending;
    }
    for (const auto &request : pending)
        if (request->box) bring_to_front(request->box);
}

int TErrorBoxBridge::PendingBoxes() const
{
    std::lock_guard<std::mutex> lock(FState->mutex);
    return int(FState->pending.size());
}

QString recovery_text(const std::string &report, const QString &folder)
{
    // The fixed text up to its last paragraph, which announces the end of
    // the program: here the program goes on if the user wants.
    std::string reason = TTolvaneThread::INIT_ERROR_TEXT;
    reason = reason.substr(0, reason.rfind("\n\n"));
    return QString::fromStdString(reason) + QStringLiteral("\n\nThe cluster cannot be assembled: ") +
           QString::fromStdString(report) + QStringLiteral("\n\nWorking folder: ") + QDir::toNativeSeparators(folder) +
           QStringLiteral("\n\nRetry once the files are in order, or choose another folder; the window keeps its "
                          "settings. Quit ends the program.");
}

RecoveryChoice ask_recovery(QWidget *owner, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(TTolvaneThread::INIT_ERROR_CAPTION), text,
                    QMessageBox::NoButton, box_owner(owner));
    QPushButton *retry = box.addButton(QMessageBox::Retry);
    QPushButton *folder = box.addButton(QStringLiteral("Choose folder\u2026"), QMessageBox::ActionRole);
    QPushButton *quit = box.addButton(QStringLiteral("Quit"), QMessageBox::DestructiveRole);
    box.setDefaultButton(retry);
    box.setEscapeButton(retry);
    box.setWindowModality(Qt::ApplicationModal);
    QTimer::singleShot(0, &box, [&box] { bring_to_front(&box); });
    box.exec();
    if (box.clickedButton() == folder) return RecoveryChoice::ChooseFolder;
    if (box.clickedButton() == quit) return RecoveryChoice::Quit;
    return RecoveryChoice::Retry;
}
