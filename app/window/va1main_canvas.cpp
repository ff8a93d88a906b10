#include "app/window/va1main_canvas.h"

#include <QPainter>
#include <QString>

#include "app/window/va1main.h"
#include "app/window/va1main_convert.h"

namespace {

// The text lines of the band.
constexpr int HISTORY_TITLE_TOP = 97;
constexpr int HISTORY_LINE_HEIGHT = 13;
constexpr int HISTORY_RIGHT = HISTORY_LEFT + int(HISTORY_LENGTH); // one past the newest column
constexpr int HISTORY_LABEL_LEFT = 8;                                // the node numbers
constexpr int AXIS_LABEL_ROOM = 150; // room for one time text on the axis line, and a gap

QString text_of(const std::string &text) { return QString::fromStdString(text); }

} // namespace

QColor look_colour(const StateLook &look) { return QColor(look.red, look.green, look.blue); }

void canvas_line(QPainter &painter, int x1, int y1, int x2, int y2)
{
    const int dx = x2 > x1 ? 1 : x2 < x1 ? -1 : 0;
    const int dy = y2 > y1 ? 1 : y2 < y1 ? -1 : 0;
    painter.drawLine(x1, y1, x2 - dx, y2 - dy);
}

void canvas_rectangle(QPainter &painter, int x1, int y1, int x2, int y2)
{
    painter.drawRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
}

void canvas_text(QPainter &painter, int x, int y, const QString &text)
{
    painter.drawText(QRect(x, y, 40, 20), Qt::AlignLeft | Qt::AlignTop, text);
}

void draw_node_cell(QPainter &painter, int node, uint32_t protocol_state, uint32_t guardian_state)
{
    const int x = 10 * (node % STRIP_COLUMNS), y = 70 * (node / STRIP_COLUMNS);
    const QColor state = look_colour(protocol_state_look(protocol_state));
    painter.setBrush(state);
    painter.setBackground(state);
    painter.setBackgroundMode(Qt::OpaqueMode);
    canvas_rectangle(painter, x + 5, y + 25, x + 15, y + 58);
    if (node >= 10) canvas_text(painter, x + 6, y + 27, QString::number(node / 10 % 10));
    canvas_text(painter, x + 6, y + 38, QString::number(node % 10));
    painter.setBrush(look_colour(bus_guardian_state_look(guardian_state)));
    canvas_rectangle(painter, x + 5, y + 58, x + 15, y + 75);
}

uint32_t history_samples(const EmulationSnapshot &snapshot)
{
    const double taken = snapshot.next_sample_time / HISTORY_SAMPLE_INTERVAL;
    return taken >= double(HISTORY_LENGTH) ? HISTORY_LENGTH : taken > 0.0 ? uint32_t(taken) : 0u;
}

void clear_history_band(QPainter &painter)
{
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(HISTORY_BAND, Qt::transparent);
    painter.restore();
}

void draw_history_band(QPainter &painter, const EmulationSnapshot &snapshot, uint32_t node_count)
{
    clear_history_band(painter);
    painter.save();
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.setPen(Qt::black);
    const uint32_t rows = node_count < VIEW_NODES ? node_count : VIEW_NODES;
    const uint32_t samples = history_samples(snapshot);
    const int line = Qt::AlignVCenter;
    QString title = rows == 0 ? QStringLiteral("State history (no nodes)")
                              : QStringLiteral("State history, nodes 0-%1").arg(rows - 1);
    if (samples > 1)
        title += QStringLiteral(", last %1 ms")
                     .arg(text_of(float_text(double(samples - 1) * HISTORY_SAMPLE_INTERVAL / 1000.0)));
    painter.drawText(QRect(HISTORY_LEFT, HISTORY_TITLE_TOP, 240, HISTORY_LINE_HEIGHT), Qt::AlignLeft | line, title);

    // Column c shows the sample that is HISTORY_LENGTH - 1 - c samples
    // older than the newest one; equal neighbours are drawn as one run.
    const uint32_t newest = (snapshot.history_position + HISTORY_LENGTH - 1) % HISTORY_LENGTH;
    const int first_column = int(HISTORY_LENGTH - samples);
    for (uint32_t node = 0; node < rows; ++node) {
        const int y = HISTORY_TOP + HISTORY_ROW_PITCH * int(node);
        painter.drawText(QRect(HISTORY_LABEL_LEFT, y - 2, HISTORY_LEFT - HISTORY_LABEL_LEFT, HISTORY_ROW_HEIGHT + 4),
                         Qt::AlignLeft | Qt::AlignVCenter, QString::number(node));
        const auto state_at = [&](int column) {
            const uint32_t age = HISTORY_LENGTH - 1 - uint32_t(column);
            return snapshot.state_history[(newest + HISTORY_LENGTH - age) % HISTORY_LENGTH][node];
        };
        for (int column = first_column; column < int(HISTORY_LENGTH);) {
            const uint8_t state = state_at(column);
            int end = column + 1;
            while (end < int(HISTORY_LENGTH) && state_at(end) == state) ++end;
            painter.fillRect(HISTORY_LEFT + column, y, end - column, HISTORY_ROW_HEIGHT,
                             look_colour(protocol_state_look(state)));
            column = end;
        }
    }

    // The times of the newest sample (at the right) and of the oldest (at
    // its column, when there is room for it beside the newest one's).
    if (samples > 0) {
        const double newest_time = snapshot.next_sample_time - HISTORY_SAMPLE_INTERVAL;
        const double oldest_time = newest_time - double(samples - 1) * HISTORY_SAMPLE_INTERVAL;
        painter.drawText(QRect(HISTORY_LEFT, HISTORY_AXIS_TOP, HISTORY_RIGHT - HISTORY_LEFT, HISTORY_LINE_HEIGHT),
                         Qt::AlignRight | line, seconds_text(newest_time));
        if (first_column <= int(HISTORY_LENGTH) - AXIS_LABEL_ROOM)
            painter.drawText(QRect(HISTORY_LEFT + first_column, HISTORY_AXIS_TOP, AXIS_LABEL_ROOM, HISTORY_LINE_HEIGHT),
                             Qt::AlignLeft | line, seconds_text(oldest_time));
    }
    painter.restore();
}

QString seconds_text(double time_units) { return text_of(fixed_text(time_units / 1e6, 6)) + QStringLiteral(" s"); }

QString fingerprint_text(uint64_t fingerprint) { return QStringLiteral("%1").arg(fingerprint, 16, 16, QLatin1Char('0')); }
