// The main window's controls: every control at its place with its caption
// and default, the context menu's commands, and the handlers connected to
// the controls' signals.
#include "app/window/va1main.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>

#include "app/window/va1main_canvas.h"
#include "app/window/va1main_widgets.h"

namespace {

// Five refreshes a second.
constexpr int REFRESH_INTERVAL_MS = 200;

// The parent owns the panel and deletes it, as with the controls of the other helpers here; x and
// y count from the parent's corner.
QFrame *make_panel(QWidget *parent, int x, int y, int w, int h)
{
    auto *panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(2);
    panel->setGeometry(x, y, w, h);
    return panel;
}

QGroupBox *make_group(QWidget *parent, const char *title, int x, int y, int w, int h)
{
    auto *group = new QGroupBox(QString::fromUtf8(title), parent);
    group->setGeometry(x, y, w, h);
    return group;
}

// The default height suits one line of text; the labels in tight places pass their own.
QLabel *make_label(QWidget *parent, const char *caption, int x, int y, int w, int h = 16)
{
    auto *label = new QLabel(QString::fromUtf8(caption), parent);
    label->setGeometry(x, y, w, h);
    return label;
}

// Read-only edits show results: their text can still be selected and copied, but not typed over.
QLineEdit *make_edit(QWidget *parent, const char *text, int x, int y, int w, bool read_only = false)
{
    auto *edit = new QLineEdit(QString::fromUtf8(text), parent);
    edit->setGeometry(x, y, w, 21);
    edit->setReadOnly(read_only);
    return edit;
}

QCheckBox *make_check(QWidget *parent, const char *caption, bool checked, int x, int y, int w)
{
    auto *check = new QCheckBox(QString::fromUtf8(caption), parent);
    check->setChecked(checked);
    check->setGeometry(x, y, w, 18);
    return check;
}

QPushButton *make_button(QWidget *parent, const char *caption, int x, int y, int w = 75, int h = 25)
{
    auto *button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setGeometry(x, y, w, h);
    // A push button with the focus takes Enter itself; elsewhere Enter
    // presses the default button (TMainForm::keyPressEvent).
    button->setAutoDefault(true);
    return button;
}

// A result group: caption labels beside read-only edits, one row each.
void make_result_rows(QGroupBox *group, const char *const *captions, QLineEdit **edits, int rows, int label_width,
                      int edit_width)
{
    for (int row = 0; row < rows; ++row) {
        // Rows lie 24 pixels apart, so four of them start at 20, 44, 68 and 92 and the last ends
        // at 113, inside the 121 pixels of the groups. The label sits 3 pixels lower to stand
        // level with the middle of its edit.
        const int y = 20 + 24 * row;
        make_label(group, captions[row], 8, y + 3, label_width);
        edits[row] = make_edit(group, "", 8 + label_width, y, edit_width, true);
    }
}

} // namespace

