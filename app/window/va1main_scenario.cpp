// The window's "Load scenario…" command (app/window/va1main_scenario.h).
#include "app/window/va1main_scenario.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMessageBox>
#include <QWidget>

#include "app/cluster.h"

namespace {

// A box owned by the form, opened without blocking the event loop.
void open_box(QWidget *form, QMessageBox::Icon icon, const QString &text)
{
    // The box outlives this call because open() returns at once: WA_DeleteOnClose destroys it when
    // it is closed, or the form does as its parent.
    auto *box = new QMessageBox(icon, QStringLiteral("Tolvane"), text, QMessageBox::Ok, form);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace

// Both actions are children of the form, which deletes them. Their handlers capture this object,
// so it must live as long as the actions can trigger.
TScenarioCommand::TScenarioCommand(QWidget *form) : FForm(form)
{
    LoadScenarioAction = new QAction(QStringLiteral("Load scenario…"), form);
    LoadScenarioAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    LoadScenarioAction->setShortcutContext(Qt::WindowShortcut);
    ClearScenarioAction = new QAction(QStringLiteral("Clear scenario"), form);
    ClearScenarioAction->setEnabled(false);
    form->addAction(LoadScenarioAction);
    form->addAction(ClearScenarioAction);
    // With this policy Qt builds the context menu from the form's own action list, so whatever is
    // added with addAction appears there, in that order.
    form->setContextMenuPolicy(Qt::ActionsContextMenu);
    QObject::connect(LoadScenarioAction, &QAction::triggered, form, [this] { LoadScenarioClick(); });
    QObject::connect(ClearScenarioAction, &QAction::triggered, form, [this] {
        ClearScenario();
        open_box(FForm, QMessageBox::Information, QStringLiteral("No scenario from the next Rewind on."));
    });
}

TScenarioCommand::~TScenarioCommand() = default;

std::vector<std::string> TScenarioCommand::LoadScenarioFile(const std::string &path)
{
    // Parsed into a fresh script, so a failure returns before FScenario or FPath is touched. On
    // success the move destroys the former script, and a pointer taken earlier from Scenario() is
    // then no longer valid.
    auto script = std::make_unique<ScenarioScript>();
    std::vector<std::string> errors;
    if (!load_scenario(path, node_count(), script.get(), &errors)) return errors;
    FScenario = std::move(script);
    FPath = path;
    ClearScenarioAction->setEnabled(true);
    return {};
}

void TScenarioCommand::ClearScenario()
{
    FScenario.reset();
    FPath.clear();
    ClearScenarioAction->setEnabled(false);
}

void TScenarioCommand::LoadScenarioClick()
{
    auto *dialog = new QFileDialog(FForm, QStringLiteral("Load scenario"), QDir::currentPath(),
                                   QStringLiteral("Scenario files (*.txt);;All files (*)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // The signal comes only when a choice is accepted, so a cancelled dialog changes nothing.
    QObject::connect(dialog, &QFileDialog::fileSelected, FForm,
                     [this](const QString &file) { ScenarioChosen(file.toStdString()); });
    dialog->open();
}

void TScenarioCommand::ScenarioChosen(const std::string &path)
{
    // An empty list is read as success, which relies on a failing load_scenario leaving at least
    // one message.
    const std::vector<std::string> errors = LoadScenarioFile(path);
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    if (errors.empty()) {
        open_box(FForm, QMessageBox::Information,
                 QStringLiteral("Scenario %1 loaded (%2 commands). It applies from the next Rewind.")
                     .arg(name)
                     .arg(FScenario->commands.size()));
        return;
    }
    QString text = QStringLiteral("Scenario %1 is refused; the scenario in force stays.\n").arg(name);
    // Appended rather than passed through arg(), so a percent sign in a message stays as it is.
    for (const std::string &e : errors) text += "\n" + QString::fromStdString(e);
    open_box(FForm, QMessageBox::Warning, text);
}
