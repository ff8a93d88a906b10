// What the main window draws on its canvas (an image the size of the form,
// painted under its controls): the node strip, the two bus lines and the
// state history band between the bus lines and the panels.
//
// The canvas's primitives behave as the platform's: a line ends before its
// second point, a rectangle's outline and fill end before its second
// corner.
//
// State history band (x 5 to 659, y 96 to 165): a title line, then one row
// per node 0..3 (the nodes the cluster has) with one column per sample of
// the snapshot's ring, the newest at x 659 and each older sample one column
// to its left (640 columns from x 20, 250 time units each), then the times
// of the oldest and the newest sample shown and the span between them.
// Columns older than the first sample stay empty.
#pragma once

#include <cstdint>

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

// Samples the ring holds: one per 250 time units up to next_sample_time,
// at most 640.
uint32_t history_samples(const EmulationSnapshot &snapshot);
// Clears the band and draws the history of `snapshot` for the first
// min(node_count, 4) nodes, with the painter's font.
void draw_history_band(QPainter &painter, const EmulationSnapshot &snapshot, uint32_t node_count);
// Clears the band only (the "Nodes" display is off).
void clear_history_band(QPainter &painter);

// A simulated time as the window shows it: seconds with six decimals and
// the unit ("1.000015 s").
QString seconds_text(double time_units);
// A run's fingerprint as tolvane-batch prints it: 16 hexadecimal digits.
QString fingerprint_text(uint64_t fingerprint);