// Creates the controls from left to right and stores them in the form's members. The order matters
// in three places: Panel3 must exist before the fault injection controls are put on it, all check
// boxes before the tool tips are set, and the four run buttons before BuildCommands takes their
// icons. ConnectHandlers needs these members and can run only afterwards.
void TMainForm::BuildControls()
{
    Node = make_panel(this, 16, 188, 145, 85);
    ColorPanel = new QFrame(Node);
    ColorPanel->setGeometry(8, 8, 97, 51);
    // Until a refresh changes it, the panel shows node 0 in state 10, in that state's colour and
    // with the matching text "Freeze" below.
    set_background(ColorPanel, look_colour(protocol_state_look(10)));
    // The two labels are children of the coloured frame and fill it: 33 pixels for the number and
    // 18 for the state make its height of 51.
    Label21 = new QLabel(QStringLiteral("0"), ColorPanel);
    Label21->setGeometry(0, 0, 97, 33);
    Label21->setAlignment(Qt::AlignCenter);
    Label21->setFont(form_font(32));
    StateLabel = new QLabel(QStringLiteral("Freeze"), ColorPanel);
    StateLabel->setGeometry(0, 33, 97, 18);
    StateLabel->setAlignment(Qt::AlignCenter);
    StateLabel->setFont(form_font(15));

    // Joined to the node panel's lower edge (188 + 85 = 273) and centred under it: (145 - 81) / 2
    // = 32 pixels in from x 16.
    Panel10 = make_panel(this, 48, 273, 81, 20);
    BG_Label = make_label(Panel10, "Bus Guardian", 4, 3, 73, 13);
    BG_Label->setAlignment(Qt::AlignCenter);
    set_background(BG_Label, Qt::red);

    GroupBox4 = make_group(this, "Effective faults", 168, 168, 161, 121);
    const char *const effective[] = {"Fall:", "Did not fall:", "Succesfull %:", "Injections:"};
    // The helper fills a local array, from which the members are set. Captions and members must
    // therefore keep the same order, or a value would appear beside the wrong caption; the same
    // holds for the two groups that follow.
    QLineEdit *effective_edits[4];
    make_result_rows(GroupBox4, effective, effective_edits, 4, 82, 63);
    Edit3 = effective_edits[0], Edit4 = effective_edits[1], Edit5 = effective_edits[2], Edit6 = effective_edits[3];

    GroupBox5 = make_group(this, "Reintegration", 336, 168, 161, 121);
    const char *const reintegration[] = {"(0 .. n/2>", "(n/2 + 1 .. n>", "more than n", "count"};
    QLineEdit *reintegration_edits[4];
    make_result_rows(GroupBox5, reintegration, reintegration_edits, 4, 82, 63);
    Edit7 = reintegration_edits[0], Edit8 = reintegration_edits[1], Edit9 = reintegration_edits[2],
    Edit10 = reintegration_edits[3];

    GroupBox6 = make_group(this, "Info", 504, 168, 145, 121);
    const char *const info[] = {"FP", "CF"};
    QLineEdit *info_edits[2];
    // Narrower labels leave wider edits: 8 + 30 + 99 = 137 of the group's 145 pixels.
    make_result_rows(GroupBox6, info, info_edits, 2, 30, 99);
    FPEdit = info_edits[0], CFEdit = info_edits[1];

    // Made before the call, which uses it as the parent of its groups.
    Panel3 = make_panel(this, 8, 298, 641, 167);
    BuildFaultInjectionControls();

    Label1 = make_label(this, "Simulation Time", 672, 8, 90, 14);
    Edit1 = make_edit(this, "", 672, 24, 73, true);
    QStyle *look = style();
    // The table holds the addresses of the members, so that the loop can create each button and
    // store it in its place.
    const struct {
        QPushButton **button;
        QStyle::StandardPixmap glyph;
        const char *name, *tip;
        int y;
    } bit_buttons[] = {
        {&RunButton, QStyle::SP_MediaPlay, "Run", "Run (F5, or Enter): simulate on, paced by the speed slider", 51},
        {&StopButton, QStyle::SP_MediaStop, "Stop", "Stop (F6): halt at the end of the current pass", 80},
        {&TraceButton, QStyle::SP_MediaSkipForward, "Trace", "Trace (F7): one pass, up to the next simulated instant",
         109},
        {&RewindButton, QStyle::SP_MediaSkipBackward, "Rewind",
         "Rewind (F8): a new run from the folder's files, with the settings as they stand", 138},
    };
    // The buttons carry an icon and no caption, so the accessible name is what a screen reader has
    // to announce, and the tool tip explains the button and its key.
    for (const auto &b : bit_buttons) {
        *b.button = make_button(this, "", 672, b.y);
        (*b.button)->setIcon(look->standardIcon(b.glyph));
        (*b.button)->setIconSize(QSize(16, 16));
        (*b.button)->setToolTip(QString::fromUtf8(b.tip));
        (*b.button)->setAccessibleName(QString::fromUtf8(b.name));
    }
    RunButton->setDefault(true);

    Label2 = make_label(this, "Simulation speed", 672, 168, 95, 14);
    SpeedEdit = make_edit(this, "", 672, 184, 73, true);
    Label3 = make_label(this, "Slower", 664, 206, 44, 13);
    Label4 = make_label(this, "Faster", 709, 206, 44, 13);
    Label4->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The range is the one step_length_ms expects: the left end gives 1000 ms per pass, the right
    // end 0, and the start value 500 gives 31.25 ms. Nothing is connected to the slider yet, so
    // setting the value calls no handler.
    SlowTrackBar = new QSlider(Qt::Horizontal, this);
    SlowTrackBar->setGeometry(664, 219, 89, 45);
    SlowTrackBar->setRange(0, 1000);
    SlowTrackBar->setValue(500);
    SlowTrackBar->setPageStep(100);
    SlowTrackBar->setTickInterval(100);
    SlowTrackBar->setTickPosition(QSlider::TicksAbove);

    Button5 = make_button(this, "About", 672, 256);
    Button6 = make_button(this, "Help", 672, 288);

    // All five displays start switched on. The boxes lie 19 pixels apart, and the two buttons
    // below share the last line.
    GroupBox7 = make_group(this, "Visualization", 656, 319, 105, 143);
    chb_vis_graph = make_check(GroupBox7, "Nodes", true, 6, 18, 97);
    chb_vis_state = make_check(GroupBox7, "Node State", true, 6, 37, 97);
    chb_vis_membnull = make_check(GroupBox7, "Effec.faults", true, 6, 56, 97);
    chb_vis_data = make_check(GroupBox7, "Reintegration", true, 6, 75, 97);
    chb_vis_results = make_check(GroupBox7, "Info", true, 6, 94, 97);
    all_on_button = make_button(GroupBox7, "All On", 5, 114, 46, 23);
    all_off_button = make_button(GroupBox7, "All Off", 54, 114, 46, 23);

    // The line above the state history (va1main_canvas.h), right of its
    // title.
    RunStateLabel = make_label(this, "", 250, 96, 409, 14);
    RunStateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // palette() gives read access only, so a copy is changed and set again. Only the text colour
    // differs from the other labels.
    QPalette warning = RunStateLabel->palette();
    warning.setColor(QPalette::WindowText, QColor(192, 0, 0));
    RunStateLabel->setPalette(warning);

    FPEdit->setToolTip(QStringLiteral("FP: falls of nodes other than the target node"));
    CFEdit->setToolTip(QStringLiteral("CF: falls after which every node had fallen since the burst started"));
    // One table for the check boxes of both building methods; those of the fault injection panel
    // exist since the call above.
    const struct {
        QCheckBox *check;
        const char *tip;
    } tips[] = {
        {chb_vis_graph, "Nodes: the node strip and the state history band (off: covered)"},
        {chb_vis_state, "Node State: the detail panel under the strip (off: it stays as it is)"},
        {chb_vis_membnull, "Effec.faults: the \"Effective faults\" counters (off: \"-\")"},
        {chb_vis_data, "Reintegration: the reintegration shares (off: \"-\")"},
        {chb_vis_results, "Info: FP and CF (off: \"-\")"},
        {CNIStatusCheck, "Faults into the target node's CNI status area"},
        {CNIControlCheck, "Faults into the target node's CNI control area"},
        {CNIMessageCheck, "Faults into the target node's CNI message area"},
        {InternalDataCheck, "Faults into the frame CRC held by each channel (CH1, CH2)"},
        {EnableFICheck, "Bursts of bit faults on (the fault injector runs) or off"},
    };
    for (const auto &t : tips) t.check->setToolTip(QString::fromUtf8(t.tip));

    Timer1 = new QTimer(this);
    // Only the interval is set here; the timer is not started.
    Timer1->setInterval(REFRESH_INTERVAL_MS);
    BuildCommands();
}

