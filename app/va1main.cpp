/*
 * Builds the emulator's main window, passes its settings to a stepping thread and shows what that
 * thread reports. Control flows outwards: a button or edit calls a handler, which writes to
 * FThread or to the fault target table. Data flows back on a timer: Timer1Timer copies one
 * snapshot, and the Show and Draw methods fill the edits and the off-screen image FCanvas, which
 * paintEvent puts on the screen. Handlers that wait for the thread keep the event loop turning, so
 * other handlers can run in the middle of a wait and test Waiting() first. A new thread must be
 * followed by BindTargetTable and then ApplySettings before it is run.
 */
#include "app/va1main.h"
#include "app/va1main_runto.h"

#include <chrono>
#include <clocale>
#include <cmath>

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QToolTip>

#include "app/cluster.h"
#include "app/va1about.h"
#include "app/va1info.h"
#include "app/va1info_pictures.h"
#include "app/va1main_boxes.h"
#include "app/va1main_convert.h"
#include "app/va1main_scenario.h"
#include "app/va1main_states.h"
#include "fi/faulteval.h"
#include "platform/services.h"

// The stepping thread of this window: its waits keep the window's event loop
// turning, so that a "Dorval Error" box raised meanwhile can be shown and
// closed (see app/va1main_boxes.h).
class TMainForm::TWindowThread : public TTolvaneThread {
public:
    explicit TWindowThread(const ScenarioScript *scenario)
        : TTolvaneThread(true, AssemblyFailure::EndProgram, scenario) {}

protected:
    // Called over and over while the window waits for the thread. Clicks and timer ticks are
    // delivered from here, inside the handler that is waiting, so a handler that replaces or stops
    // the thread has to return at once when Waiting() is true.
    void PollSleep() override
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        sleep_ms(1);
    }
};

namespace {

constexpr int REFRESH_INTERVAL_MS = 200;
// In days because the wall clock counts in days: 0.5 / 86400 = 5.787e-6.
constexpr double SPEED_DISPLAY_INTERVAL_DAYS = 5.787037037037037e-6; // 0.5 s
constexpr double DAY_SECONDS = 86400.0;

const char *const CONVERSION_ERROR = "'%1' is not a valid integer value";

QString text_of(const std::string &text) { return QString::fromStdString(text); }

// An edit shows its text from the first character on, as a display should.
void show_text(QLineEdit *edit, const QString &text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
}

std::string text_of(const QLineEdit *edit) { return edit->text().toStdString(); }

QColor look_colour(const StateLook &look) { return QColor(look.red, look.green, look.blue); }

// The palette alone is not enough: a plain child widget does not paint its own background unless
// autoFillBackground is on.
void set_background(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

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

QLabel *make_label(QWidget *parent, const char *caption, int x, int y, int w, int h = 16)
{
    auto *label = new QLabel(QString::fromUtf8(caption), parent);
    label->setGeometry(x, y, w, h);
    return label;
}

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
    return button;
}

// A result group: caption labels beside read-only edits, one row each.
void make_result_rows(QGroupBox *group, const char *const *captions, QLineEdit **edits, int rows, int label_width,
                      int edit_width, bool read_only)
{
    // Rows are 24 pixels apart and edits 21 high, so the fourth row starts at 20 + 24 * 3 = 92 and
    // ends at 113, inside the 121 pixel high groups. Labels sit 3 pixels lower to line up with the
    // edit text.
    for (int row = 0; row < rows; ++row) {
        const int y = 20 + 24 * row;
        make_label(group, captions[row], 8, y + 3, label_width);
        edits[row] = make_edit(group, "", 8 + label_width, y, edit_width, read_only);
    }
}

// A line as the canvas draws it: from the first point up to, not including,
// the second.
void canvas_line(QPainter &painter, int x1, int y1, int x2, int y2)
{
    // drawLine includes its end point, so the end is pulled back one pixel along each axis on
    // which the line moves. From (5, 85) to (660, 85) dx is 1 and dy is 0, and the last pixel
    // drawn is at x = 659.
    const int dx = x2 > x1 ? 1 : x2 < x1 ? -1 : 0;
    const int dy = y2 > y1 ? 1 : y2 < y1 ? -1 : 0;
    painter.drawLine(x1, y1, x2 - dx, y2 - dy);
}

// A rectangle as the canvas draws it: outline and fill from (x1, y1) up to,
// not including, (x2, y2).
void canvas_rectangle(QPainter &painter, int x1, int y1, int x2, int y2)
{
    // With a one pixel pen drawRect covers one pixel more than the given width and height. For x
    // from 5 to 15 the width passed is 9, and the outline runs from 5 to 14.
    painter.drawRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
}

void canvas_text(QPainter &painter, int x, int y, const QString &text)
{
    painter.drawText(QRect(x, y, 40, 20), Qt::AlignLeft | Qt::AlignTop, text);
}

// The steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// only differences between two readings mean anything.
double steady_days()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count() / DAY_SECONDS;
}

} // namespace

