/*
 * Paints the cells of the node strip and the state history band, and turns simulated times and
 * fingerprints into text. The band is cleared first, then gets a title or the pointer's readout,
 * then one row of coloured runs per node. While the rows are drawn they collect the states seen
 * and the first and last filled column, from which the time axis and the legend are made. Nothing
 * is kept between calls: the data arrive as arguments, and the painter brings the font.
 */
#include "app/window/va1main_canvas.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QPainter>
#include <QString>

#include "app/window/va1main.h"
#include "app/window/va1main_convert.h"
#include "app/window/va1main_history.h"

namespace {

// The text lines of the band.
constexpr int HISTORY_TITLE_TOP = 97;
constexpr int HISTORY_LINE_HEIGHT = 13;
constexpr int HISTORY_RIGHT = HISTORY_LEFT + int(HISTORY_LENGTH); // one past the newest column
constexpr int HISTORY_LABEL_LEFT = 8;                                // the node numbers

QString text_of(const std::string &text) { return QString::fromStdString(text); }

} // namespace

QColor look_colour(const StateLook &look) { return QColor(look.red, look.green, look.blue); }

// Qt paints both end points, so the end is pulled back one pixel along each axis that changes: (0,
// 0) to (10, 0) paints x 0 to 9. Two equal points move nothing and still paint one pixel.
void canvas_line(QPainter &painter, int x1, int y1, int x2, int y2)
{
    const int dx = x2 > x1 ? 1 : x2 < x1 ? -1 : 0;
    const int dy = y2 > y1 ? 1 : y2 < y1 ? -1 : 0;
    painter.drawLine(x1, y1, x2 - dx, y2 - dy);
}

void canvas_rectangle(QPainter &painter, int x1, int y1, int x2, int y2)
{
    // With a one-pixel pen the outline reaches one pixel beyond the rectangle's width and height,
    // hence the - 1: x 5 to 15 gives width 9 and an outline from 5 to 14.
    painter.drawRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
}

void canvas_text(QPainter &painter, int x, int y, const QString &text)
{
    // The rectangle form places the text by its top left corner; drawText with a point would take
    // y as the baseline.
    painter.drawText(QRect(x, y, 40, 20), Qt::AlignLeft | Qt::AlignTop, text);
}

void draw_node_cell(QPainter &painter, int node, uint32_t protocol_state, uint32_t guardian_state)
{
    const int x = 10 * (node % STRIP_COLUMNS), y = 70 * (node / STRIP_COLUMNS);
    const QColor state = look_colour(protocol_state_look(protocol_state));
    painter.setBrush(state);
    // In opaque mode the digits paint their own background, so it must have the cell's colour.
    painter.setBackground(state);
    painter.setBackgroundMode(Qt::OpaqueMode);
    canvas_rectangle(painter, x + 5, y + 25, x + 15, y + 58);
    // The strip has room for two digits: node 123 shows 2 above 3.
    if (node >= 10) canvas_text(painter, x + 6, y + 27, QString::number(node / 10 % 10));
    canvas_text(painter, x + 6, y + 38, QString::number(node % 10));
    painter.setBrush(look_colour(bus_guardian_state_look(guardian_state)));
    canvas_rectangle(painter, x + 5, y + 58, x + 15, y + 75);
}

uint32_t history_samples(const EmulationSnapshot &snapshot)
{
    const double taken = snapshot.next_sample_time / HISTORY_SAMPLE_INTERVAL;
    // The limits are tested on the double, because converting one too large for uint32_t is
    // undefined. A time of 1000 gives 4 samples, 200000 gives 800 and is cut to 640, zero or less
    // gives 0.
    return taken >= double(HISTORY_LENGTH) ? HISTORY_LENGTH : taken > 0.0 ? uint32_t(taken) : 0u;
}

void clear_history_band(QPainter &painter)
{
    painter.save();
    // In the painter's default mode a transparent fill leaves the old pixels as they are; Source
    // replaces them.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(HISTORY_BAND, Qt::transparent);
    painter.restore();
}

StateLook history_look(uint32_t state)
{
    static constexpr StateLook LOOKS[PROTOCOL_STATE_LOOKS] = {
        {128, 128, 128, "?"},    {160, 32, 240, "Init"},   {255, 176, 0, "List."}, {255, 255, 0, "Co.St."},
        {0, 150, 0, "St.up"},    {0, 255, 0, "Appl."},     {64, 192, 255, "Ready"}, {255, 255, 255, "Pass."},
        {0, 0, 255, "Await"},    {0, 128, 128, "Test"},    {255, 0, 0, "Freez"},    {96, 96, 96, "?"},
        {139, 69, 19, "Down."},
    };
    // A state outside the table takes entry 0, "?". HISTORY_NO_SAMPLE would end there too, so the
    // callers test for it before they ask for a look.
    return LOOKS[state < PROTOCOL_STATE_LOOKS ? state : 0];
}

namespace {

QString span_text(double time_units)
{
    // From one second on the span is rounded to whole milliseconds: 2500000 gives "2.5 s", while
    // 250 gives "0.25 ms".
    if (time_units >= 1e6) return text_of(float_text(std::round(time_units / 1e3) / 1e3)) + QStringLiteral(" s");
    return text_of(float_text(time_units / 1e3)) + QStringLiteral(" ms");
}

} // namespace