// Gives each run button a menu entry with a function key. Its buttons must have been created with
// their icons, as both are read here.
void TMainForm::BuildCommands()
{
    // The form's actions are its context menu.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    const struct {
        const char *caption;
        QPushButton *button;
        Qt::Key key;
    } commands[] = {{"Run", RunButton, Qt::Key_F5},
                    {"Stop", StopButton, Qt::Key_F6},
                    {"Trace", TraceButton, Qt::Key_F7},
                    {"Rewind", RewindButton, Qt::Key_F8}};
    for (const auto &c : commands) {
        // The handler outlives the local table, so it captures a copy of the pointer and no
        // reference to the row.
        QPushButton *button = c.button;
        // Going through click() runs the same handler as the mouse does, and a disabled button
        // ignores it, so key and menu entry do nothing while their button is disabled.
        AddCommand(QString::fromUtf8(c.caption), QKeySequence(c.key), [button] { button->click(); })
            ->setIcon(button->icon());
    }
    // The menu shows the actions in the order in which they were added, so commands added later
    // stand below this line.
    auto *separator = new QAction(this);
    separator->setSeparator(true);
    addAction(separator);
}

// Adding the action to the form does two things: it appears in the context menu, and its shortcut
// becomes active. With an empty shortcut the command is reached through the menu alone. The
// handler must hold a function, since it is called without a test, and whatever it captures must
// live as long as the action.
QAction *TMainForm::AddCommand(const QString &caption, const QKeySequence &shortcut, std::function<void()> handler)
{
    auto *action = new QAction(caption, this);
    if (!shortcut.isEmpty()) {
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WindowShortcut); // anywhere in the window
    }
    // The lambda drops the signal's checked flag and keeps the handler for as long as the
    // connection lives; `this` as the context ends the connection with the form.
    connect(action, &QAction::triggered, this, [handler = std::move(handler)] { handler(); });
    addAction(action);
    return action;
}

