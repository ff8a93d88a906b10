/*
 * Paints each picture into a fresh pixmap and returns it, keeping nothing between calls. The help
 * pages share a white page of fixed size and a few text helpers, and help_pictures gathers them in
 * page order. The legend and the logos are drawn from colour tables alone, while the other pages
 * grab widgets of the live form, so their content follows the form at the moment of the call.
 * Positions are mostly fixed pixels, so longer texts, more states or larger panels need the layout
 * checked by hand.
 */
#include "app/window/va1info_pictures.h"

#include <initializer_list>
#include <iterator>

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSlider>

#include "app/window/va1main.h"
#include "app/window/va1main_canvas.h"
#include "app/window/va1main_states.h"

// Indexed by HelpPage, as are the pictures from help_pictures; a new page needs an entry at the
// same position in both.
const char *const HELP_PAGE_CAPTIONS[HELP_PAGES] = {"Node Legend", "Simulation Control", "Commands and Keys",
                                                    "Fault Injection", "Results"};

namespace {

constexpr int NOTE_LINE = 15; // pixels from one note line to the next

// The states that the pictures show for nodes 0..3: a cluster at work.
constexpr uint32_t PICTURE_STATES[4] = {5, 5, 6, 10};   // APPLICATION, APPLICATION, READY, FREEZE
constexpr uint32_t PICTURE_GUARDIANS[4] = {4, 4, 2, 6}; // ENABLED, ENABLED, ARMED, NODE_FAILURE

QPixmap blank_picture(int width, int height, const QColor &background)
{
    // A new QPixmap has undefined content, so it is filled before anyone paints on it.
    QPixmap picture(width, height);
    picture.fill(background);
    return picture;
}

QPixmap help_page() { return blank_picture(HELP_PICTURE_WIDTH, HELP_PICTURE_HEIGHT, Qt::white); }

void note_lines(QPainter &painter, int x, int y, const char *const *lines, int count)
{
    // Line i starts at y + 15 * i and reaches to the right edge of a help page; longer text is
    // clipped, not wrapped. The pen and font are the caller's.
    for (int i = 0; i < count; ++i)
        painter.drawText(QRect(x, y + NOTE_LINE * i, HELP_PICTURE_WIDTH - x, NOTE_LINE),
                         Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(lines[i]));
}

// A note with a leader line from the picture's control at (from_x, y).
void leader_note(QPainter &painter, int from_x, int y, const char *first, const char *second = nullptr)
{
    const int text_x = from_x + 14;
    painter.setPen(QPen(Qt::darkRed, 1));
    painter.drawLine(from_x, y, text_x - 3, y);
    painter.drawEllipse(QPoint(from_x, y), 2, 2);
    // Black again for the note itself, and for whatever the caller writes after it.
    painter.setPen(Qt::black);
    // Two lines meet at the leader's height: for y = 100 they start at 85 and 100. A single line
    // is centred on it, starting at 100 - 7 = 93.
    const int top = second ? y - NOTE_LINE : y - NOTE_LINE / 2;
    const char *lines[2] = {first, second};
    note_lines(painter, text_x, top, lines, second ? 2 : 1);
}

// Draws one legend row: a colour box, the short text from the table, then the state's name.
void state_row(QPainter &painter, int x, int y, const StateLook &look, const char *name)
{
    painter.setPen(Qt::black);
    painter.setBrush(look_colour(look));
    painter.drawRect(x, y + 1, 13, 13);
    painter.drawText(QRect(x + 20, y, 46, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(look.text));
    // The name is dereferenced to test for an empty string, so it must not be null; an empty one
    // marks a state code without a name.
    painter.drawText(QRect(x + 68, y, 150, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromUtf8(*name ? name : "(not used)"));
}

QFont bold_font()
{
    QFont font = form_font(FORM_FONT_PIXELS);
    font.setBold(true);
    return font;
}

// Node `node`'s strip cell, as the window draws it, `scale` times as
// large, its top left corner at (x, y).
void enlarged_cell(QPainter &painter, int x, int y, int scale, int node, uint32_t state, uint32_t guardian)
{
    // The saved state brings back transform, pen and font, so the caller goes on in page
    // coordinates.
    painter.save();
    painter.translate(x, y);
    painter.scale(scale, scale);
    // Applied to the points first, before the scaling and the move to (x, y): it brings the cell's
    // corner to the origin. A cell in column 2 has its corner at (25, 25), which goes to (0, 0).
    // FormMouseMove counts on the same pitch of 10 and offset of 5.
    painter.translate(-(10 * (node % STRIP_COLUMNS) + 5), -25);
    painter.setPen(QPen(Qt::black, 1));
    painter.setFont(form_font(FORM_FONT_PIXELS));
    draw_node_cell(painter, node, state, guardian);
    painter.restore();
}

QPixmap simulation_control_picture(TMainForm &form)
{
    QPixmap picture = help_page();
    QPainter painter(&picture);
    painter.setFont(form_font(FORM_FONT_PIXELS));
    // The window's right-hand column, from "Simulation Time" to "Help".
    const QRect column(662, 4, 104, HELP_PICTURE_HEIGHT);
    // The grab renders the controls as they stand, with their current values and enabled states.
    painter.drawPixmap(0, 0, form.grab(column));
    const int edge = column.width() + 4;
    // Turns a control's centre into a height in the grabbed column: a centre at 104 on the form
    // lies at 100 here. geometry() is relative to the parent widget, so this fits only controls
    // placed directly on the form.
    const auto at = [&](const QWidget *w) { return w->geometry().center().y() - column.top(); };
    leader_note(painter, edge, at(form.Edit1), "simulated time in seconds since the run started",
                "(the tooltip: in \xC2\xB5s)");
    leader_note(painter, edge, at(form.RunButton), "Run (F5, or Enter): simulate on, paced by the speed slider");
    leader_note(painter, edge, at(form.StopButton), "Stop (F6): halt at the end of the current pass");
    leader_note(painter, edge, at(form.TraceButton), "Trace (F7): one pass, up to the next simulated instant");
    leader_note(painter, edge, at(form.RewindButton), "Rewind (F8): a new run from the files, with the",
                "settings as they stand (a box offers Retry if it cannot)");
    leader_note(painter, edge, at(form.SpeedEdit), "speed in % of real time since the last display");
    leader_note(painter, edge, at(form.SlowTrackBar) + 2, "wall-clock wait per simulated instant: 1000 ms",
                "at Slower, 31.25 ms in the middle, none at Faster");
    leader_note(painter, edge, at(form.Button5), "the About box");
    leader_note(painter, edge, at(form.Button6), "this help");
    return picture;
}

// A page of panels taken from the window, each at its place, and blocks of
// notes beside them.
struct PlacedPanel {
    // Still owned by the form; it is only grabbed while the page is drawn.
    QWidget *panel;
    QPoint at;
};

struct NoteBlock {
    QPoint at;
    // Refers to an array that lives only as long as the call it is written in, so a block must not
    // be stored for later.
    std::initializer_list<const char *> lines;
};

QPixmap panels_page(std::initializer_list<PlacedPanel> panels, std::initializer_list<NoteBlock> notes)
{
    QPixmap picture = help_page();
    QPainter painter(&picture);
    painter.setFont(form_font(FORM_FONT_PIXELS));
    // Panels go down before the notes, so a note placed over a panel's area stays readable.
    for (const PlacedPanel &p : panels) painter.drawPixmap(p.at, p.panel->grab());
    for (const NoteBlock &block : notes)
        note_lines(painter, block.at.x(), block.at.y(), std::data(block.lines), int(block.lines.size()));
    return picture;
}

QPixmap fault_injection_picture(TMainForm &form)
{
    return panels_page(
        {{form.GroupBox1, {4, 4}},
         {form.GroupBox2, {181, 4}},
         {form.GroupBox3, {4, 164}},
         {form.FaultTypeRadios, {213, 164}},
         {form.EnableFICheck, {213, 232}}},
        {{{6, 114}, {"the bits that are hit: the", "target node's CNI areas, or", "both channels' frame CRC"}},
         {{6, 252},
          {"Target Node: 0 to n - 1. A round is n slots of 250 \xC2\xB5s; a burst of",
           "'Burst size' single-bit faults (1000 at most) is spread over its length,",
           "bursts follow at normally distributed intervals (period, deviance). The run",
           "stops at the step whose fall reaches 'Effective faults limit' (0: never),",
           "taken on Enter or when the focus leaves the edit. A red edit: its tooltip",
           "says what is wrong (the value in force stays) or what the injector makes",
           "of the value (a negative period, deviance or length, a size above 1000)."}}});
}

QPixmap results_picture(TMainForm &form)
{
    // The nine note lines start at 160 and end at 295 of the page's 312 pixels, which leaves room
    // for one more.
    return panels_page(
        {{form.GroupBox4, {4, 4}}, {form.GroupBox5, {171, 4}}, {form.GroupBox7, {342, 4}}},
        {{{6, 160},
          {"Effective faults: each burst start judges the time since the last one.",
           "  Fall / Did not fall: intervals in which a node fell / none fell;",
           "  Succesfull %: share of intervals with a fall; Injections: ended bursts.",
           "Reintegration: start-ups after a fall by the time since it, in % of count:",
           "  within n/2 slots, within n slots (one TDMA round), or later.",
           "Info: FP counts falls of nodes other than the target node, CF the falls",
           "  after which every node had fallen since the burst started.",
           "Visualization: Nodes off covers the strip, Node State off freezes the",
           "  detail panel, and the result groups show \"-\" while their box is off."}}});
}

// Every command of the window (its context menu) with its shortcut, then
// the keys and the band.
QPixmap commands_picture(TMainForm &form)
{
    QPixmap picture = help_page();
    QPainter painter(&picture);
    painter.setFont(bold_font());
    painter.drawText(QRect(8, 4, 440, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Commands: right-click in the window (its context menu)"));
    painter.setFont(form_font(FORM_FONT_PIXELS));
    int y = 4 + NOTE_LINE + 2;
    const QList<QAction *> actions = form.actions();
    int row = 0;
    for (const QAction *action : actions) {
        // Separators do not advance the row, so they leave no gap in the two columns.
        if (action->isSeparator()) continue;
        // Commands fill the columns left to right: row 3 goes to x = 232 on the second line, at 21
        // + 15 = 36.
        const int x = row % 2 == 0 ? 8 : 232;
        const int top = y + NOTE_LINE * (row / 2);
        painter.drawText(QRect(x, top, 130, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter, action->text());
        // An action without a shortcut gives an empty text here and leaves its place blank.
        painter.drawText(QRect(x + 130, top, 80, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter,
                         action->shortcut().toString(QKeySequence::NativeText));
        ++row;
    }
    // Rounds up so that an odd last command keeps its line: 7 commands take 4 lines. The texts
    // below need a fixed height, so up to 18 commands fit; a 19th would push the last band note
    // past the page's bottom edge.
    y += NOTE_LINE * ((row + 1) / 2) + 4;
    const char *const keys[] = {
        "Enter runs (the default button), except on a button with the focus.",
        "Right-click on 'Simulation Time': Run to time\u2026 (a time behind the present",
        "  rebuilds the run first). Load scenario\u2026 applies from the next Rewind.",
        "Save results\u2026 writes tolvane-batch's JSON of the run, fingerprint included;",
        "  Record waveform\u2026 the run's VCD from now on (from the start after Rewind).",
    };
    // The count is given by hand, here and in the next step of y, and must follow the array.
    note_lines(painter, 8, y, keys, 5);
    y += NOTE_LINE * 5 + 6;
    painter.setFont(bold_font());
    painter.drawText(QRect(8, y, 440, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("State history band (under the bus lines)"));
    painter.setFont(form_font(FORM_FONT_PIXELS));
    const char *const band[] = {
        "The whole run of nodes 0-3, a row each, a colour per state (legend below it).",
        "Wheel: zoom; drag: scroll back (pauses); double click or Ctrl+P: follow again.",
        "The pointer shows a time cursor; the line above reads its time and states.",
    };
    note_lines(painter, 8, y + NOTE_LINE, band, 3);
    return picture;
}

} // namespace

QPixmap node_legend_picture()
{
    QPixmap picture = help_page();
    QPainter painter(&picture);
    painter.setFont(bold_font());
    painter.drawText(QRect(8, 4, 220, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Protocol state (upper cell)"));
    painter.drawText(QRect(236, 4, 220, NOTE_LINE), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Bus guardian (lower cell)"));
    painter.setFont(form_font(FORM_FONT_PIXELS));
    // Goes through every code in the table, so codes without a name get a row too.
    for (uint32_t state = 0; state < PROTOCOL_STATE_LOOKS; ++state)
        state_row(painter, 8, 24 + 17 * int(state), protocol_state_look(state), protocol_state_name(state));
    // Seven rows end at 141, just above the enlarged cell at 152; an eighth would run into it.
    for (uint32_t state = 0; state < BUS_GUARDIAN_STATE_LOOKS; ++state)
        state_row(painter, 236, 24 + 17 * int(state), bus_guardian_state_look(state), bus_guardian_state_name(state));

    // One cell of the strip, twice as large: node 12, running, guardian on.
    const int x = 246, y = 152, scale = 2;
    enlarged_cell(painter, x, y, scale, 12, 5, 4);
    const int right = x + 10 * scale;
    // The heights are those of the strip on the form, less the cell's top at 25, times the scale:
    // 33 becomes 152 + 16 = 168. The factor 2 is written out and must change together with scale.
    leader_note(painter, right, y + 2 * (33 - 25), "tens digit (from node 10 on)");
    leader_note(painter, right, y + 2 * (44 - 25), "units digit");
    leader_note(painter, right, y + 2 * (52 - 25), "colour of the protocol state");
    leader_note(painter, right, y + 2 * (66 - 25), "colour of the bus guardian");

    const char *const notes[] = {
        "The strip shows one cell per node, node 0 at the left; below it the lines",
        "of the channels CH1 and CH2. With the mouse over the upper part of a cell",
        "the panel under the strip shows that node's states.",
    };
    // Three lines from 262 end at 307, just inside the page.
    note_lines(painter, 8, 262, notes, 3);
    return picture;
}

HelpPictures help_pictures(TMainForm &form)
{
    // The order must match HelpPage, since the dialog looks up each picture by its page number.
    return {node_legend_picture(), simulation_control_picture(form), commands_picture(form),
            fault_injection_picture(form), results_picture(form)};
}

QPixmap tolvane_icon_pixmap(int size)
{
    QPixmap picture = blank_picture(size, size, Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // All coordinates below are on a grid of 32 units, whatever the size: at 64 pixels the factor
    // is 2 and a cell 6 units wide takes 12 pixels.
    painter.scale(size / 32.0, size / 32.0);
    painter.setPen(QPen(Qt::black, 0.8));
    for (int i = 0; i < 4; ++i) {
        const double x = 2.5 + 7.0 * i;
        painter.setBrush(look_colour(protocol_state_look(PICTURE_STATES[i])));
        painter.drawRect(QRectF(x, 2.5, 6.0, 15.0));
        painter.setBrush(look_colour(bus_guardian_state_look(PICTURE_GUARDIANS[i])));
        painter.drawRect(QRectF(x, 17.5, 6.0, 6.0));
        // One leg ends on the upper channel line and the longer one on the lower, so each node is
        // joined to both.
        painter.drawLine(QPointF(x + 2.0, 23.5), QPointF(x + 2.0, 26.5));
        painter.drawLine(QPointF(x + 4.0, 23.5), QPointF(x + 4.0, 29.5));
    }
    painter.setPen(QPen(Qt::black, 1.4));
    painter.drawLine(QPointF(1.0, 26.5), QPointF(31.0, 26.5));
    painter.drawLine(QPointF(1.0, 29.5), QPointF(31.0, 29.5));
    return picture;
}

namespace {

// The name under an About picture.
void logo_name(QPainter &painter, const char *name)
{
    // Changes the painter's font and pen and does not put them back, so the callers draw the name
    // last.
    QFont font = form_font(18);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(0, 64, 128));
    painter.drawText(QRect(0, 78, 141, 28), Qt::AlignCenter, QString::fromUtf8(name));
}

} // namespace

QPixmap about_simulator_logo()
{
    QPixmap picture = blank_picture(141, 109, Qt::white);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    QFont digits = form_font(14);
    digits.setBold(true);
    painter.setFont(digits);
    for (int i = 0; i < 4; ++i) {
        // Cells start at 22, 48, 74 and 100; the last ends at 120, within the channel lines from
        // 12 to 129.
        const int x = 22 + 26 * i;
        painter.setBrush(look_colour(protocol_state_look(PICTURE_STATES[i])));
        painter.drawRect(x, 8, 20, 40);
        painter.drawText(QRect(x, 8, 20, 40), Qt::AlignCenter, QString::number(i));
        painter.setBrush(look_colour(bus_guardian_state_look(PICTURE_GUARDIANS[i])));
        painter.drawRect(x, 48, 20, 14);
        // As in the icon, the short leg meets the first channel at 68 and the long one the second
        // at 74.
        painter.drawLine(x + 7, 62, x + 7, 68);
        painter.drawLine(x + 13, 62, x + 13, 74);
    }
    painter.setPen(QPen(Qt::black, 2));
    painter.drawLine(12, 68, 129, 68);
    painter.drawLine(12, 74, 129, 74);
    logo_name(painter, "Tolvane");
    return picture;
}

QPixmap about_generator_logo()
{
    QPixmap picture = blank_picture(141, 109, Qt::white);
    QPainter painter(&picture);
    painter.setPen(QPen(Qt::black, 1));
    painter.setFont(form_font(10));
    // Two TDMA rounds of four slots, one colour per sending node.
    const QColor senders[4] = {QColor(255, 176, 0), QColor(64, 192, 255), QColor(0, 255, 0), QColor(255, 255, 0)};
    for (int slot = 0; slot < 8; ++slot) {
        // Eight slots of 15 pixels span 10 to 130. Slot 4 starts at 70 with sender 0 again, which
        // is where the "round 2" label begins.
        const int x = 10 + 15 * slot;
        painter.setBrush(senders[slot % 4]);
        painter.drawRect(x, 14, 15, 26);
        painter.drawText(QRect(x, 14, 15, 26), Qt::AlignCenter, QString::number(slot % 4));
    }
    painter.drawText(QRect(10, 0, 60, 14), Qt::AlignCenter, QStringLiteral("round 1"));
    painter.drawText(QRect(70, 0, 60, 14), Qt::AlignCenter, QStringLiteral("round 2"));
    // The files it writes, one per node.
    for (int file = 0; file < 4; ++file) {
        const int x = 14 + 30 * file;
        // Without this the sheets would be filled with the last sender's colour.
        painter.setBrush(Qt::white);
        painter.drawRect(x, 48, 22, 26);
        painter.drawLine(x + 4, 56, x + 18, 56);
        painter.drawLine(x + 4, 62, x + 18, 62);
        painter.drawLine(x + 4, 68, x + 14, 68);
    }
    // The sheets end at 74, so the name's area from 78 down is free.
    logo_name(painter, "medlforge");
    return picture;
}