// Sized in pixels, not points, because the controls are placed at fixed pixel positions and text
// must not grow with the screen's resolution setting.
QFont form_font(int pixel_size)
{
    QFont font;
    font.setFamilies({QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixel_size);
    return font;
}

// Draws one node as a 10 pixel wide column: the protocol state with the node number on top, the
// bus guardian state beneath. Cells share no pixels, as each ends where the next begins. The two
// digits stand one above the other, so node 12 shows 1 over 2, and a node below 10 has no tens
// digit. The painter is left with the guardian colour as its brush, which DrawNodeStrip reads
// afterwards.
void draw_node_cell(QPainter &painter, int node, uint32_t protocol_state, uint32_t guardian_state)
{
    const int x = 10 * (node % STRIP_COLUMNS), y = 70 * (node / STRIP_COLUMNS);
    const QColor state = look_colour(protocol_state_look(protocol_state));
    painter.setBrush(state);
    painter.setBackground(state);
    // Opaque mode fills the area behind the digits with the background colour, here the same state
    // colour as the cell.
    painter.setBackgroundMode(Qt::OpaqueMode);
    canvas_rectangle(painter, x + 5, y + 25, x + 15, y + 58);
    if (node >= 10) canvas_text(painter, x + 6, y + 27, QString::number(node / 10 % 10));
    canvas_text(painter, x + 6, y + 38, QString::number(node % 10));
    painter.setBrush(look_colour(bus_guardian_state_look(guardian_state)));
    canvas_rectangle(painter, x + 5, y + 58, x + 15, y + 75);
}

TMainForm::TMainForm(QWidget *parent) : QWidget(parent), FSnapshot(std::make_unique<EmulationSnapshot>())
{
    setWindowTitle(QStringLiteral("Tolvane"));
    setWindowIcon(QIcon(tolvane_icon_pixmap(64)));
    setFont(form_font(FORM_FONT_PIXELS));
    setFixedSize(FORM_WIDTH, FORM_HEIGHT);
    // Without tracking, move events would come only while a button is held, and the detail node
    // could not follow the pointer.
    setMouseTracking(true);
    FCanvas = QImage(FORM_WIDTH, FORM_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    // Whatever is not drawn stays transparent, so the window's own background shows through in
    // paintEvent.
    FCanvas.fill(Qt::transparent);
    FCanvasBrush = palette().color(QPalette::Window);
    // The default clock; SetWallClock can replace it, and the speed display then follows the
    // replacement.
    FWallClock = steady_days;

    // The order matters. FormCreate reads the controls, so they must exist; the handlers are
    // connected after it, so the initial values reach the thread once, through ApplySettings, and
    // not through signals as well.
    BuildControls();
    FormCreate();
    ConnectHandlers();
    new TRunToTime(this); // "Run to time…" (app/va1main_runto.h); the window owns it
    FScenarioCommand = std::make_unique<TScenarioCommand>(this);
    RunButton->setFocus();
}

TMainForm::~TMainForm()
{
    // Stopped first, so that no refresh can start while the run is being taken down.
    Timer1->stop();
    // A stepping thread that waits for a box would never see its
    // termination: free it first, then end the run.
    FBoxes->Release();
    // Ended here in the body, before the members are destroyed, because the target table points at
    // masks that are members of this window.
    FThread.reset();
}

TTolvaneThread *TMainForm::EmulationThread() const { return FThread.get(); }

void TMainForm::SetWallClock(std::function<double()> clock) { FWallClock = std::move(clock); }

double TMainForm::WallClock() const { return FWallClock(); }

// ---- layout -----------------------------------------------------------------

void TMainForm::BuildControls()
{
    Node = make_panel(this, 16, 188, 145, 85);
    ColorPanel = new QFrame(Node);
    ColorPanel->setGeometry(8, 8, 97, 51);
    set_background(ColorPanel, look_colour(protocol_state_look(10)));
    Label21 = new QLabel(QStringLiteral("0"), ColorPanel);
    Label21->setGeometry(0, 0, 97, 33);
    Label21->setAlignment(Qt::AlignCenter);
    Label21->setFont(form_font(32));
    StateLabel = new QLabel(QStringLiteral("Freeze"), ColorPanel);
    StateLabel->setGeometry(0, 33, 97, 18);
    StateLabel->setAlignment(Qt::AlignCenter);
    StateLabel->setFont(form_font(15));

    Panel10 = make_panel(this, 48, 273, 81, 20);
    BG_Label = make_label(Panel10, "Bus Guardian", 4, 3, 73, 13);
    BG_Label->setAlignment(Qt::AlignCenter);
    set_background(BG_Label, Qt::red);

    GroupBox4 = make_group(this, "Effective faults", 168, 168, 161, 121);
    const char *const effective[] = {"Fall:", "Did not fall:", "Succesfull %:", "Injections:"};
    QLineEdit *effective_edits[4];
    make_result_rows(GroupBox4, effective, effective_edits, 4, 82, 63, true);
    Edit3 = effective_edits[0], Edit4 = effective_edits[1], Edit5 = effective_edits[2], Edit6 = effective_edits[3];

    GroupBox5 = make_group(this, "Reintegration", 336, 168, 161, 121);
    const char *const reintegration[] = {"(0 .. n/2>", "(n/2 + 1 .. n>", "more than n", "count"};
    QLineEdit *reintegration_edits[4];
    make_result_rows(GroupBox5, reintegration, reintegration_edits, 4, 82, 63, true);
    Edit7 = reintegration_edits[0], Edit8 = reintegration_edits[1], Edit9 = reintegration_edits[2],
    Edit10 = reintegration_edits[3];

    GroupBox6 = make_group(this, "Info", 504, 168, 145, 121);
    const char *const info[] = {"FP", "CF"};
    QLineEdit *info_edits[2];
    make_result_rows(GroupBox6, info, info_edits, 2, 30, 99, false);
    FPEdit = info_edits[0], CFEdit = info_edits[1];

    Panel3 = make_panel(this, 8, 298, 641, 167);
    BuildFaultInjectionControls();

    Label1 = make_label(this, "Simulation Time", 672, 8, 90, 14);
    Edit1 = make_edit(this, "", 672, 24, 73);
    QStyle *look = style();
    const struct {
        QPushButton **button;
        QStyle::StandardPixmap glyph;
        const char *name;
        int y;
    } bit_buttons[] = {
        {&RunButton, QStyle::SP_MediaPlay, "Run", 51},
        {&StopButton, QStyle::SP_MediaStop, "Stop", 80},
        {&TraceButton, QStyle::SP_MediaSkipForward, "Trace", 109},
        {&RewindButton, QStyle::SP_MediaSkipBackward, "Rewind", 138},
    };
    // The buttons show only an icon, so the name is given as tool tip and as accessible name.
    for (const auto &b : bit_buttons) {
        *b.button = make_button(this, "", 672, b.y);
        (*b.button)->setIcon(look->standardIcon(b.glyph));
        (*b.button)->setIconSize(QSize(16, 16));
        (*b.button)->setToolTip(QString::fromUtf8(b.name));
        (*b.button)->setAccessibleName(QString::fromUtf8(b.name));
    }
    RunButton->setDefault(true);

    Label2 = make_label(this, "Simulation speed", 672, 168, 95, 14);
    SpeedEdit = make_edit(this, "", 672, 184, 73);
    Label3 = make_label(this, "Slower", 664, 206, 44, 13);
    Label4 = make_label(this, "Faster", 709, 206, 44, 13);
    Label4->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    SlowTrackBar = new QSlider(Qt::Horizontal, this);
    SlowTrackBar->setGeometry(664, 219, 89, 45);
    SlowTrackBar->setRange(0, 1000);
    SlowTrackBar->setValue(500);
    SlowTrackBar->setPageStep(100);
    SlowTrackBar->setTickInterval(100);
    SlowTrackBar->setTickPosition(QSlider::TicksAbove);

    Button5 = make_button(this, "About", 672, 256);
    Button6 = make_button(this, "Help", 672, 288);

    GroupBox7 = make_group(this, "Visualization", 656, 319, 105, 143);
    chb_vis_graph = make_check(GroupBox7, "Nodes", true, 6, 18, 97);
    chb_vis_state = make_check(GroupBox7, "Node State", true, 6, 37, 97);
    chb_vis_membnull = make_check(GroupBox7, "Effec.faults", true, 6, 56, 97);
    chb_vis_data = make_check(GroupBox7, "Reintegration", true, 6, 75, 97);
    chb_vis_results = make_check(GroupBox7, "Info", true, 6, 94, 97);
    all_on_button = make_button(GroupBox7, "All On", 5, 114, 46, 23);
    all_off_button = make_button(GroupBox7, "All Off", 54, 114, 46, 23);

    Timer1 = new QTimer(this);
    Timer1->setInterval(REFRESH_INTERVAL_MS);
}

void TMainForm::BuildFaultInjectionControls()
{
    // The check marks and texts set here and below are also the start-up settings, because
    // ApplySettings reads them back from the controls.
    GroupBox1 = make_group(Panel3, "Fault Injection Target", 8, 6, 169, 107);
    CNIStatusCheck = make_check(GroupBox1, "CNI - Status Area", true, 8, 20, 155);
    CNIControlCheck = make_check(GroupBox1, "CNI - Control Area", true, 8, 41, 155);
    CNIMessageCheck = make_check(GroupBox1, "CNI - Message Area", true, 8, 62, 155);
    InternalDataCheck = make_check(GroupBox1, "Internal Registers", false, 8, 83, 155);

    EnableFICheck = make_check(Panel3, "Enable Fault Injection", true, 8, 128, 169);
    EnableFICheck->setLayoutDirection(Qt::RightToLeft); // the text left of the box

    GroupBox2 = make_group(Panel3, "Fault Injection Rate", 184, 6, 241, 153);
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
    FaultTypeGroup = new QButtonGroup(FaultTypeRadios);
    const char *const effects[] = {"Clear", "Set", "Flip"};
    QRadioButton *radios[3];
    for (int item = 0; item < 3; ++item) {
        radios[item] = new QRadioButton(QString::fromUtf8(effects[item]), FaultTypeRadios);
        radios[item]->setGeometry(10 + 64 * item, 28, 60, 18);
        // The item number becomes the button id, and FaultTypeRadiosClick stores that id as the
        // effect. The order Clear, Set, Flip is therefore a coding (0, 1, 2), not just a layout.
        FaultTypeGroup->addButton(radios[item], item);
    }
    ClearRadio = radios[0], SetRadio = radios[1], FlipRadio = radios[2];
    FlipRadio->setChecked(true);
}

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
    for (QCheckBox *check : {CNIStatusCheck, CNIControlCheck, CNIMessageCheck, InternalDataCheck})
        connect(check, &QCheckBox::toggled, this, [this] { FITargetCheckClick(); });
    // Changing the selection signals twice, once for the button that goes off and once for the one
    // that goes on. Only the second is acted on, when checkedId() is already the new item.
    connect(FaultTypeGroup, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked) FaultTypeRadiosClick();
    });
    connect(EnableFICheck, &QCheckBox::toggled, this, [this] { EnableFICheckClick(); });
    connect(StreamPeriodEdit, &QLineEdit::textChanged, this, [this] { StreamPeriodEditChange(); });
    connect(StreamDevianceEdit, &QLineEdit::textChanged, this, [this] { StreamDevianceEditChange(); });
    connect(BurstLengthEdit, &QLineEdit::textChanged, this, [this] { BurstLengthEditChange(); });
    connect(BurstSizeEdit, &QLineEdit::textChanged, this, [this] { BurstSizeEditChange(); });
    connect(FaultLimit, &QLineEdit::textChanged, this, [this] { FaultLimitChange(); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(); });
    connect(chb_vis_graph, &QCheckBox::toggled, this, [this] { chb_vis_graphClick(); });
    connect(chb_vis_state, &QCheckBox::toggled, this, [this] { chb_vis_stateClick(); });
    connect(chb_vis_membnull, &QCheckBox::toggled, this, [this] { chb_vis_membnullClick(); });
    connect(chb_vis_data, &QCheckBox::toggled, this, [this] { chb_vis_dataClick(); });
    connect(chb_vis_results, &QCheckBox::toggled, this, [this] { chb_vis_resultsClick(); });
    connect(all_on_button, &QPushButton::clicked, this, [this] { all_on_buttonClick(); });
    connect(all_off_button, &QPushButton::clicked, this, [this] { all_off_buttonClick(); });
}

