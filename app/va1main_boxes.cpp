#include "app/va1main_boxes.h"

#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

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

QMessageBox *make_box(const std::string &caption, const std::string &text)
{
    auto *box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(caption),
                                QString::fromStdString(text), QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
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
    QMessageBox *box = make_box(request->caption, request->text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    request->box = box;
    QObject::connect(box, &QDialog::finished, box, [state, request](int) { state->finish(request); });
    box->open();
}

void show_box(const std::shared_ptr<TErrorBoxBridge::State> &state, const std::string &caption,
              const std::string &text)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() == application->thread()) {
        // The window's own thread (a failed assembly at start-up or
        // Rewind): this box is the last thing before the program ends, and
        // the caller waits for it in place.
        std::unique_ptr<QMessageBox> box(make_box(caption, text));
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

TErrorBoxBridge::TErrorBoxBridge() : FState(std::make_shared<State>())
{
    FState->context = this;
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

int TErrorBoxBridge::PendingBoxes() const
{
    std::lock_guard<std::mutex> lock(FState->mutex);
    return int(FState->pending.size());
}
