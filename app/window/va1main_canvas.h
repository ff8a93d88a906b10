// What the main window draws on its canvas (an image the size of the form,
// painted under its controls): the node strip, the two bus lines and the
// state history band between the bus lines and the panels.
//
// The canvas's primitives behave as the platform's: a line ends before its
// second point, a rectangle's outline and fill end before its second
// corner.
//
// State history band (x 5 to 659, y 96 to 165): a title line (or, with the
// pointer over the band, the readout of the time and the states under it),
// then one row per node 0..3 (the nodes the cluster has) with one column
// per `width` time units of the window's long history (app/window/va1main_history.h),
// 640 columns from x 20, then the times of the first and the last column
// shown, with the legend of the states shown between them. Every protocol
// state has a colour of its own here (history_look). Columns before the
// first sample or after the newest stay empty. Text and lines take the
// palette's colour.
#pragma once

#include <cstdint>
#include <vector>

#include <QColor>
#include <QRect>

#include "app/va1emthr.h"
#include "app/window/va1main_states.h"

class QPainter;
class QString;

constexpr int HISTORY_LEFT = 20;        // x of the oldest sample's column
constexpr int HISTORY_TOP = 111;        // y of node 0's row
constexpr int HISTORY_ROW_PITCH = 10;   // from one node's row to the next
constexpr int HISTORY_ROW_HEIGHT = 9;
constexpr int HISTORY_AXIS_TOP = 151;   // the line with the times
// The whole band, cleared before every drawing.
constexpr QRect HISTORY_BAND(5, 96, 655, 70);

QColor look_colour(const StateLook &look);

void canvas_line(QPainter &painter, int x1, int y1, int x2, int y2);
void canvas_rectangle(QPainter &painter, int x1, int y1, int x2, int y2);
void canvas_text(QPainter &painter, int x, int y, const QString &text);

// Draws node `node`'s cell of the node strip as the refresh does, with the
// painter's pen and font: a cell in the colour of the protocol state with
// the node's tens (from node 10 on) and units digit, below it a cell in the
// colour of the bus guardian state, at column node mod 65 and row node / 65.
// The guardian's colour is the painter's brush afterwards.
void draw_node_cell(QPainter &painter, int node, uint32_t protocol_state, uint32_t guardian_state);

// Samples the snapshot's ring holds: one per 250 time units up to
// next_sample_time, at most 640.
uint32_t history_samples(const EmulationSnapshot &snapshot);

constexpr int HISTORY_COLUMNS = int(HISTORY_LENGTH);
// What the band shows: the columns' states (HISTORY_COLUMNS x VIEW_NODES,
// TStateHistory::Columns), the time of the first column and each column's
// width, the rows, the column under the pointer (-1: none) and whether the
// view is paused.
struct HistoryView {
    std::vector<uint8_t> states;
    double from = 0.0, width = HISTORY_SAMPLE_INTERVAL;
    uint32_t rows = 0;
    int cursor = -1;
    bool paused = false;
};
// The band's own colours, one per protocol state 0..12 (the text is the
// state's short text).
StateLook history_look(uint32_t state);
// Clears the band and draws `view`, text in `text`.
void draw_history_band(QPainter &painter, const HistoryView &view, const QColor &text);
// The readout of column `column`: its time and every row's state (its
// short text, "-" where no sample lies).
QString history_readout(const HistoryView &view, int column);
// Clears the band only (the "Nodes" display is off).
void clear_history_band(QPainter &painter);

// A simulated time as the window shows it: seconds with six decimals and
// the unit ("1.000015 s").
QString seconds_text(double time_units);
// A run's fingerprint as tolvane-batch prints it: 16 hexadecimal digits.
QString fingerprint_text(uint64_t fingerprint);