// ---- start-up -----------------------------------------------------------------

void TMainForm::FormCreate()
{
    // The window parses and prints its numbers itself with '.'; the model's
    // C library conversions get the same separator here.
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());
    delete_file("ttpc.log");
    read_configuration();
    target_node = 0;
    // Exists before the thread is created and is released before the thread is ended, so the
    // bridge is there for the thread's whole life.
    FBoxes = std::make_unique<TErrorBoxBridge>();
    CreateEmulationThread();

    DetailTrackBar = new QSlider(Qt::Vertical, Node);
    DetailTrackBar->setTickPosition(QSlider::TicksRight);
    // Disabled because it only displays a value. ShowDetailNode sets it to ten times the node
    // value, so the range of -250 to 250 stands for -25.0 to 25.0.
    DetailTrackBar->setEnabled(false);
    DetailTrackBar->setRange(-250, 250);
    DetailTrackBar->setTickInterval(50);
    DetailTrackBar->setValue(0);
    DetailTrackBar->setInvertedAppearance(true); // the minimum at the top
    DetailTrackBar->setGeometry(110, 4, 33, 60);

    // A tick is delivered only when events are processed, and it has no receiver until
    // ConnectHandlers has run.
    Timer1->start();
    BindTargetTable();

    // The masks are members because the table keeps pointers to them. They are built once; a
    // rewind or a new target node binds the table again without setting the mask pointers, and so
    // relies on bind_cluster_targets leaving them alone. Both CRC entries share the register mask.
    build_status_mask(&FStatusMask);
    build_control_mask(&FControlMask);
    build_message_mask(&FMessageMask, node_count(), data_size());
    build_register_mask(&FRegisterMask);
    // The stepping thread has not run yet, so the masks go in as they are;
    // the bases bound above stay.
    FTargets[TARGET_STATUS].mask = &FStatusMask;
    FTargets[TARGET_CONTROL].mask = &FControlMask;
    FTargets[TARGET_MESSAGE].mask = &FMessageMask;
    FTargets[TARGET_CH1_CRC].mask = &FRegisterMask;
    FTargets[TARGET_CH2_CRC].mask = &FRegisterMask;

    ApplySettings();
}