// Fills Panel3, which must exist by then, with the targets, the rate, the fault size and the bit
// effect. The texts given here are the start values of the settings.
void TMainForm::BuildFaultInjectionControls()
{
    GroupBox1 = make_group(Panel3, "Fault Injection Target", 8, 6, 169, 107);
    CNIStatusCheck = make_check(GroupBox1, "CNI - Status Area", true, 8, 20, 155);
    CNIControlCheck = make_check(GroupBox1, "CNI - Control Area", true, 8, 41, 155);
    CNIMessageCheck = make_check(GroupBox1, "CNI - Message Area", true, 8, 62, 155);
    // The only target that starts switched off.
    InternalDataCheck = make_check(GroupBox1, "Internal Registers", false, 8, 83, 155);

    EnableFICheck = make_check(Panel3, "Enable Fault Injection", true, 8, 128, 169);
    EnableFICheck->setLayoutDirection(Qt::RightToLeft); // the text left of the box

    GroupBox2 = make_group(Panel3, "Fault Injection Rate", 184, 6, 241, 153);
    // As with the run buttons, each row names the member that receives its edit, so caption,
    // default and member stay together. The rows start at 22, 54, 86 and 118, and the last edit
    // ends at 139 of the group's 153 pixels.
    const struct {
        QLineEdit **edit;
        const char *caption, *text;
    } rate[] = {
        {&Edit2, "Target Node:", "0"},
        {&StreamPeriodEdit, "Stream Period [rounds]", "4"},
        {&StreamDevianceEdit, "Stream Deviance [rounds]", "0.5"},
        {&BurstLengthEdit, "Burst Length [slots]", "1"},
    };
    for (int row = 0; row < 4; ++row) {
        const int y = 22 + 32 * row;
        make_label(GroupBox2, rate[row].caption, 10, y + 3, 150);
        *rate[row].edit = make_edit(GroupBox2, rate[row].text, 164, y, 67);
    }

    GroupBox3 = make_group(Panel3, "Fault Size", 432, 6, 201, 83);
    make_label(GroupBox3, "Burst size [bits]", 10, 25, 118);
    BurstSizeEdit = make_edit(GroupBox3, "100", 128, 22, 64);
    make_label(GroupBox3, "Effective faults limit", 10, 55, 118);
    FaultLimit = make_edit(GroupBox3, "100000", 128, 52, 64);

    FaultTypeRadios = make_group(Panel3, "Bit-Fault Effect", 432, 96, 201, 63);
    // The button group makes the radios exclusive and numbers them; it has no place on the screen,
    // and its parent only sees to its deletion.
    FaultTypeGroup = new QButtonGroup(FaultTypeRadios);
    const char *const effects[] = {"Clear", "Set", "Flip"};
    QRadioButton *radios[3];
    for (int item = 0; item < 3; ++item) {
        radios[item] = new QRadioButton(QString::fromUtf8(effects[item]), FaultTypeRadios);
        radios[item]->setGeometry(10 + 64 * item, 28, 60, 18);
        // The id is the index in `effects`: 0 Clear, 1 Set, 2 Flip. Reordering the texts changes
        // the ids and the members set below.
        FaultTypeGroup->addButton(radios[item], item);
    }
    ClearRadio = radios[0], SetRadio = radios[1], FlipRadio = radios[2];
    FlipRadio->setChecked(true);
}