QString history_readout(const HistoryView &view, int column)
{
    QString text = seconds_text(view.from + double(column) * view.width);
    for (uint32_t node = 0; node < view.rows; ++node) {
        // A column takes VIEW_NODES bytes even when fewer rows are shown: with four, column 2 of
        // node 1 is byte 9. The column is not checked here and must lie within the view.
        const uint8_t state = view.states[size_t(column) * VIEW_NODES + node];
        text += QStringLiteral("   %1 %2").arg(node).arg(state == HISTORY_NO_SAMPLE ? QStringLiteral("-")
                                                                                   : QString::fromUtf8(history_look(state).text));
    }
    return text;
}

void draw_history_band(QPainter &painter, const HistoryView &view, const QColor &text)
{
    clear_history_band(painter);
    painter.save();
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.setPen(text);
    const int line = Qt::AlignVCenter;
    // The case without rows comes first, since rows - 1 would wrap around to a huge number.
    QString title = view.rows == 0 ? QStringLiteral("State history (no nodes)")
                                   : QStringLiteral("State history, nodes 0-%1, %2 per column")
                                         .arg(view.rows - 1)
                                         .arg(span_text(view.width));
    if (view.paused) title += QStringLiteral(" (paused)");
    const bool readout = view.cursor >= 0 && view.cursor < HISTORY_COLUMNS && view.rows > 0;
    painter.drawText(QRect(HISTORY_LEFT, HISTORY_TITLE_TOP, 400, HISTORY_LINE_HEIGHT), Qt::AlignLeft | line,
                     readout ? history_readout(view, view.cursor) : title);

    bool shown[PROTOCOL_STATE_LOOKS] = {};
    int first_column = HISTORY_COLUMNS, last_column = -1;
    for (uint32_t node = 0; node < view.rows; ++node) {
        const int y = HISTORY_TOP + HISTORY_ROW_PITCH * int(node);
        painter.drawText(QRect(HISTORY_LABEL_LEFT, y - 2, HISTORY_LEFT - HISTORY_LABEL_LEFT, HISTORY_ROW_HEIGHT + 4),
                         Qt::AlignLeft | Qt::AlignVCenter, QString::number(node));
        const auto state_at = [&](int column) { return view.states[size_t(column) * VIEW_NODES + node]; };
        // Equal neighbours are drawn as one run.
        for (int column = 0; column < HISTORY_COLUMNS;) {
            const uint8_t state = state_at(column);
            int end = column + 1;
            while (end < HISTORY_COLUMNS && state_at(end) == state) ++end;
            if (state != HISTORY_NO_SAMPLE) {
                const StateLook look = history_look(state);
                painter.fillRect(HISTORY_LEFT + column, y, end - column, HISTORY_ROW_HEIGHT, look_colour(look));
                // Folded to entry 0 as in history_look, so that the legend names the colour really
                // painted.
                shown[state < PROTOCOL_STATE_LOOKS ? state : 0] = true;
                first_column = std::min(first_column, column);
                last_column = std::max(last_column, end - 1);
            }
            column = end;
        }
    }
    // Drawn after the runs, so that the pointer's line lies on top of them.
    if (readout) {
        const int x = HISTORY_LEFT + view.cursor;
        painter.drawLine(x, HISTORY_TOP - 1, x, HISTORY_TOP + HISTORY_ROW_PITCH * int(view.rows) - 1);
    }

    // The times of the first and the last column drawn, the legend between.
    if (last_column >= 0) {
        const QRect axis(HISTORY_LEFT, HISTORY_AXIS_TOP, HISTORY_RIGHT - HISTORY_LEFT, HISTORY_LINE_HEIGHT);
        painter.drawText(axis, Qt::AlignRight | line, seconds_text(view.from + double(last_column) * view.width));
        painter.drawText(axis, Qt::AlignLeft | line, seconds_text(view.from + double(first_column) * view.width));
        const QFontMetrics metrics(painter.font());
        // Space kept free at both ends for the times, measured on a sample text.
        const int room = metrics.horizontalAdvance(QStringLiteral("0000.000000 s")) + 8;
        int width = 0;
        for (uint32_t state = 0; state < PROTOCOL_STATE_LOOKS; ++state)
            if (shown[state]) width += 12 + metrics.horizontalAdvance(QString::fromUtf8(history_look(state).text)) + 8;
        // The first pass summed the widths of the shown states, so the legend can be centred. If
        // it would start inside the left time's space, the loop below does not begin and the
        // legend is left out.
        int x = HISTORY_LEFT + (HISTORY_RIGHT - HISTORY_LEFT - width) / 2;
        for (uint32_t state = 0; state < PROTOCOL_STATE_LOOKS && x >= HISTORY_LEFT + room; ++state) {
            if (!shown[state]) continue;
            const StateLook look = history_look(state);
            const QString name = QString::fromUtf8(look.text);
            if (x + 12 + metrics.horizontalAdvance(name) > HISTORY_RIGHT - room) break;
            painter.fillRect(x, HISTORY_AXIS_TOP + 3, 8, 8, look_colour(look));
            // Size 7 outlines exactly the 8 x 8 square just filled.
            painter.drawRect(x, HISTORY_AXIS_TOP + 3, 7, 7);
            painter.drawText(QRect(x + 11, HISTORY_AXIS_TOP, 60, HISTORY_LINE_HEIGHT), Qt::AlignLeft | line, name);
            x += 12 + metrics.horizontalAdvance(name) + 8;
        }
    }
    painter.restore();
}

QString seconds_text(double time_units) { return text_of(fixed_text(time_units / 1e6, 6)) + QStringLiteral(" s"); }

// Base 16, padded with zeros to 16 places: 255 becomes "00000000000000ff".
QString fingerprint_text(uint64_t fingerprint) { return QStringLiteral("%1").arg(fingerprint, 16, 16, QLatin1Char('0')); }