void TMainForm::CreateEmulationThread()
{
    // During start-up FScenarioCommand is still null, so the first thread gets no scenario.
    // Threads made later by RewindButtonClick get the one the command holds.
    FThread = std::make_unique<TWindowThread>(FScenarioCommand ? FScenarioCommand->Scenario() : nullptr);
}

void TMainForm::BindTargetTable()
{
    // The entries refer to the cluster record of the current thread and to the current target
    // node. This must run again whenever either changes; after a rewind the old entries would
    // refer to a record that has been freed.
    bind_cluster_targets(FTargets, &FThread->ClusterRecord(), target_node.load());
}

void TMainForm::ApplySettings()
{
    // Calls the handlers directly, since a new thread knows nothing of the controls and setting a
    // control to the value it already has gives no signal. FITargetCheckClick is also what hands
    // the freshly bound target table to the thread.
    SlowTrackBarChange();
    FITargetCheckClick();
    FaultTypeRadiosClick();
    int32_t size = 0;
    if (text_to_integer(text_of(BurstSizeEdit), &size)) FThread->burst_size = burst_size_cap(size);
    StreamPeriodEditChange();
    StreamDevianceEditChange();
    EnableFICheckClick();
    BurstSizeEditChange();
    BurstLengthEditChange();
    FaultLimitChange();
}