// Connects the signals to the form's methods through lambdas, which drop signal arguments the
// methods do not take. Run once, after BuildControls: earlier the members point to no controls,
// and a second run would call each handler twice per signal.
void TMainForm::ConnectHandlers()
{
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    connect(RunButton, &QPushButton::clicked, this, [this] { RunButtonClick(); });
    connect(StopButton, &QPushButton::clicked, this, [this] { StopButtonClick(); });
    connect(TraceButton, &QPushButton::clicked, this, [this] { TraceButtonClick(); });
    connect(RewindButton, &QPushButton::clicked, this, [this] { RewindButtonClick(); });
    connect(SlowTrackBar, &QSlider::valueChanged, this, [this] { SlowTrackBarChange(); });
    connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
    connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
    // The four targets share one handler, which is not told which box changed.
    for (QCheckBox *check : {CNIStatusCheck, CNIControlCheck, CNIMessageCheck, InternalDataCheck})
        connect(check, &QCheckBox::toggled, this, [this] { FITargetCheckClick(); });
    // A change of choice sends two signals, one for the radio going off and one for the radio
    // going on. From Flip to Set these are (2, false) and (1, true); the test lets only the second
    // through, so the handler runs once, when the new choice stands.
    connect(FaultTypeGroup, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked) FaultTypeRadiosClick();
    });
    connect(EnableFICheck, &QCheckBox::toggled, this, [this] { EnableFICheckClick(); });
    // textChanged comes with each keystroke and also when code sets a new text, so these handlers
    // meet half-typed numbers and an empty edit.
    connect(StreamPeriodEdit, &QLineEdit::textChanged, this, [this] { StreamPeriodEditChange(); });
    connect(StreamDevianceEdit, &QLineEdit::textChanged, this, [this] { StreamDevianceEditChange(); });
    connect(BurstLengthEdit, &QLineEdit::textChanged, this, [this] { BurstLengthEditChange(); });
    connect(BurstSizeEdit, &QLineEdit::textChanged, this, [this] { BurstSizeEditChange(); });
    connect(FaultLimit, &QLineEdit::textChanged, this, [this] { FaultLimitEdited(); });
    // The limit has two handlers: the one above runs while it is being typed, this one when the
    // entry is finished by Enter or by leaving the edit.
    connect(FaultLimit, &QLineEdit::editingFinished, this, [this] { FaultLimitChange(); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(); });
    // toggled, unlike clicked, is also sent when code changes a box with setChecked, so the
    // display follows in both cases. Setting a box to the value it already has sends nothing.
    connect(chb_vis_graph, &QCheckBox::toggled, this, [this] { chb_vis_graphClick(); });
    connect(chb_vis_state, &QCheckBox::toggled, this, [this] { chb_vis_stateClick(); });
    connect(chb_vis_membnull, &QCheckBox::toggled, this, [this] { chb_vis_membnullClick(); });
    connect(chb_vis_data, &QCheckBox::toggled, this, [this] { chb_vis_dataClick(); });
    connect(chb_vis_results, &QCheckBox::toggled, this, [this] { chb_vis_resultsClick(); });
    connect(all_on_button, &QPushButton::clicked, this, [this] { all_on_buttonClick(); });
    connect(all_off_button, &QPushButton::clicked, this, [this] { all_off_buttonClick(); });
}