// ---- simulation control ---------------------------------------------------------

void TMainForm::WaitFor(const std::function<void()> &wait)
{
    // Marks the time during which events are processed inside a handler. The depth goes back down
    // only after wait() has returned, so clicks arriving meanwhile find the window waiting and do
    // nothing.
    ++FWaitDepth;
    wait();
    --FWaitDepth;
}

// Does not wait for the thread, so no WaitFor is needed. The bus lines drawn here stay, because
// the canvas is not cleared again after the constructor.
void TMainForm::RunButtonClick()
{
    if (Waiting() || !FThread) return;
    FThread->StartRunning();
    DrawBusLines();
}

// Returns only when the thread has stopped. Timer1Timer calls it too, when the fault limit is
// reached; if another wait is already running, the call has no effect.
void TMainForm::StopButtonClick()
{
    if (Waiting() || !FThread) return;
    WaitFor([this] { FThread->StopAndWait(); });
}

void TMainForm::TraceButtonClick()
{
    if (Waiting() || !FThread) return;
    WaitFor([this] { FThread->SinglePass(true); });
}

// Replaces the run by a new one. The old thread must be stopped and freed before the next is
// created, so two runs never exist side by side. FThread is null in between, which is why the
// handlers test it.
void TMainForm::RewindButtonClick()
{
    if (Waiting() || !FThread) return;
    WaitFor([this] { FThread->StopAndWait(); });
    FThread.reset();
    CreateEmulationThread();
    BindTargetTable();
    ApplySettings();
    // Restarts the speed measurement along with the run. In the refresh that follows hardly any
    // time has passed, so the speed edit keeps its old text until the display interval is over.
    FWallReference = WallClock();
    FSimReference = 0.0;
    Timer1Timer();
}

void TMainForm::SlowTrackBarChange()
{
    if (FThread) FThread->FStepLength = step_length_ms(SlowTrackBar->value());
}

void TMainForm::Button5Click()
{
    // exec() turns an event loop of its own. Opened in the middle of a wait, the dialog would hold
    // up that wait until it was closed. Outside a wait, Timer1 goes on refreshing the window
    // behind the dialog.
    if (Waiting()) return;
    TAboutForm about(this);
    about.exec();
}

void TMainForm::Button6Click()
{
    if (Waiting()) return;
    TInfoForm help(help_pictures(*this), this);
    help.exec();
}

void TMainForm::FormMouseMove(int x, int y)
{
    // Picks the node under the pointer: x = 37 gives (37 - 5) / 10 = 3. The bound on x keeps the
    // index below the node count (with 4 nodes, x = 44 is the last hit and gives 3), and
    // ShowDetailNode relies on that when it indexes the snapshot. With no nodes nothing is hit.
    // Outside the area the last node stays selected.
    const int n = int(node_count());
    if (y > 25 && y < 50 && x > 5 && x < 10 * n + 5) FDetailNode = (x - 5) / 10;
}

void TMainForm::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    FormMouseMove(at.x(), at.y());
    QWidget::mouseMoveEvent(event);
}

// ---- fault injection settings -----------------------------------------------------

void TMainForm::FITargetCheckClick()
{
    if (!FThread) return;
    // The weights go into the window's table first, and only then is the table given to the
    // thread.
    set_target_weights(FTargets, TargetAreas{CNIStatusCheck->isChecked(), CNIControlCheck->isChecked(),
                                             CNIMessageCheck->isChecked(), InternalDataCheck->isChecked()});
    FThread->SetFaultTargets(FTargets, TARGET_TABLE_SIZE);
}

// The conversion turns -1 into 255, which is none of the codes 0 to 2 of the radio buttons.
void TMainForm::FaultTypeRadiosClick()
{
    // No item selected is item -1, which as an effect changes nothing.
    if (FThread) FThread->effect = uint8_t(FaultTypeGroup->checkedId());
}

void TMainForm::EnableFICheckClick()
{
    if (FThread) FThread->enabled = EnableFICheck->isChecked() ? 1u : 0u;
}

// Runs on each change of the text, so also on half-typed numbers. Text that does not convert
// leaves the thread's last value in force. A round counts as one slot per node: 4 rounds with 4
// nodes are 16 slots, times TIME_UNITS_PER_SLOT.
void TMainForm::StreamPeriodEditChange()
{
    double rounds = 0.0;
    if (FThread && text_to_float(text_of(StreamPeriodEdit), &rounds))
        FThread->stream_period = rounds * node_count() * TIME_UNITS_PER_SLOT;
}

void TMainForm::StreamDevianceEditChange()
{
    double rounds = 0.0;
    if (FThread && text_to_float(text_of(StreamDevianceEdit), &rounds))
        FThread->stream_deviance = rounds * node_count() * TIME_UNITS_PER_SLOT;
}

// Entered in slots, not rounds, so unlike the stream settings it is not multiplied by the node
// count.
void TMainForm::BurstLengthEditChange()
{
    double length = 0.0; // in slots
    if (FThread && text_to_float(text_of(BurstLengthEdit), &length))
        FThread->burst_length = length * TIME_UNITS_PER_SLOT;
}

// The value stored is what burst_size_rule makes of the typed size and the thread's
// bits_per_injection; the edit itself keeps the typed text.
void TMainForm::BurstSizeEditChange()
{
    int32_t size = 0;
    if (FThread && text_to_integer(text_of(BurstSizeEdit), &size))
        FThread->burst_size = burst_size_rule(size, FThread->bits_per_injection);
}

void TMainForm::FaultLimitChange()
{
    int32_t limit = 0;
    // Unlike the other edits, unreadable text does not keep the old value: it gives 0, which
    // Timer1Timer takes as no limit. The limit is kept in the window, not in the thread, so no
    // thread is needed here.
    FFaultLimit = text_to_integer(text_of(FaultLimit), &limit) ? double(limit) : 0.0;
}

// Three outcomes: text that is no integer raises an error box, a number outside 0 to n - 1 marks
// the edit, and a valid node becomes the target. In the first two the old target stays bound.
void TMainForm::Edit2Change()
{
    if (!FThread) return;
    int32_t node = 0;
    if (!text_to_integer(text_of(Edit2), &node)) {
        // The platform's conversion error, shown the way the application
        // shows an exception that escaped a handler; nothing changes.
        auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Tolvane"),
                                    QString::fromUtf8(CONVERSION_ERROR).arg(Edit2->text()), QMessageBox::Ok, this);
        // open() returns at once, so the box outlives this handler and has to delete itself when
        // closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    const int32_t n = int32_t(node_count());
    if (node < 0 || node >= n) {
        // Binding would take a controller the cluster does not have.
        MarkTargetNode(QStringLiteral("Node %1 does not exist (nodes 0 to %2): node %3 stays the target.")
                           .arg(node)
                           .arg(n - 1)
                           .arg(target_node.load()));
        return;
    }
    // Stored before binding, because BindTargetTable reads the node from here.
    target_node = node;
    BindTargetTable();
    MarkTargetNode(QString());
}

// A non-empty text turns the edit red and explains why; an empty one removes both the tool tip and
// the colour, so a valid entry clears an earlier refusal.
void TMainForm::MarkTargetNode(const QString &refusal)
{
    Edit2->setToolTip(refusal);
    Edit2->setStyleSheet(refusal.isEmpty() ? QString() : QStringLiteral("QLineEdit { color: red; }"));
    // Shown right away, as a tool tip would otherwise appear only when the pointer rests on the
    // edit.
    if (!refusal.isEmpty() && Edit2->isVisible())
        QToolTip::showText(Edit2->mapToGlobal(QPoint(0, Edit2->height())), refusal, Edit2);
}

// ---- display switches ---------------------------------------------------------------

void TMainForm::chb_vis_graphClick()
{
    // Like the other display switches, this only sets a flag on the thread. The display follows at
    // the next tick of Timer1, whose interval is 200 ms.
    if (FThread) FThread->chb_vis_graph = chb_vis_graph->isChecked();
}

void TMainForm::chb_vis_stateClick()
{
    if (FThread) FThread->chb_vis_state = chb_vis_state->isChecked();
}

void TMainForm::chb_vis_membnullClick()
{
    if (FThread) FThread->chb_vis_membnull = chb_vis_membnull->isChecked();
}

void TMainForm::chb_vis_dataClick()
{
    if (FThread) FThread->chb_vis_data = chb_vis_data->isChecked();
}

void TMainForm::chb_vis_resultsClick()
{
    if (FThread) FThread->chb_vis_results = chb_vis_results->isChecked();
}

// Sets the boxes, not the flags: each box that really changes emits toggled, and its handler
// passes the new state to the thread.
void TMainForm::all_on_buttonClick()
{
    for (QCheckBox *check : {chb_vis_graph, chb_vis_state, chb_vis_membnull, chb_vis_data, chb_vis_results})
        check->setChecked(true);
}

void TMainForm::all_off_buttonClick()
{
    for (QCheckBox *check : {chb_vis_graph, chb_vis_state, chb_vis_membnull, chb_vis_data, chb_vis_results})
        check->setChecked(false);
}

// ---- refresh --------------------------------------------------------------------------

void TMainForm::Timer1Timer()
{
    if (!FThread) return;
    // One copy serves the whole refresh, so the edits, the strip and the detail panel show the
    // same moment. There is no test of Waiting() here, so the display goes on while a button
    // handler waits.
    FThread->CopySnapshot(FSnapshot.get());
    show_text(Edit1, text_of(float_text(FSnapshot->now)));
    const double falls = double(FSnapshot->evaluation_counters[COUNTER_FALL]);
    // A limit of 0 means none. The stop waits with events being processed, but Rewind refuses to
    // act meanwhile, so FThread is still there for the methods below, which use it without a test.
    // The rest of this refresh shows the snapshot copied before the stop.
    if (FFaultLimit != 0.0 && falls >= FFaultLimit) StopButtonClick();
    ShowResults();
    ShowSpeed();
    DrawNodeStrip();
    ShowDetailNode();
    update();
}

void TMainForm::ShowResults()
{
    const EmulationSnapshot &s = *FSnapshot;
    const uint32_t *counters = s.evaluation_counters;
    const QString dash = QStringLiteral("-");
    // The flags are read from the thread, not from the check boxes. A group that is switched off
    // shows dashes, so old numbers do not look current.
    if (FThread->chb_vis_membnull) {
        show_text(Edit3, QString::number(counters[COUNTER_FALL]));
        show_text(Edit4, QString::number(counters[COUNTER_NO_FALL]));
        show_text(Edit5, text_of(fixed_text(s.fault_effect_ratio * 100.0, 2)));
        show_text(Edit6, QString::number(counters[COUNTER_INJECTIONS]));
    } else {
        for (QLineEdit *edit : {Edit3, Edit4, Edit5, Edit6}) show_text(edit, dash);
    }
    const uint32_t count = counters[COUNTER_REINT];
    // The test for 0 protects the divisions below; until something has been counted the group
    // shows dashes even when it is on.
    if (count != 0 && FThread->chb_vis_data) {
        // The conversion to double comes before the division, as whole numbers would give 0 for
        // any part below the count. A part of 3 out of 8 gives 37.5.
        const auto share = [count](uint32_t part) { return text_of(fixed_text(double(part) / count * 100.0, 2)); };
        show_text(Edit7, share(counters[COUNTER_REINT_HALF]));
        show_text(Edit8, share(counters[COUNTER_REINT_ROUND]));
        show_text(Edit9, share(counters[COUNTER_REINT_LATE]));
        show_text(Edit10, QString::number(count));
    } else {
        for (QLineEdit *edit : {Edit7, Edit8, Edit9, Edit10}) show_text(edit, dash);
    }
    if (FThread->chb_vis_results) {
        show_text(FPEdit, QString::number(s.further_counters[COUNTER_FP]));
        show_text(CFEdit, QString::number(s.further_counters[COUNTER_CF]));
    } else {
        show_text(FPEdit, dash);
        show_text(CFEdit, dash);
    }
}

void TMainForm::ShowSpeed()
{
    const double t = WallClock();
    // Both references move only when a speed is shown, so each number covers the time since the
    // previous one and not the whole run. With ticks 200 ms apart, 400 ms is too short and 600 ms
    // is enough: about every third tick updates the edit.
    if (t - FWallReference > SPEED_DISPLAY_INTERVAL_DAYS) {
        const double percent = speed_percent(FSnapshot->now - FSimReference, t - FWallReference);
        show_text(SpeedEdit, text_of(speed_text(percent)));
        FWallReference = t;
        FSimReference = FSnapshot->now;
    }
}

void TMainForm::DrawNodeStrip()
{
    QPainter painter(&FCanvas);
    painter.setPen(QPen(Qt::black, 1));
    painter.setFont(font());
    const int n = int(node_count());
    // One rectangle over the area of the first row of cells, from x = 5 to 10 * n + 5, hides the
    // nodes that were drawn earlier and would otherwise stay on the canvas.
    if (!FThread->chb_vis_graph) {
        painter.setBrush(FCanvasBrush);
        canvas_rectangle(painter, 5, 25, 10 * n + 5, 75);
        return;
    }
    for (int i = 0; i < n; ++i)
        draw_node_cell(painter, i, FSnapshot->node_states[i], FSnapshot->bus_guardian_states[i]);
    // Keeps the brush left by the last cell, that is the guardian colour of node n - 1. It fills
    // the strip while the nodes are switched off; before any cell has been drawn, the fill is the
    // window colour.
    if (n > 0) FCanvasBrush = painter.brush().color();
}

void TMainForm::ShowDetailNode()
{
    // Switched off, the panel keeps its last contents; it is not replaced by dashes as the result
    // edits are.
    if (!FThread->chb_vis_state) return;
    const int d = FDetailNode;
    Label21->setText(QString::number(unsigned(d)));
    const StateLook &state = protocol_state_look(FSnapshot->node_states[d]);
    set_background(ColorPanel, look_colour(state));
    StateLabel->setText(QString::fromUtf8(state.text));
    // The node value is 0.0 in this system; a value whose tenfold does not
    // fit into the track bar's integer position shows as 0.
    const double scaled = std::trunc(FSnapshot->node_values[d] * 10.0);
    DetailTrackBar->setValue(std::isfinite(scaled) && std::fabs(scaled) < 2147483647.0 ? int(scaled) : 0);
    const StateLook &guardian = bus_guardian_state_look(FSnapshot->bus_guardian_states[d]);
    set_background(BG_Label, look_colour(guardian));
    BG_Label->setText(QString::fromUtf8(guardian.text));
}

void TMainForm::DrawBusLines()
{
    QPainter painter(&FCanvas);
    painter.setPen(QPen(Qt::black, 1));
    canvas_line(painter, 5, 85, 660, 85);
    canvas_line(painter, 5, 95, 660, 95);
    // Each node gets two stubs from the lower edge of its cell, the left one to the upper bus line
    // and the right one to the lower. Node 2 has them at x = 28 and x = 31. As canvas_line leaves
    // out the end point, they stop at y = 84 and y = 94, directly above the lines.
    for (int k = 0; k < int(node_count()); ++k) {
        canvas_line(painter, 10 * k + 8, 75, 10 * k + 8, 85);
        canvas_line(painter, 10 * k + 11, 75, 10 * k + 11, 95);
    }
    update();
}

void TMainForm::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Only copies the finished image, so the window can be repainted at any time, for example
    // after being covered, without a thread or a new snapshot.
    painter.drawImage(0, 0, FCanvas);
}
